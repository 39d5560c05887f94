#include "Console.h"

#include <unistd.h>

#include <atomic>
#include <csignal>

namespace {
std::atomic<bool> Interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void OnInterrupt(int /*signal*/) {
  Interrupted = true;
}
}  // namespace

void CatchInterrupt() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

bool InterruptRequested() {
  return Interrupted;
}

bool StandardErrorIsTerminal() {
  return isatty(STDERR_FILENO) != 0;
}

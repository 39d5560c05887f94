/*
 * Turns SIGINT, SIGTERM and SIGHUP into a recorded signal number that the rest of the program
 * polls, and ignores SIGPIPE.
 */
#include "Console.h"

#include <unistd.h>

#include <atomic>
#include <csignal>

namespace {
std::atomic<int> FirstSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

void OnInterrupt(int signal) {
  // The compare-exchange succeeds only while FirstSignal is still 0, so a later Ctrl-C cannot
  // overwrite an earlier SIGTERM.
  int none = 0;
  FirstSignal.compare_exchange_strong(none, signal);
}

void Catch(int signal) {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}
}  // namespace

void CatchInterrupt() {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) Catch(signal);
  std::signal(SIGPIPE, SIG_IGN);
}

bool InterruptRequested() {
  return FirstSignal != 0;
}

int InterruptSignal() {
  return FirstSignal;
}

bool StandardErrorIsTerminal() {
  return isatty(STDERR_FILENO) != 0;
}

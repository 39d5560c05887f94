/*
 * Runs a TThread's Execute on its own OS thread and keeps it in step with the controlling threads
 * through one TThreadState. That state is shared by the object and by the running body, so it
 * outlives an object that Execute destroys. Flag changes are made under the state's mutex and
 * announced on its single condition variable, which Start, the pause waits, WaitUntilPaused and
 * the finish waits all share. Pauses are cooperative: Suspend only sets a request that the thread
 * honours at its next PausePoint, and helper threads follow it through a TPauseGate. Priorities
 * become nice values relative to the process's own nice, which is read once at start-up.
 */
#include "Thread.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <string>
#include <system_error>

#include "Exception.h"
#include "FloatingPoint.h"

// launched, finished and threadId tell Start and the waits how far the body got; paused is set
// only by the thread itself while it holds at a pause point; priorityFailure and fatalException
// carry the body's results back to the owner.
struct TThreadState {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool launched = false;
  bool finished = false;
  bool paused = false;
  // Atomic as well as guarded: Execute polls them without the mutex.
  std::atomic<bool> pauseRequested{false};
  std::atomic<bool> terminated{false};
  TThreadId threadId = 0;
  // Stored before the start and applied by Body, so SetPriority also works on a thread that is not
  // yet running.
  TThreadPriority priority = tpNormal;
  std::string priorityFailure;
  std::exception_ptr fatalException;
};

namespace {
// The state of the TThread running on this thread; the OS thread's own
// reference keeps it alive even when the object is gone.
thread_local TThreadState* currentState = nullptr;
// The body's own reference to it, which pause gates share.
thread_local const std::shared_ptr<TThreadState>* currentStateOwner = nullptr;
// The pauses of another thread this one follows, if any.
thread_local const TPauseGate* followedPauses = nullptr;

// getpriority may return -1 as a valid nice value, so errno is cleared first; only -1 with errno
// set counts as a failure, which reads as 0.
int ReadOwnNice() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  return (nice == -1 && errno != 0) ? 0 : nice;
}

struct TProcessStart {
  TThreadId mainThread = CurrentThreadId();
  int nice = ReadOwnNice();
};

const TProcessStart& ProcessStart() {
  // A function-local static, built once on first use with the id and nice value of the thread that
  // calls it first.
  static const TProcessStart start;
  return start;
}

// Records the start-up thread before main() runs.
[[maybe_unused]] const TProcessStart& startUp = ProcessStart();

int NiceFor(TThreadPriority priority) {
  // Indexed in TThreadPriority order. Example: at process nice 0, tpLower gives 0+5=5; at process
  // nice 10, tpLowest gives 10+19=29, which is clamped to 19.
  static constexpr int offsets[] = {19, 10, 5, 0, -5, -10, -20};
  return std::clamp(ProcessStart().nice + offsets[priority], -20, 19);
}

// Best effort: returns false when the system refuses, changing nothing.
bool ApplyPriority(TThreadId threadId, TThreadPriority priority) {
  const auto id = static_cast<pid_t>(threadId);
  sched_param param{};
  // tpIdle only switches to SCHED_IDLE and sets no nice value; any other priority first leaves
  // SCHED_IDLE, and if that is refused the nice value is left as it is.
  if (priority == tpIdle) return sched_setscheduler(id, SCHED_IDLE, &param) == 0;
  if (sched_getscheduler(id) == SCHED_IDLE && sched_setscheduler(id, SCHED_OTHER, &param) != 0)
    return false;
  return setpriority(PRIO_PROCESS, static_cast<id_t>(id), NiceFor(priority)) == 0;
}

std::string PriorityFailureText(TThreadPriority priority, int error) {
  return "priority " + std::to_string(static_cast<int>(priority)) + ": " +
         std::system_category().message(error);
}
}  // namespace

// Terminate comes before WaitFor so that a Terminated() loop ends and a paused thread is woken; on
// the thread itself WaitFor returns at once and the destructor detaches instead.
void TThreadDeleter::operator()(TThread* thread) const noexcept {
  if (!thread) return;
  thread->Terminate();
  thread->WaitFor();
  delete thread;
}

TThread::TThread() : state_(std::make_shared<TThreadState>()) {}

TThread::~TThread() {
  // A thread cannot join itself, so an object destroyed by its own Execute detaches the OS thread,
  // which then runs on the shared state alone.
  if (RunsOnThisThread()) {
    osThread_.detach();
    return;
  }
  Terminate();
  WaitFor();
}

// The body's own reference to the state (moved in by std::thread) keeps the
// state alive after Execute may have destroyed the object.
// NOLINTNEXTLINE(performance-unnecessary-value-param): the reference is the point
void TThread::Body(std::shared_ptr<TThreadState> state, TThread* thread) {
  currentState = state.get();
  currentStateOwner = &state;
  MaskFloatingPointExceptions();
  {
    // Both fields are set under the lock, so a racing SetPriority either stores its priority
    // before this step applies it, or already sees the threadId and applies the priority itself.
    std::lock_guard lock(state->mutex);
    state->threadId = CurrentThreadId();
    if (!ApplyPriority(state->threadId, state->priority))
      state->priorityFailure = PriorityFailureText(state->priority, errno);
  }
  // Wakes Start, which is waiting for the non-zero threadId.
  state->changed.notify_all();

  std::exception_ptr fatal;
  // An exception escaping a std::thread function would end the process; here it is kept for
  // FatalException.
  try {
    thread->Execute();
  } catch (...) {
    fatal = std::current_exception();
  }
  // From here on the object may be gone: only the shared state is used.
  currentState = nullptr;
  currentStateOwner = nullptr;
  {
    // The notify below wakes finish waiters and WaitUntilPaused, whose predicates include
    // finished.
    std::lock_guard lock(state->mutex);
    state->fatalException = fatal;
    state->finished = true;
    state->paused = false;
    state->pauseRequested = false;
  }
  state->changed.notify_all();
}

void TThread::Start() {
  // Once the thread runs, its Execute may destroy this object: from the
  // wait on, only the shared state is used.
  const std::shared_ptr<TThreadState> state = state_;
  std::unique_lock lock(state->mutex);
  // Only the first call launches; a later call waits on the same predicate, which is already true.
  if (!state->launched) {
    try {
      // The state is copied into the thread's arguments, which gives the body its own reference.
      osThread_ = std::thread(&TThread::Body, state, this);
    } catch (const std::system_error& error) {
      throw Exception(std::string("Cannot create a thread: ") + error.what());
    }
    state->launched = true;
  }
  state->changed.wait(lock, [&state] { return state->threadId != 0 || state->finished; });
}

void TThread::Resume() {
  {
    // Clearing the request under the lock, followed by the notify, releases PausePoint and Hold
    // waiters. Start runs only after this lock is released because it takes the same non-recursive
    // mutex.
    std::lock_guard lock(state_->mutex);
    state_->pauseRequested = false;
    if (state_->launched) {
      state_->changed.notify_all();
      return;
    }
  }
  Start();
}

void TThread::Suspend() {
  std::lock_guard lock(state_->mutex);
  // Terminate clears the request so a paused thread can reach its end; ignoring later requests
  // keeps the request cleared.
  if (state_->finished || state_->terminated) return;
  state_->pauseRequested = true;
}

bool TThread::Started() const {
  std::lock_guard lock(state_->mutex);
  return state_->launched;
}

bool TThread::Suspended() const {
  std::lock_guard lock(state_->mutex);
  return !state_->finished && (!state_->launched || state_->pauseRequested);
}

bool TThread::Paused() const {
  std::lock_guard lock(state_->mutex);
  return state_->paused;
}

bool TThread::WaitUntilPaused(unsigned timeoutMs) const {
  std::unique_lock lock(state_->mutex);
  // The wait also ends when the pause is withdrawn or the thread ends; the result reports only
  // whether the thread actually holds, so a Resume during the wait yields false.
  state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
    return state_->paused || !state_->pauseRequested || state_->finished;
  });
  return state_->paused;
}

void TThread::Terminate() {
  std::lock_guard lock(state_->mutex);
  state_->terminated = true;
  state_->pauseRequested = false;
  state_->changed.notify_all();
}

bool TThread::Terminated() const {
  // Reads the atomic without the mutex so that Execute can poll it cheaply.
  return state_->terminated;
}

bool TThread::Finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

void TThread::WaitFor() {
  // The untimed wait returns false only on the thread itself, where no join is tried.
  if (WaitUntilFinished(false, 0)) Join();
}

bool TThread::WaitFor(unsigned timeoutMs) {
  if (!WaitUntilFinished(true, timeoutMs)) return false;
  Join();
  return true;
}

bool TThread::WaitUntilFinished(bool timed, unsigned timeoutMs) {
  if (RunsOnThisThread()) return false;
  std::unique_lock lock(state_->mutex);
  // A thread that was never launched counts as finished; Join then finds finished false and
  // returns without joining.
  if (!state_->launched) return true;
  auto finished = [this] { return state_->finished; };
  if (!timed) {
    state_->changed.wait(lock, finished);
    return true;
  }
  return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), finished);
}

void TThread::Join() {
  {
    // Only a finished thread is joined: then its launch is complete and the
    // join cannot block for long.
    std::lock_guard lock(state_->mutex);
    if (!state_->finished) return;
  }
  // joinMutex_ lets only one of several waiters join; the others find osThread_ no longer
  // joinable.
  std::lock_guard lock(joinMutex_);
  if (osThread_.joinable()) osThread_.join();
}

bool TThread::SetPriority(TThreadPriority priority) {
  std::lock_guard lock(state_->mutex);
  state_->priority = priority;
  // A finished thread's identifier may already belong to another thread.
  if (state_->threadId == 0 || state_->finished) return true;
  return ApplyPriority(state_->threadId, priority);
}

TThreadPriority TThread::Priority() const {
  std::lock_guard lock(state_->mutex);
  return state_->priority;
}

std::string TThread::PriorityFailure() const {
  std::lock_guard lock(state_->mutex);
  return state_->priorityFailure;
}

TThreadId TThread::ThreadId() const {
  std::lock_guard lock(state_->mutex);
  return state_->threadId;
}

std::exception_ptr TThread::FatalException() const {
  std::lock_guard lock(state_->mutex);
  return state_->fatalException;
}

TThreadPriority TThread::CurrentPriority() {
  TThreadState* state = currentState;
  if (!state) return tpNormal;
  std::lock_guard lock(state->mutex);
  return state->priority;
}

void TThread::FollowPauses(const TPauseGate& gate) {
  followedPauses = &gate;
}

void TThread::PausePoint() {
  if (followedPauses) followedPauses->Hold();
  TThreadState* state = currentState;
  // The lock-free check keeps the no-pause path cheap. The request is checked again under the lock
  // because Resume or Terminate may have cleared it in between.
  if (!state || !state->pauseRequested) return;
  std::unique_lock lock(state->mutex);
  if (!state->pauseRequested) return;
  state->paused = true;
  // Wakes WaitUntilPaused.
  state->changed.notify_all();
  state->changed.wait(lock, [state] { return !state->pauseRequested; });
  state->paused = false;
}

TPauseGate TPauseGate::OfCurrentThread() {
  TPauseGate gate;
  // Copies the body's shared pointer, so the gate keeps the state alive after the TThread is gone;
  // on any other thread state_ stays null and the gate is open.
  if (currentStateOwner) gate.state_ = *currentStateOwner;
  return gate;
}

void TPauseGate::Hold() const {
  // Unlike PausePoint, Hold never sets paused, so WaitUntilPaused reflects only the TThread's own
  // thread.
  if (!state_ || !state_->pauseRequested) return;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [this] { return !state_->pauseRequested; });
}

bool TThread::RunsOnThisThread() const {
  // True only on the body's thread until Execute returns, because Body clears currentState after
  // that.
  return currentState == state_.get();
}

bool CurrentThreadCanStartAt(TThreadPriority priority) {
  const bool idle = sched_getscheduler(0) == SCHED_IDLE;
  if (priority == tpIdle) return true;
  if (idle) return false;
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()));
  // A failed read counts as allowed. Example: with process nice 0 and caller nice 5, tpLower (5)
  // passes and tpNormal (0) does not.
  return (nice == -1 && errno != 0) || nice <= NiceFor(priority);
}

TThreadId CurrentThreadId() {
  return static_cast<TThreadId>(gettid());
}

TThreadId MainThreadId() {
  return ProcessStart().mainThread;
}

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the affinity mask; if it cannot be read, counts the online processors instead; never
  // less than 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

bool IsMainThread() {
  return CurrentThreadId() == MainThreadId();
}

void Sleep(unsigned ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

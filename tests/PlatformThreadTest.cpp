/*
 * Tests the TThread wrapper on Linux against what the kernel reports. Each test builds a thread
 * with NewThread, created suspended, often as a TBodyThread whose body the test passes in, and
 * starts it with Resume or Start. Pausing is cooperative: Suspend only asks, the thread stops at
 * its next PausePoint, and WaitUntilPaused waits for that. Other tests check joining through
 * WaitFor and destruction, a worker that deletes its own owner, and priorities, which are read
 * back as scheduling policy and nice value through the OS thread id. Refusals are tested on a
 * helper thread that has dropped CAP_SYS_NICE.
 */
#include "platform/Thread.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/Lock.h"
#include "tests/TestEvent.h"

namespace {
// A thread whose body is given by the test.
class TBodyThread : public TThread {
 public:
  // The body receives the thread itself, so it can poll Terminated.
  explicit TBodyThread(std::function<void(TBodyThread&)> body) : body_(std::move(body)) {}

 protected:
  void Execute() override { body_(*this); }

 private:
  std::function<void(TBodyThread&)> body_;
};

// Counts the entries of /proc/self/task, one per OS thread of the process.
size_t OsThreadCount() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

// Deep inside the work, where only "the current thread" is known.
void WorkStepEnd() {
  // PausePoint is static and acts on the calling thread, so code this deep needs no thread object.
  TThread::PausePoint();
}

// A thread that counts steps, each under a lock, with a safe point between
// steps, until it is terminated.
class PausingThread : public ::testing::Test {
 protected:
  void StartAndWaitForAStep() {
    // Waiting for stepped_ ensures at least one step has run before any pause is asked for.
    thread_->Resume();
    ASSERT_TRUE(stepped_.WaitFor());
  }
  void PauseAndWaitUntilHeld() {
    // Suspend only records the request; the thread is held once it reaches PausePoint, which
    // WaitUntilPaused waits for.
    thread_->Suspend();
    EXPECT_TRUE(thread_->Suspended());
    ASSERT_TRUE(thread_->WaitUntilPaused(WatchdogMs));
  }

  TCriticalSection workLock_;
  std::atomic<int> steps_{0};
  TEvent stepped_;
  // Declared after the lock, counter and event its body uses, so it is built after them and
  // destroyed before them. Destruction joins the thread, as the destruction test below shows.
  TThreadPtr<TBodyThread> thread_ = NewThread<TBodyThread>([this](TBodyThread& self) {
    while (!self.Terminated()) {
      {
        // The guard's scope ends before stepped_ is set and before the pause point, so a thread
        // held there owns no lock.
        TCriticalSectionGuard guard(workLock_);
        ++steps_;
      }
      stepped_.Set();
      WorkStepEnd();
    }
  });
};
}  // namespace

TEST(Thread, CreatedSuspendedRunsNothingBeforeTheFirstResume) {
  const size_t threadsBefore = OsThreadCount();
  std::atomic<TThreadId> idSeenInside{0};
  auto thread = NewThread<TBodyThread>([&](TBodyThread&) { idSeenInside = CurrentThreadId(); });
  // Compares /proc/self/task entries, so another thread started at the same time would upset the
  // count.
  EXPECT_EQ(OsThreadCount(), threadsBefore) << "no OS thread before Resume";
  EXPECT_EQ(thread->ThreadId(), 0u);
  EXPECT_TRUE(thread->Suspended());
  // A thread that never started counts as done at once.
  EXPECT_TRUE(thread->WaitFor(0)) << "nothing to wait for";

  thread->Resume();
  const TThreadId id = thread->ThreadId();
  EXPECT_NE(id, 0u) << "known as soon as Resume returns";
  EXPECT_NE(id, CurrentThreadId());
  ASSERT_TRUE(thread->WaitFor(WatchdogMs));
  EXPECT_EQ(idSeenInside, id);
  EXPECT_TRUE(thread->Finished());
  EXPECT_FALSE(thread->Suspended());
  EXPECT_EQ(thread->ThreadId(), id) << "kept after the end";

  std::atomic<bool> ran{false};
  auto neverStarted = NewThread<TBodyThread>([&](TBodyThread&) { ran = true; });
  // Destroys a thread that was never resumed.
  neverStarted.reset();
  EXPECT_FALSE(ran) << "destroying a thread that was never started must not run it";
}

TEST_F(PausingThread, SuspendHoldsTheThreadAtASafePointWhereItHoldsNoLock) {
  TThread::PausePoint();  // on a thread that is no TThread: returns at once
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForAStep());
  ASSERT_NO_FATAL_FAILURE(PauseAndWaitUntilHeld());
  ASSERT_TRUE(workLock_.TryEnter()) << "a paused thread must not hold its locks";
  workLock_.Leave();
  // A second WaitUntilPaused(0) and an unchanged counter show that the thread is still held rather
  // than merely slowed.
  const int stepsWhilePaused = steps_;
  EXPECT_TRUE(thread_->WaitUntilPaused(0));
  EXPECT_EQ(steps_, stepsWhilePaused);

  // Clears the earlier signal so the wait below can only be met by a step taken after this Resume.
  stepped_.Reset();
  thread_->Resume();
  ASSERT_TRUE(stepped_.WaitFor());
  EXPECT_GT(steps_, stepsWhilePaused);
  EXPECT_FALSE(thread_->Suspended());
  EXPECT_FALSE(thread_->Paused());
}

TEST_F(PausingThread, TerminateWakesAPausedThreadWhichIsNeverPausedAgain) {
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForAStep());
  ASSERT_NO_FATAL_FAILURE(PauseAndWaitUntilHeld());
  thread_->Terminate();
  // After Terminate, Suspend is ignored, so the thread runs to its end.
  thread_->Suspend();
  EXPECT_FALSE(thread_->Suspended()) << "a terminated thread must run to its end";
  ASSERT_TRUE(thread_->WaitFor(WatchdogMs));
  thread_->Suspend();
  EXPECT_FALSE(thread_->Suspended());
  // A finished thread never reports being paused.
  EXPECT_FALSE(thread_->WaitUntilPaused(0));
}

TEST(Thread, WaitForServesSeveralWaitersAndNeverWaitsForItself) {
  TEvent release;
  std::atomic<bool> selfWaitsReturned{false};
  bool timedSelfWait = true;
  auto thread = NewThread<TBodyThread>([&](TBodyThread& self) {
    self.WaitFor();  // would hang if it joined itself
    // A self-wait with a timeout returns false rather than blocking. timedSelfWait starts true, so
    // only a false return passes.
    timedSelfWait = self.WaitFor(24u * 3600 * 1000);
    selfWaitsReturned = true;
    release.WaitFor();
  });
  thread->Resume();

  std::atomic<int> waiters{0};
  // One timed and one untimed waiter on another thread. Whether they begin waiting before or after
  // the release, both must be counted.
  std::thread timed([&] { waiters += thread->WaitFor(WatchdogMs) ? 1 : 0; });
  std::thread untimed([&] {
    thread->WaitFor();
    ++waiters;
  });
  release.Set();
  timed.join();
  untimed.join();
  EXPECT_EQ(waiters, 2);
  EXPECT_TRUE(selfWaitsReturned);
  EXPECT_FALSE(timedSelfWait);
  EXPECT_TRUE(thread->Finished());
}

TEST(Thread, AnEscapingExceptionIsKeptNotFatal) {
  auto thread = NewThread<TBodyThread>([](TBodyThread&) { throw std::runtime_error("boom"); });
  thread->Resume();
  // The thrown exception ends the thread, and FatalException keeps it for the creator to rethrow.
  ASSERT_TRUE(thread->WaitFor(WatchdogMs));
  ASSERT_TRUE(thread->FatalException());
  EXPECT_THROW(std::rethrow_exception(thread->FatalException()), std::runtime_error);
}

namespace {
// Touches its own members until the very end of Execute: destroying it
// before the join would be a use after free.
class TTrailThread : public TThread {
 public:
  TTrailThread(TEvent& started, std::atomic<bool>& executeReturned)
      : started_(started), executeReturned_(executeReturned) {}

 protected:
  // trail_ grows on every loop and is rewritten just before Execute returns, so freeing the object
  // before the join would touch freed memory. executeReturned_ is set last.
  void Execute() override {
    started_.Set();
    while (!Terminated()) {
      trail_.push_back(static_cast<int>(trail_.size()));
      PausePoint();
    }
    trail_.assign(1000, 0);
    executeReturned_ = true;
  }

 private:
  TEvent& started_;
  std::atomic<bool>& executeReturned_;
  std::vector<int> trail_;
};
}  // namespace

TEST(Thread, DestroyingARunningOrPausedThreadJoinsItFirst) {
  for (const bool paused : {false, true}) {
    TEvent started;
    std::atomic<bool> executeReturned{false};
    auto thread = NewThread<TTrailThread>(started, executeReturned);
    thread->Resume();
    ASSERT_TRUE(started.WaitFor());
    if (paused) {
      thread->Suspend();
      ASSERT_TRUE(thread->WaitUntilPaused(WatchdogMs));
    }
    // Destruction terminates and joins, and in the paused round it must also wake the thread.
    thread.reset();
    EXPECT_TRUE(executeReturned) << (paused ? "paused" : "running");
  }
}

namespace {
struct TJob;

class TJobThread : public TThread {
 public:
  explicit TJobThread(TJob* job) : job_(job) {}

 protected:
  void Execute() override;

 private:
  TJob* job_;
};

// Owns its worker, as a conversion job does; the worker's last act is to
// destroy the job (a terminate handler that clears the task list).
struct TJob {
  std::promise<void>* destroyed = nullptr;
  std::vector<int> resources = std::vector<int>(1000);
  TThreadPtr<TJobThread> worker;

  // When Execute deletes the job, this runs on the worker's own thread, so resetting worker must
  // not join itself. The promise is fulfilled only after the reset returns.
  ~TJob() {
    worker.reset();
    destroyed->set_value();
  }
};

void TJobThread::Execute() {
  job_->resources[0] = 1;
  delete job_;  // destroys this object too; nothing of it is touched below
}
}  // namespace

TEST(Thread, AThreadMayDestroyItsOwnOwner) {
  // Repeated so that different orders of the creator and the worker get a chance to occur.
  for (int round = 0; round < 20; ++round) {
    std::promise<void> destroyed;
    auto* job = new TJob;
    job->destroyed = &destroyed;
    job->worker = NewThread<TJobThread>(job);
    job->worker->Resume();  // the job may be gone when this returns
    ASSERT_EQ(destroyed.get_future().wait_for(std::chrono::milliseconds(WatchdogMs)),
              std::future_status::ready);
  }
}

namespace {
struct TObserved {
  int policy;
  int nice;
};

// On Linux, getpriority with PRIO_PROCESS and sched_getscheduler both accept a thread id and
// report that single thread.
TObserved Observe(TThreadId id) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(id));
  return {sched_getscheduler(static_cast<pid_t>(id)), nice};
}

int OwnNice() {
  return getpriority(PRIO_PROCESS, 0);
}

// Runs the check on a thread without the right to raise priorities, so that
// a refusal happens even when the tests run as root.
void RunWithoutTheRightToRaisePriorities(const std::function<void()>& check) {
  std::thread helper([&] {
    // Version 3 capability data comes as two 32-bit words. The CAP_SYS_NICE bit is cleared from
    // the effective set of this helper thread only. If capset fails, the check still runs.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (syscall(SYS_capget, &header, caps) == 0) {
      caps[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
      syscall(SYS_capset, &header, caps);
    }
    check();
  });
  helper.join();
}

// A thread that waits until released, so that its priority can be seen.
struct TParkedThread {
  TEvent release;
  // The body waits on release. The destructor sets release before the members are destroyed, so
  // destroying the thread joins a thread that is already free to end.
  TThreadPtr<TBodyThread> thread =
      NewThread<TBodyThread>([this](TBodyThread&) { release.WaitFor(); });
  ~TParkedThread() { release.Set(); }
};
}  // namespace

TEST(Thread, LowerPrioritiesTakeEffectBeforeAndAfterTheStart) {
  const int creatorNice = OwnNice();
  // Lower priorities must show a nice value above the creator's, which needs room above it.
  if (creatorNice > 9) GTEST_SKIP() << "the process runs too low to go lower";
  for (const bool beforeStart : {true, false}) {
    int previousNice = creatorNice;
    // The order matters. After tpNormal, previousNice is the creator's nice, so tpLower must
    // exceed it and tpLowest must exceed tpLower. tpIdle skips the update.
    for (const TThreadPriority priority : {tpIdle, tpNormal, tpLower, tpLowest}) {
      TParkedThread parked;
      auto setPriority = [&] { EXPECT_TRUE(parked.thread->SetPriority(priority)); };
      if (beforeStart) setPriority();
      parked.thread->Resume();
      if (!beforeStart) setPriority();
      EXPECT_EQ(parked.thread->Priority(), priority);
      const TObserved seen = Observe(parked.thread->ThreadId());
      const char* when = beforeStart ? "set before the start" : "set while running";
      if (priority == tpIdle) {
        EXPECT_EQ(seen.policy, SCHED_IDLE) << when;
        continue;
      }
      EXPECT_EQ(seen.policy, SCHED_OTHER) << when;
      if (priority == tpNormal) {
        EXPECT_EQ(seen.nice, creatorNice) << when;
      } else {
        EXPECT_GT(seen.nice, previousNice) << when << ", priority " << priority;
      }
      previousNice = seen.nice;
    }
  }
}

TEST(Thread, RaisingAPriorityWithoutTheRightKeepsThePreviousOne) {
  RunWithoutTheRightToRaisePriorities([] {
    const int creatorNice = OwnNice();
    for (const TThreadPriority priority : {tpHigher, tpHighest, tpTimeCritical}) {
      TParkedThread atStart;
      atStart.thread->SetPriority(priority);
      atStart.thread->Resume();
      const int niceAtStart = Observe(atStart.thread->ThreadId()).nice;
      // A refused raise at start leaves the inherited nice value. A granted raise gives a lower
      // one.
      EXPECT_TRUE(niceAtStart == creatorNice || niceAtStart < creatorNice) << priority;

      TParkedThread running;
      running.thread->Resume();
      const bool raised = running.thread->SetPriority(priority);
      const int nice = Observe(running.thread->ThreadId()).nice;
      // SetPriority's return value must match whether the nice value actually went below the
      // creator's.
      EXPECT_EQ(raised, nice < creatorNice) << "the result tells the truth, priority " << priority;
      if (!raised) {
        EXPECT_EQ(nice, creatorNice) << "refused: unchanged";
      }
    }

    TParkedThread idle;
    idle.thread->SetPriority(tpIdle);
    idle.thread->Resume();
    // Moving from SCHED_IDLE back to normal may or may not be allowed. Either way, the result must
    // agree with the policy observed.
    const bool normal = idle.thread->SetPriority(tpNormal);
    EXPECT_EQ(Observe(idle.thread->ThreadId()).policy, normal ? SCHED_OTHER : SCHED_IDLE);
  });
}

TEST(Thread, MainThreadIsTheStartUpThread) {
  // gtest runs the tests on the thread that started the process.
  EXPECT_EQ(MainThreadId(), static_cast<TThreadId>(getpid()));
  EXPECT_TRUE(IsMainThread());
  bool workerIsMain = true;
  std::thread([&] { workerIsMain = IsMainThread(); }).join();
  EXPECT_FALSE(workerIsMain);
}

TEST(Thread, APauseAskedBeforeTheStartHoldsTheThreadAtItsFirstSafePoint) {
  std::atomic<bool> passed{false};
  auto thread = NewThread<TBodyThread>([&](TBodyThread&) {
    TThread::PausePoint();
    passed = true;
  });
  // Suspend is asked before Start, and the request must survive the start, so the thread is held
  // at its first PausePoint.
  thread->Suspend();
  thread->Start();
  ASSERT_TRUE(thread->WaitUntilPaused(WatchdogMs));
  EXPECT_FALSE(passed);
  thread->Resume();
  thread->WaitFor();
  EXPECT_TRUE(passed);
}

TEST(Thread, AnIdleThreadWithoutTheRightCannotGiveANewThreadMoreAndSaysWhy) {
  // A process already running idle could not pass the tpNormal check below.
  if (sched_getscheduler(0) == SCHED_IDLE) GTEST_SKIP() << "the process itself runs idle";
  EXPECT_TRUE(CurrentThreadCanStartAt(tpNormal));
  {
    TParkedThread normal;
    normal.thread->Resume();
    EXPECT_EQ(normal.thread->PriorityFailure(), "");
  }
  RunWithoutTheRightToRaisePriorities([] {
    sched_param param{};
    // Only this helper thread goes idle. Without CAP_SYS_NICE it cannot give a new thread any
    // non-idle priority.
    ASSERT_EQ(sched_setscheduler(0, SCHED_IDLE, &param), 0);
    EXPECT_FALSE(CurrentThreadCanStartAt(tpNormal));
    EXPECT_FALSE(CurrentThreadCanStartAt(tpLowest));
    EXPECT_TRUE(CurrentThreadCanStartAt(tpIdle));
    TParkedThread inherited;
    inherited.thread->SetPriority(tpNormal);
    inherited.thread->Resume();
    // The new thread inherits SCHED_IDLE despite tpNormal, and PriorityFailure must explain why.
    EXPECT_EQ(Observe(inherited.thread->ThreadId()).policy, SCHED_IDLE);
    EXPECT_NE(inherited.thread->PriorityFailure(), "");
  });
}

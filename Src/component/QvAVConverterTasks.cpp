// The batch: launching tasks a given number at a time, counting their ends,
// stopping, pausing and resuming them.
//
// Tasks are claimed under the state lock and launched outside it, so a task
// that ends at once (its start checks fail, or no thread can be made) finds
// consistent states, and no library call made while starting a job runs
// under a lock. A launch loop that is already running on this thread picks
// up the slots such an end frees instead of starting a nested loop; a launch
// asked for inside an event waits until the handler has returned.
#include <algorithm>

#include "ComponentRegistry.h"
#include "QvAVConverter.h"
#include "platform/MainThreadQueue.h"

using TTaskState = TFFmpeg::TTaskState;

namespace {
constexpr int InlineLaunchDelayMs = 100;

// The components whose launch loop runs on this thread.
thread_local std::vector<const TCustomFFmpegVCL*> LaunchingComponents;

class TLaunchLoopScope {
 public:
  explicit TLaunchLoopScope(const TCustomFFmpegVCL* component) : component_(component) {
    LaunchingComponents.push_back(component);
  }
  ~TLaunchLoopScope() { std::erase(LaunchingComponents, component_); }
  static bool Active(const TCustomFFmpegVCL* component) {
    return std::find(LaunchingComponents.begin(), LaunchingComponents.end(), component) !=
           LaunchingComponents.end();
  }

 private:
  const TCustomFFmpegVCL* component_;
};

// Keeps a job from being freed while this thread uses it outside the lock.
class TJobUse {
 public:
  TJobUse(TCriticalSection& lock, TFFmpeg& job) : lock_(lock), job_(job) {}
  ~TJobUse() {
    TCriticalSectionGuard guard(lock_);
    --job_.Users;
  }
  TJobUse(const TJobUse&) = delete;
  TJobUse& operator=(const TJobUse&) = delete;

 private:
  TCriticalSection& lock_;
  TFFmpeg& job_;
};
}  // namespace

// ---- States ----------------------------------------------------------------

TCustomFFmpegVCL::TBatchState TCustomFFmpegVCL::BatchState() {
  TCriticalSectionGuard guard(stateLock_);
  return batch_;
}

bool TCustomFFmpegVCL::IsLive(const TFFmpeg& job) const {
  return job.State != TTaskState::Idle && job.State != TTaskState::Ended;
}

int TCustomFFmpegVCL::LiveTaskCount() const {
  int live = 0;
  for (int i = 0; i < taskList_.Count(); ++i)
    if (IsLive(taskList_.Get(i))) ++live;
  return live;
}

int TCustomFFmpegVCL::ActiveCount() const {
  int active = 0;
  for (int i = 0; i < taskList_.Count(); ++i) {
    const TTaskState state = taskList_.Get(i).State;
    if (state != TTaskState::Idle && state != TTaskState::Pending && state != TTaskState::Ended)
      ++active;
  }
  return active;
}

bool TCustomFFmpegVCL::CompleteBatchIfDone() {
  if (batch_ == TBatchState::Idle || feedOpen_) return false;
  for (int i = 0; i < taskList_.Count(); ++i)
    if (IsLive(taskList_.Get(i))) return false;
  batch_ = TBatchState::Idle;
  return true;
}

TFFmpeg* TCustomFFmpegVCL::ClaimNextTask(bool& threaded, bool& posted) {
  threaded = startCount_ > 0;
  if (batch_ != TBatchState::Running) return nullptr;
  const int slots = threaded ? startCount_ : 1;
  if (ActiveCount() >= slots) return nullptr;
  for (int i = 0; i < taskList_.Count(); ++i) {
    TFFmpeg& job = taskList_.Get(i);
    if (job.State != TTaskState::Pending) continue;
    // A worker is made by a thread that can give it the priority asked for.
    const bool handOver = threaded && !CurrentThreadCanStartAt(threadPriority_) && !IsMainThread();
    posted = !threaded || handOver;
    job.State = posted ? TTaskState::Queued : TTaskState::Launching;
    // The conversions that will run at once share the cores' codec threads:
    // as many as there are slots while a feed may add tasks, else no more
    // than the tasks left.
    job.Runtime.ConversionsAtOnce = feedOpen_ ? slots : std::min(slots, LiveTaskCount());
    ++job.Users;
    return &job;
  }
  return nullptr;
}

TFFmpeg* TCustomFFmpegVCL::FindBySerial(uint64_t serial) const {
  for (int i = 0; i < taskList_.Count(); ++i)
    if (taskList_.Get(i).Serial == serial) return &taskList_.Get(i);
  return nullptr;
}

// ---- Start -----------------------------------------------------------------

bool TCustomFFmpegVCL::JoinNewTasks() {
  bool any = false;
  for (int i = 0; i < taskList_.Count(); ++i) {
    TFFmpeg& job = taskList_.Get(i);
    // A job runs once: one that has run or runs stays out.
    if (job.State != TTaskState::Idle || job.Terminated || job.Running) continue;
    job.State = TTaskState::Pending;
    any = true;
  }
  return any;
}

bool TCustomFFmpegVCL::ClaimFeedAsk() {
  if (!feedOpen_ || feedAsked_ || batch_ != TBatchState::Running) return false;
  if (ActiveCount() >= (startCount_ > 0 ? startCount_ : 1)) return false;
  for (int i = 0; i < taskList_.Count(); ++i)
    if (taskList_.Get(i).State == TTaskState::Pending) return false;
  feedAsked_ = true;
  return true;
}

void TCustomFFmpegVCL::StartBatch(int startCount) {
  FreeRetiredJobs();
  bool fresh = false;
  {
    TCriticalSectionGuard guard(stateLock_);
    if (batch_ == TBatchState::Stopping) return;
    const bool any = JoinNewTasks();
    // A fed batch begins even without a task: its feed gives the first.
    const bool fed = batch_ == TBatchState::Idle && onNeedTask_;
    if (!any && !fed) return;
    // During a batch the tasks join it with its own start count.
    fresh = batch_ == TBatchState::Idle;
    if (fresh) {
      startCount_ = startCount;
      batch_ = TBatchState::Running;
      feedOpen_ = fed;
      feedAsked_ = false;
    }
  }
  // Partial lines of an earlier batch are dropped when a new one begins.
  if (fresh) ClearLogList();
  LaunchFreeSlots();
}

// ---- Launching -------------------------------------------------------------

void TCustomFFmpegVCL::LaunchFreeSlots() {
  if (InsideEvent() || InsideLibraryLog()) {
    TCriticalSectionGuard guard(stateLock_);
    launchDue_ = true;
    if (!InsideLibraryLog()) return;
  }
  if (InsideLibraryLog()) {
    // The log relay holds the component list: launch from the main thread.
    PostToMainThread([alive = std::weak_ptr<TAliveToken>(alive_)] {
      if (const auto token = alive.lock()) token->Owner->LaunchDueAfterEvent();
    });
    return;
  }
  if (TLaunchLoopScope::Active(this)) return;
  TLaunchLoopScope scope(this);
  for (;;) {
    TFFmpeg* job = nullptr;
    bool threaded = false;
    bool posted = false;
    bool askFeed = false;
    {
      TCriticalSectionGuard guard(stateLock_);
      launchDue_ = false;
      job = ClaimNextTask(threaded, posted);
      askFeed = !job && ClaimFeedAsk();
    }
    if (askFeed) PostFeedAsk();
    if (!job) return;
    if (posted)
      PostLaunch(*job, threaded);
    else
      LaunchThreaded(*job);
  }
}

void TCustomFFmpegVCL::LaunchDueAfterEvent() {
  if (InsideEvent() || InsideLibraryLog()) return;
  bool due = false;
  {
    TCriticalSectionGuard guard(stateLock_);
    due = launchDue_;
  }
  if (due) LaunchFreeSlots();
}

void TCustomFFmpegVCL::PostFeedAsk() {
  PostToMainThread([alive = std::weak_ptr<TAliveToken>(alive_)] {
    if (const auto token = alive.lock()) token->Owner->AskFeedForTasks();
  });
}

void TCustomFFmpegVCL::AskFeedForTasks() {
  {
    TCriticalSectionGuard guard(stateLock_);
    // Paused, stopped or cleared since: Resume asks again.
    if (!feedOpen_ || batch_ != TBatchState::Running) {
      feedAsked_ = false;
      return;
    }
  }
  const bool more = CallFeed();
  bool batchDone = false;
  std::vector<TFFmpeg*> toTerminate;
  {
    TCriticalSectionGuard guard(stateLock_);
    feedAsked_ = false;
    if (batch_ == TBatchState::Idle) return;  // cleared, or stopped with nothing running
    if (batch_ == TBatchState::Stopping) {
      // Stopped while the feed added tasks: they end with the batch.
      toTerminate = ClaimNeverStarted();
    } else if (more) {
      JoinNewTasks();
    } else {
      feedOpen_ = false;
    }
    batchDone = CompleteBatchIfDone();
  }
  EndNeverStarted(toTerminate);
  if (batchDone) RaiseAllDoneOutsideEvents();
  LaunchFreeSlots();
}

bool TCustomFFmpegVCL::CallFeed() {
  try {
    return onNeedTask_ && onNeedTask_();
  } catch (const std::exception& error) {
    RaiseLog(-1, LevelNumber(TEngineLogLevel::Error),
             std::string("The batch's source of tasks failed: ") + error.what());
  } catch (...) {
    RaiseLog(-1, LevelNumber(TEngineLogLevel::Error), "The batch's source of tasks failed");
  }
  return false;  // a feed that failed has no more
}

void TCustomFFmpegVCL::PrepareForStart(TFFmpeg& job) {
  job.ReportInterval = static_cast<int64_t>(progressInterval_) * 1000;
  job.OptVerbosity(EngineLevelOfLogLevel(logLevel_));
}

void TCustomFFmpegVCL::LaunchThreaded(TFFmpeg& job) {
  TJobUse use(stateLock_, job);
  try {
    PrepareForStart(job);
    // The worker records its own thread identifier before the job runs, so
    // even its first log line names the task. A job that fails its checks
    // or gets no thread has ended by the time these return.
    if (job.Start(true, threadPriority_)) {
      bool paused = false;
      {
        TCriticalSectionGuard guard(stateLock_);
        paused = batch_ == TBatchState::Paused;
      }
      job.LaunchWorker(paused);
    }
  } catch (...) {
    // A terminate handler's exception: it ends with the launch.
  }
  FinishLaunch(job);
}

void TCustomFFmpegVCL::PostLaunch(TFFmpeg& job, bool threaded) {
  const uint64_t serial = job.Serial;
  {
    TCriticalSectionGuard guard(stateLock_);
    --job.Users;  // the posted launch finds the job again by its serial
  }
  auto launch = [alive = std::weak_ptr<TAliveToken>(alive_), serial, threaded] {
    if (const auto token = alive.lock()) token->Owner->RunPostedLaunch(serial, threaded);
  };
  if (threaded)
    PostToMainThread(launch);
  else
    PostDelayed(InlineLaunchDelayMs, launch);
}

void TCustomFFmpegVCL::RunPostedLaunch(uint64_t serial, bool threaded) {
  TFFmpeg* job = nullptr;
  {
    TCriticalSectionGuard guard(stateLock_);
    job = FindBySerial(serial);
    // Deleted, cleared or stopped since it was queued.
    if (!job || job->State != TTaskState::Queued) return;
    if (batch_ != TBatchState::Running) {
      job->State = TTaskState::Pending;  // no task starts while the batch is paused
      return;
    }
    job->State = threaded ? TTaskState::Launching : TTaskState::Running;
    ++job->Users;
  }
  if (threaded)
    LaunchThreaded(*job);
  else
    RunInline(*job);
}

void TCustomFFmpegVCL::RunInline(TFFmpeg& job) {
  TJobUse use(stateLock_, job);
  try {
    PrepareForStart(job);
    job.SetThreadId(MainThreadId());
    job.Start(false, threadPriority_);  // returns when the job has ended
  } catch (...) {
    // A terminate handler's exception must not reach the main-thread queue.
  }
  FinishLaunch(job);
}

void TCustomFFmpegVCL::FinishLaunch(TFFmpeg& job) {
  bool retired = false;
  {
    TCriticalSectionGuard guard(stateLock_);
    retired = job.Index < 0;
    switch (job.State) {
      case TTaskState::Launching:
        if (batch_ == TBatchState::Paused) {
          job.Pause();
          job.State = TTaskState::Paused;
        } else {
          job.Resume();  // releases a pause asked for at the start
          job.State = TTaskState::Running;
        }
        break;
      case TTaskState::Stopping:  // stopped or deleted while it was launched
        if (job.Running) job.RequestStop();
        break;
      case TTaskState::Running:  // inline: it ran on this thread
        if (!job.Running) job.State = TTaskState::Ended;
        break;
      default:  // it has ended already
        break;
    }
  }
  if (retired) PostRetiredJobsCheck();
  LaunchFreeSlots();
}

// ---- Stop, Pause, Resume ---------------------------------------------------

bool TCustomFFmpegVCL::MarkStopping(TFFmpeg& job) {
  switch (job.State) {
    case TTaskState::Idle:
    case TTaskState::Pending:
    case TTaskState::Queued:
      job.State = TTaskState::Stopping;
      return true;  // never started: it terminates from a thread of its own
    case TTaskState::Launching:
      job.State = TTaskState::Stopping;  // its launcher stops it
      return false;
    case TTaskState::Running:
    case TTaskState::Paused:
      job.State = TTaskState::Stopping;
      job.RequestStop();  // wakes a paused worker to see the request
      return false;
    case TTaskState::Stopping:
    case TTaskState::Ended:
      return false;
  }
  return false;
}

std::vector<TFFmpeg*> TCustomFFmpegVCL::ClaimNeverStarted() {
  std::vector<TFFmpeg*> claimed;
  for (int i = 0; i < taskList_.Count(); ++i) {
    TFFmpeg& job = taskList_.Get(i);
    if (job.State != TTaskState::Idle || !MarkStopping(job)) continue;
    ++job.Users;
    claimed.push_back(&job);
  }
  return claimed;
}

void TCustomFFmpegVCL::EndNeverStarted(const std::vector<TFFmpeg*>& jobs) {
  // Outside the lock: a job that gets no thread of its own ends right here.
  for (TFFmpeg* job : jobs) {
    TJobUse use(stateLock_, *job);
    try {
      job->Stop();
    } catch (...) {
      // A terminate handler's exception ends with the stop.
    }
  }
}

void TCustomFFmpegVCL::StopBatch(bool abandonOutputs) {
  std::vector<TFFmpeg*> toTerminate;
  bool batchDone = false;
  {
    TCriticalSectionGuard guard(stateLock_);
    const bool fed = feedOpen_;
    feedOpen_ = false;
    bool any = false;
    for (int i = 0; i < taskList_.Count(); ++i) {
      TFFmpeg& job = taskList_.Get(i);
      // Before the request: the worker must see both at once.
      if (abandonOutputs && IsLive(job)) job.OutputsAbandoned = true;
      if (MarkStopping(job)) {
        ++job.Users;
        toTerminate.push_back(&job);
      }
      any = any || IsLive(job);
    }
    if (any)
      batch_ = TBatchState::Stopping;
    else if (fed)
      batchDone = CompleteBatchIfDone();  // it waited for its feed alone
  }
  if (batchDone) RaiseAllDoneOutsideEvents();
  EndNeverStarted(toTerminate);
}

void TCustomFFmpegVCL::PauseBatch() {
  TCriticalSectionGuard guard(stateLock_);
  if (batch_ != TBatchState::Running) return;
  batch_ = TBatchState::Paused;
  for (int i = 0; i < taskList_.Count(); ++i) {
    TFFmpeg& job = taskList_.Get(i);
    // A launching task is paused by its launcher; an inline one cannot hold.
    if (job.State != TTaskState::Running || !job.WorkerRunning()) continue;
    job.Pause();
    job.State = TTaskState::Paused;
  }
}

void TCustomFFmpegVCL::ResumeBatch() {
  {
    TCriticalSectionGuard guard(stateLock_);
    if (batch_ != TBatchState::Paused) return;
    batch_ = TBatchState::Running;
    for (int i = 0; i < taskList_.Count(); ++i) {
      TFFmpeg& job = taskList_.Get(i);
      if (job.State != TTaskState::Paused) continue;
      job.Resume();
      job.State = TTaskState::Running;
    }
  }
  LaunchFreeSlots();
}

void TCustomFFmpegVCL::LeaveBatch(TFFmpeg& job) {
  switch (job.State) {
    case TTaskState::Pending:
    case TTaskState::Queued:
      job.State = TTaskState::Idle;  // never started: free to go
      break;
    case TTaskState::Launching:
    case TTaskState::Running:
    case TTaskState::Paused:
      MarkStopping(job);  // a launching one is stopped by its launcher
      break;
    default:
      break;
  }
}

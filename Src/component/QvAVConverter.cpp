// The component's construction, properties, library loading and task list.
#include "QvAVConverter.h"

#include <algorithm>

#include "ComponentRegistry.h"
#include "Src/engine/LibraryLoader.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LogLevels.h"
#include "platform/Format.h"
#include "platform/MainThreadQueue.h"

// ---- TFFmpegList -----------------------------------------------------------

int TFFmpegList::Add(std::unique_ptr<TFFmpeg> job) {
  // The new job's Index is its position in the list; Extract keeps it so and sets it to -1 when
  // the job leaves.
  job->Index = Count();
  jobs_.push_back(std::move(job));
  return Count() - 1;
}

TFFmpeg& TFFmpegList::Get(int index) const {
  if (index < 0 || index >= Count())
    throw EListError(Format("List index out of bounds (%d)", {index}));
  return *jobs_[index];
}

int TFFmpegList::IndexOf(const TFFmpeg* job) const {
  for (int i = 0; i < Count(); ++i)
    if (jobs_[i].get() == job) return i;
  return -1;
}

TFFmpeg* TFFmpegList::FindByThreadId(TThreadId threadId) const {
  for (const auto& job : jobs_)
    if (job->RunsOn(threadId)) return job.get();
  return nullptr;
}

std::unique_ptr<TFFmpeg> TFFmpegList::Extract(int index) {
  Get(index);  // range check
  std::unique_ptr<TFFmpeg> job = std::move(jobs_[index]);
  jobs_.erase(jobs_.begin() + index);
  // The following jobs move down one: deleting index 1 of 3 makes the job at 2 index 1.
  for (int i = index; i < Count(); ++i) jobs_[i]->Index = i;
  // -1 marks a job out of the list; IndexOfSender then reports its events with index -1.
  job->Index = -1;
  return job;
}

std::vector<std::unique_ptr<TFFmpeg>> TFFmpegList::ExtractAll() {
  std::vector<std::unique_ptr<TFFmpeg>> jobs = std::move(jobs_);
  jobs_.clear();
  for (auto& job : jobs) job->Index = -1;
  return jobs;
}

// ---- Construction and destruction ------------------------------------------

TCustomFFmpegVCL::TCustomFFmpegVCL(bool designing)
    : designing_(designing), alive_(std::make_shared<TAliveToken>(TAliveToken{this})) {
  // A designing component stays out of the list, so no library log line is delivered to it.
  if (!designing_) ComponentList().Add(this);
}

TCustomFFmpegVCL::~TCustomFFmpegVCL() {
  alive_.reset();  // delayed launches and checks of this component do nothing now
  if (!designing_) {
    // Removal takes the component list's lock, so a library log line being delivered to this
    // component finishes first.
    ComponentList().Remove(this);
    // Waits for an event in delivery to end.
    TCriticalSectionGuard guard(eventLock_);
  }
  std::vector<std::unique_ptr<TFFmpeg>> jobs;
  {
    TCriticalSectionGuard guard(stateLock_);
    jobs = taskList_.ExtractAll();
    // Every task leaves the batch and the retired jobs join them, so all are freed here rather
    // than by a posted check.
    for (auto& job : jobs) LeaveBatch(*job);
    for (auto& job : retired_) jobs.push_back(std::move(job));
    retired_.clear();
    batch_ = TBatchState::Idle;
    feedOpen_ = false;
  }
  // A launch or a report in flight on another thread finishes first.
  for (bool used = true; used;) {
    {
      TCriticalSectionGuard guard(stateLock_);
      // Users is read under the state lock; the loop sleeps one millisecond between reads until no
      // job is in use.
      used = std::any_of(jobs.begin(), jobs.end(), [](const auto& job) { return job->Users > 0; });
    }
    if (used) Sleep(1);
  }
  // Each job stops and waits for its worker; their late events find no task.
  jobs.clear();
}

// ---- Properties ------------------------------------------------------------

void TQvAVConverter::SetLogLevel(TLogLevel level) {
  logLevel_ = level;
  ApplyLogLevel();
}

void TCustomFFmpegVCL::ApplyLogLevel() {
  // A designing component, or one whose libraries are not loaded yet, only stores the level;
  // LoadLibraries applies it later.
  if (!LibrariesLoaded() || designing_) return;
  AVUtilApi.av_log_set_level(LibraryLogLevel(EngineLevelOfLogLevel(logLevel_)));
  RefreshLogFilterLevel();
}

void TQvAVConverter::SetProgressInterval(int milliseconds) {
  // Example: 50 and 100 both store 100, while 250 stores 250.
  progressInterval_ = milliseconds <= 100 ? 100 : milliseconds;
}

void TQvAVConverter::SetThreadPriority(TConvertPriority priority) {
  if (priority < tpIdle) priority = tpIdle;
  if (priority > tpNormal) priority = tpNormal;
  threadPriority_ = priority;
}

// ---- Libraries and tasks ---------------------------------------------------

bool TCustomFFmpegVCL::LoadLibraries(const std::string& folder, bool versioned) {
  // A designing component reports success without loading anything.
  if (designing_) return true;
  if (!LoadAllLibraries(folder, versioned)) {
    lastError_ = LoadAllError();
    return false;
  }
  // The log callback is installed only once every library has loaded; the level is then passed on
  // to them.
  InstallLibraryLogCallback();
  ApplyLogLevel();
  return true;
}

void TCustomFFmpegVCL::WireJobEvents(TFFmpeg& job) {
  // The handlers capture this; the destructor frees every job, after waiting for its users, before
  // the component goes.
  job.OnJobProgress = [this](TCustomFFmpeg* sender, int frameNumber, int fps, int currentDuration,
                             float quality, float bitRate, int64_t currentSize,
                             int totalOutputDuration) {
    DoProgress(sender, frameNumber, fps, currentDuration, quality, bitRate, currentSize,
               totalOutputDuration);
  };
  job.OnJobTerminate = [this](TCustomFFmpeg* sender) { DoTerminate(sender); };
}

int TCustomFFmpegVCL::AddInputTask(const std::string& fileName, TInputOptions* options) {
  FreeRetiredJobs();
  if (!LibrariesLoaded()) {
    lastError_ = "The media libraries are not loaded";
    return -1;
  }
  auto job = std::make_unique<TFFmpeg>();
  // The log handler is set before Reset and the open, so their log lines reach DoLog; the other
  // events are wired only once the file has opened.
  job->OnJobLog = [this](TCustomFFmpeg* sender, int level, const std::string& message) {
    DoLog(sender, level, message);
  };
  try {
    job->Reset();
    job->OptVerbosity(EngineLevelOfLogLevel(logLevel_));
    // Before the record, so that its option text may still change it.
    job->Runtime.ThreadCount = codecThreadCount_;
    if (options)
      OptionsFromInputRecord(*job, *options, fileName);
    else
      ResetInputOptions(job->InputOptions);
    if (!job->OpenInputFile(fileName)) {
      // The failed job is destroyed when this returns; its log handler is cleared first.
      job->OnJobLog = nullptr;
      lastError_ = job->LastError;
      return -1;
    }
    // The probe describes the input just opened, the last of the job's inputs.
    job->Probe.Attach(job->Files.InputFiles[job->Files.InputFileCount - 1].get());
    WireJobEvents(*job);
    // Only the change to the list is made under the lock; the work above calls the libraries,
    // which may log.
    TCriticalSectionGuard guard(stateLock_);
    return taskList_.Add(std::move(job));
  } catch (const std::exception& error) {
    lastError_ = error.what();
    return -1;
  }
}

bool TCustomFFmpegVCL::SetUpTaskOutput(int index, const std::string& fileName,
                                       const std::function<void(TFFmpeg&)>& setUp) {
  FreeRetiredJobs();
  // TaskAt raises EListError outside the try, so an invalid index reaches the caller instead of
  // becoming false.
  TFFmpeg& job = TaskAt(index);
  try {
    setUp(job);
    if (job.OpenOutputFile(fileName)) return true;
    lastError_ = job.LastError;
  } catch (const std::exception& error) {
    lastError_ = error.what();
  }
  return false;
}

bool TCustomFFmpegVCL::AddTaskOutput(int index, const std::string& fileName,
                                     TOutputOptions* options) {
  return SetUpTaskOutput(index, fileName, [&](TFFmpeg& job) {
    if (!options) {
      ResetOutputOptions(job.OutputOptions);
      return;
    }
    OptionsFromOutputRecord(job, *options, fileName);
    // A custom hook wins over a before hook; hook ranges are parsed only when neither is set.
    if (options->CustomHook) {
      job.OnJobCustomHook = [this](TCustomFFmpeg* sender, TBitmap24* bitmap, int frameNumber,
                                   int64_t pts, bool& update, bool& stopHook) {
        DoCustomHook(sender, bitmap, frameNumber, pts, update, stopHook);
      };
    } else if (options->BeforeHook) {
      job.OnJobBeforeHook = [this](TCustomFFmpeg* sender, int64_t pts, THookAction& action) {
        DoBeforeHook(sender, pts, action);
      };
    } else {
      ParseHookRanges(job, options->HookRanges);
    }
  });
}

bool TCustomFFmpegVCL::AddTaskOutputPlan(int index, const TPlannedOutput& plan) {
  return SetUpTaskOutput(index, plan.FileName, [&](TFFmpeg& job) {
    ResetOutputOptions(job.OutputOptions);
    job.OutputOptions.FileName = plan.FileName;
    ApplyOutputPlan(job, plan);
  });
}

int TCustomFFmpegVCL::CountTasks() {
  TCriticalSectionGuard guard(stateLock_);
  return taskList_.Count();
}

TFFmpeg& TCustomFFmpegVCL::TaskAt(int index) {
  TCriticalSectionGuard guard(stateLock_);
  // The reference outlives the lock; a job taken out of the list stays alive in retired_ until
  // nothing uses it.
  return taskList_.Get(index);
}

int TCustomFFmpegVCL::IndexOfSender(const TCustomFFmpeg* sender) const {
  // Index is read atomically; a null sender, such as a log from a thread no task runs, gives -1.
  return sender ? static_cast<const TFFmpeg*>(sender)->Index.load() : -1;
}

// ---- Clearing, deleting and freeing ----------------------------------------

void TCustomFFmpegVCL::ClearTasks() {
  std::vector<std::unique_ptr<TFFmpeg>> removed;
  {
    TCriticalSectionGuard guard(stateLock_);
    removed = taskList_.ExtractAll();
    for (auto& job : removed) LeaveBatch(*job);
    // A batch whose tasks are gone is abandoned: no further events.
    batch_ = TBatchState::Idle;
    // The start count, a due launch and the feed are reset along with the batch, so a later Start
    // begins a new batch.
    startCount_ = 0;
    launchDue_ = false;
    feedOpen_ = false;
  }
  lastError_.clear();
  Retire(std::move(removed));
}

void TCustomFFmpegVCL::DeleteTask(int index) {
  std::exception_ptr handlerError;
  std::vector<std::unique_ptr<TFFmpeg>> removed;
  {
    // The event lock first: the all-done event the deletion may complete
    // follows any report in delivery.
    TCriticalSectionGuard events(eventLock_);
    bool batchDone = false;
    {
      TCriticalSectionGuard guard(stateLock_);
      // Extract raises EListError for a bad index before anything changes; the guards release both
      // locks.
      removed.push_back(taskList_.Extract(index));
      LeaveBatch(*removed.front());
      batchDone = CompleteBatchIfDone();
    }
    // Raised after the state lock is released but still under the event lock, as the lock order
    // asks.
    if (batchDone) RaiseAllDone(handlerError);
  }
  Retire(std::move(removed));
  // The deleted task may have held a slot, so pending tasks are launched; a handler's exception is
  // rethrown only after that.
  LaunchFreeSlots();
  if (handlerError) std::rethrow_exception(handlerError);
}

void TCustomFFmpegVCL::Retire(std::vector<std::unique_ptr<TFFmpeg>> jobs) {
  {
    TCriticalSectionGuard guard(stateLock_);
    // The jobs are parked under the lock, then freed at once where possible.
    for (auto& job : jobs) retired_.push_back(std::move(job));
  }
  FreeRetiredJobs();
}

bool TCustomFFmpegVCL::CanFree(const TFFmpeg& job) const {
  const bool settled =
      job.State == TFFmpeg::TTaskState::Idle || job.State == TFFmpeg::TTaskState::Ended;
  // A job is freeable only when it is settled, used by no launch or report, not running and
  // without a worker thread.
  return settled && job.Users == 0 && !job.Running && !job.WorkerRunning();
}

void TCustomFFmpegVCL::FreeRetiredJobs() {
  std::vector<std::unique_ptr<TFFmpeg>> freeable;
  bool remaining = false;
  {
    TCriticalSectionGuard guard(stateLock_);
    // Inside an event the freeing waits: a job's destruction may join a
    // thread that waits for the event lock this thread holds.
    if (InsideEvent() || InsideLibraryLog()) {
      remaining = !retired_.empty();
    } else {
      for (auto& job : retired_)
        if (CanFree(*job)) freeable.push_back(std::move(job));
      // Removes the null slots left by the jobs moved into freeable.
      std::erase(retired_, nullptr);
      remaining = !retired_.empty();
    }
  }
  // Destroyed outside the state lock, since a job's destruction may wait for its worker.
  freeable.clear();
  if (remaining) PostRetiredJobsCheck();
}

void TCustomFFmpegVCL::PostRetiredJobsCheck() {
  constexpr int RetryMs = 100;
  {
    TCriticalSectionGuard guard(stateLock_);
    if (retiredCheckPosted_) return;
    retiredCheckPosted_ = true;
  }
  // The weak pointer expires when the destructor resets alive_, so a check that fires after that
  // does nothing.
  PostDelayed(RetryMs, [alive = std::weak_ptr<TAliveToken>(alive_)] {
    const auto token = alive.lock();
    if (!token) return;
    {
      TCriticalSectionGuard guard(token->Owner->stateLock_);
      // The flag is cleared before FreeRetiredJobs, so that call may post the next check.
      token->Owner->retiredCheckPosted_ = false;
    }
    token->Owner->FreeRetiredJobs();
  });
}

#pragma once
// The conversion component applications embed: it loads the media
// libraries, keeps one engine job per input file (a task), runs the batch a
// given number of tasks at a time and relays the jobs' events with the task
// index in place of the job.
//
// Events are raised on the thread that runs the task (a worker thread, the
// main thread for inline tasks, or the thread that terminates a task stopped
// before it started); handlers run there. Log, progress and terminate
// handlers of one component never run at the same time.
//
// Each task has one state (TTaskState) and the batch has one (TBatchState),
// both under the component's state lock; every decision (launch, pause,
// stop, delete, free, the count towards the all-done event) is taken from
// them:
//   Idle -> Pending (Start) -> Queued (inline, or a launch handed to the
//   main thread) / Launching -> Running <-> Paused -> Stopping -> Ended.
// Start over an idle batch begins one with every task that never ran; Start
// during a running or paused batch adds such tasks to it (its start count
// stays); Start while a batch is being stopped does nothing. No task is
// launched while the batch is paused, and one launched while a pause comes
// in holds before its transcode. Stop ends every task that has not ended,
// inside a batch or outside one; the last task's report is followed by the
// all-done event. A batch with a feed (OnNeedTask) asks it for tasks as
// slots free up and ends when the feed is dry and its tasks have ended.
//
// Locks, outermost first, and never taken in another order:
//   1. the library lock (codec open and close; library calls made under it
//      may log),
//   2. the process-wide component list (held while a library log line is
//      delivered),
//   3. a component's event lock (held while a log, progress or terminate
//      handler runs, and while a Delete decides and raises the all-done
//      event),
//   4. a component's state lock (task list, task states, batch; held only
//      for decisions, never while a handler, a library call or a job's
//      launch runs),
//   5. the log list's own lock (a leaf: held only while the pending text
//      is read or changed).
// Handlers run under lock 3 only. From a handler, TaskCount, Tasks, Start,
// Stop, Pause, Resume, Clear and Delete are safe (a launch they cause waits
// until the handler has returned; freed tasks wait until no event runs).
// LoadAVLib, AddInput and AddOutput call the libraries, which may log: do
// not call them from a handler.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TFFmpeg.h"
#include "TaskRecords.h"
#include "platform/Exception.h"
#include "platform/Lock.h"
#include "platform/Thread.h"
#include "probe/AVProbe.h"

class TBitmap24;

enum TLogLevel { llQuiet, llError, llInfo, llDebug, llAll };
// The worker priorities a component offers: tpIdle to tpNormal.
using TConvertPriority = TThreadPriority;

using TBeforeHookEvent = std::function<void(int index, int64_t pts, THookAction& hookAction)>;
using TCustomHookEvent = std::function<void(int index, TBitmap24* bitmap, int frameNumber,
                                            int64_t pts, bool& update, bool& stopHook)>;
using TLogEvent = std::function<void(int index, TLogLevel logLevel, const std::string& message)>;
using TProgressEvent =
    std::function<void(int index, int frameNumber, int fps, int currentDuration, float quality,
                       float bitRate, int64_t currentSize, int totalOutputDuration)>;
using TTerminateEvent =
    std::function<void(int index, bool finished, bool exception, const std::string& message)>;
// The batch's source of further tasks: adds one or more (AddInput and
// AddOutput) and returns true, or returns false when it has no more.
using TNeedTaskEvent = std::function<bool()>;

// An index outside a list.
class EListError : public Exception {
 public:
  using Exception::Exception;
};

// A level on the engine's scale (TEngineLogLevel's numbers, and beyond) as
// a component log level, and back.
TLogLevel LogLevelOfEngineLevel(int level);
int EngineLevelOfLogLevel(TLogLevel level);

// The tasks of a component in the order they were added; owns them. The
// component guards every access with its lock.
class TFFmpegList {
 public:
  int Add(std::unique_ptr<TFFmpeg> job);
  // Raises EListError for an index outside 0 to Count()-1.
  TFFmpeg& Get(int index) const;
  int Count() const { return static_cast<int>(jobs_.size()); }
  int IndexOf(const TFFmpeg* job) const;
  // The first job run by that thread, or null.
  TFFmpeg* FindByThreadId(TThreadId threadId) const;
  // Takes the job out of the list and renumbers the following ones.
  std::unique_ptr<TFFmpeg> Extract(int index);
  std::vector<std::unique_ptr<TFFmpeg>> ExtractAll();

 private:
  std::vector<std::unique_ptr<TFFmpeg>> jobs_;
};

// State and behaviour of the component; TQvAVConverter publishes it.
class TCustomFFmpegVCL {
 public:
  // A component being designed loads nothing and never enters the
  // process-wide component list.
  explicit TCustomFFmpegVCL(bool designing = false);
  virtual ~TCustomFFmpegVCL();
  TCustomFFmpegVCL(const TCustomFFmpegVCL&) = delete;
  TCustomFFmpegVCL& operator=(const TCustomFFmpegVCL&) = delete;

  std::string About;  // kept for the application; no behaviour

  // A probe the application may use freely.
  TAVProbe& Probe() { return probe_; }
  // The text of the last failure of LoadAVLib, AddInput or AddOutput.
  const std::string& LastError() const { return lastError_; }
  bool Designing() const { return designing_; }

  // Hands one assembled library log line to this component: to the task that
  // thread runs or, for a thread no task claims (a codec's own threads), to
  // the task whose job the logging object belongs to; else with index -1.
  void DeliverLog(TThreadId threadId, const void* job, int level, const std::string& line);

  // The batch's state.
  enum class TBatchState { Idle, Running, Paused, Stopping };
  TBatchState BatchState();

 protected:
  // The relays of the jobs' events, in this order.
  virtual void DoBeforeHook(TCustomFFmpeg* sender, int64_t pts, THookAction& hookAction);
  virtual void DoCustomHook(TCustomFFmpeg* sender, TBitmap24* bitmap, int frameNumber, int64_t pts,
                            bool& update, bool& stopHook);
  virtual void DoLog(TCustomFFmpeg* sender, int level, const std::string& message);
  virtual void DoProgress(TCustomFFmpeg* sender, int frameNumber, int fps, int currentDuration,
                          float quality, float bitRate, int64_t currentSize,
                          int totalOutputDuration);
  virtual void DoTerminate(TCustomFFmpeg* sender);

  // ---- Task list and batch, in QvAVConverter*.cpp ------------------------
  bool LoadLibraries(const std::string& folder, bool versioned);
  int AddInputTask(const std::string& fileName, TInputOptions* options);
  bool AddTaskOutput(int index, const std::string& fileName, TOutputOptions* options);
  bool AddTaskOutputPlan(int index, const TPlannedOutput& plan);
  // The task's output options set by setUp (which may raise), then its file
  // opened; false with LastError when either fails.
  bool SetUpTaskOutput(int index, const std::string& fileName,
                       const std::function<void(TFFmpeg&)>& setUp);
  void StartBatch(int startCount);
  void StopBatch(bool abandonOutputs);
  void PauseBatch();
  void ResumeBatch();
  void ClearTasks();
  void DeleteTask(int index);
  int CountTasks();
  TFFmpeg& TaskAt(int index);
  void ApplyLogLevel();

  TLogLevel logLevel_ = llInfo;
  int progressInterval_ = 500;  // milliseconds
  TConvertPriority threadPriority_ = tpNormal;
  int codecThreadCount_ = 1;
  TBeforeHookEvent onBeforeHook_;
  TCustomHookEvent onCustomHook_;
  TLogEvent onLog_;
  TProgressEvent onProgress_;
  TTerminateEvent onTerminate_;
  TNeedTaskEvent onNeedTask_;

 private:
  struct TAliveToken {
    TCustomFFmpegVCL* Owner;
  };

  int IndexOfSender(const TCustomFFmpeg* sender) const;
  void WireJobEvents(TFFmpeg& job);
  void RaiseLog(int index, int level, const std::string& message);
  // The all-done event, under the event lock; a handler's exception is kept
  // in handlerError.
  void RaiseAllDone(std::exception_ptr& handlerError);
  // The same where no event runs (a Stop, the feed running dry): it takes
  // the event lock itself, and a Start from its handler launches after it.
  void RaiseAllDoneOutsideEvents();
  // A paused task's worker that reached its end waits here until Resume.
  void HoldWhilePaused(TFFmpeg& job);

  // ---- Scheduling, under stateLock_ unless said otherwise ------------------
  bool IsLive(const TFFmpeg& job) const;
  int ActiveCount() const;
  // Tasks of the batch that have not ended (pending ones among them).
  int LiveTaskCount() const;
  // The next pending task, now Queued or Launching; null when none may start.
  // posted: its launch goes through the main-thread queue.
  TFFmpeg* ClaimNextTask(bool& threaded, bool& posted);
  TFFmpeg* FindBySerial(uint64_t serial) const;
  // True when the batch just became idle: raise the all-done event then.
  bool CompleteBatchIfDone();
  // Takes a task out of the batch as it leaves the list.
  void LeaveBatch(TFFmpeg& job);
  // Every task that never ran becomes pending; true when there was one.
  bool JoinNewTasks();
  // True when the batch's feed is to be asked for a task now: it is open,
  // not asked already, a slot is free and no task waits for one.
  bool ClaimFeedAsk();
  // Decides how to stop a task; true when its job must be told to
  // terminate (outside the lock).
  bool MarkStopping(TFFmpeg& job);
  // The tasks that never ran, marked stopping and held for EndNeverStarted.
  std::vector<TFFmpeg*> ClaimNeverStarted();

  // ---- Launching, outside the locks -----------------------------------------
  // Launches tasks while slots are free, tasks are pending and the batch
  // runs; inside an event only remembers that it is due.
  void LaunchFreeSlots();
  void LaunchDueAfterEvent();
  void LaunchThreaded(TFFmpeg& job);
  void PostLaunch(TFFmpeg& job, bool threaded);
  void RunPostedLaunch(uint64_t serial, bool threaded);
  void RunInline(TFFmpeg& job);
  void PrepareForStart(TFFmpeg& job);
  void FinishLaunch(TFFmpeg& job);
  // On the main thread: the feed adds tasks to the batch, or closes it.
  void PostFeedAsk();
  // Outside the locks: the claimed tasks that never ran end.
  void EndNeverStarted(const std::vector<TFFmpeg*>& jobs);
  void AskFeedForTasks();
  bool CallFeed();

  // Jobs taken out of the list wait here until no thread or event uses them.
  void Retire(std::vector<std::unique_ptr<TFFmpeg>> jobs);
  void FreeRetiredJobs();
  bool CanFree(const TFFmpeg& job) const;
  void PostRetiredJobsCheck();

  const bool designing_;
  TCriticalSection eventLock_;
  TCriticalSection stateLock_;
  TAVProbe probe_;
  TFFmpegList taskList_;
  std::vector<std::unique_ptr<TFFmpeg>> retired_;
  std::string lastError_;
  std::shared_ptr<TAliveToken> alive_;
  bool retiredCheckPosted_ = false;

  // The batch, under stateLock_.
  TBatchState batch_ = TBatchState::Idle;
  int startCount_ = 0;
  bool launchDue_ = false;  // a launch was asked for inside an event
  bool feedOpen_ = false;   // the batch's feed may still add tasks
  bool feedAsked_ = false;  // an ask of the feed is posted or runs
};

class TQvAVConverter : public TCustomFFmpegVCL {
 public:
  using TCustomFFmpegVCL::TCustomFFmpegVCL;

  // ---- Properties ------------------------------------------------------
  TLogLevel LogLevel() const { return logLevel_; }
  // Also sets the libraries' log level when they are loaded.
  void SetLogLevel(TLogLevel level);
  int ProgressInterval() const { return progressInterval_; }
  // Milliseconds; 100 or less is stored as 100.
  void SetProgressInterval(int milliseconds);
  TConvertPriority ThreadPriority() const { return threadPriority_; }
  void SetThreadPriority(TConvertPriority priority);
  // Codec threads of each task added from now on; 0 lets the libraries
  // choose by the number of processors.
  int CodecThreadCount() const { return codecThreadCount_; }
  void SetCodecThreadCount(int count) { codecThreadCount_ = count < 0 ? 0 : count; }
  static std::string Version() { return "2.2"; }

  // Assign before Start; handlers run on the task's thread.
  TBeforeHookEvent& OnBeforeHook() { return onBeforeHook_; }
  TCustomHookEvent& OnCustomHook() { return onCustomHook_; }
  TLogEvent& OnLog() { return onLog_; }
  TProgressEvent& OnProgress() { return onProgress_; }
  TTerminateEvent& OnTerminate() { return onTerminate_; }
  // A batch started with this set is fed as it runs: whenever a slot is
  // free and no task waits for one, the handler is called on the main
  // thread (never inside another event) to add the next tasks, which join
  // the batch. The batch ends, with the all-done event, once the handler
  // has said it has no more and every task has ended; Stop closes it too.
  // So a batch of any size holds only the tasks it runs.
  TNeedTaskEvent& OnNeedTask() { return onNeedTask_; }

  // ---- Operations --------------------------------------------------------
  bool LoadAVLib(const std::string& folder, bool versioned) {
    return LoadLibraries(folder, versioned);
  }
  // The task index, or -1 with LastError. A record whose FileName is empty
  // receives fileName.
  int AddInput(const std::string& fileName, TInputOptions* options = nullptr) {
    return AddInputTask(fileName, options);
  }
  // Raises EListError for an invalid index; otherwise false with LastError
  // on failure, the task staying in the list.
  bool AddOutput(int index, const std::string& fileName, TOutputOptions* options = nullptr) {
    return AddTaskOutput(index, fileName, options);
  }
  // The same for an output plan, which names its file; the record form
  // becomes such a plan.
  bool AddOutput(int index, const TPlannedOutput& plan) { return AddTaskOutputPlan(index, plan); }
  // Above 0: that many tasks at once, each on its own worker thread. 0 or
  // less: one at a time, inline on the main thread, each launched 100 ms
  // after it is due through the main-thread queue. During a batch it adds
  // the tasks that never ran to that batch; while a batch is being stopped
  // it does nothing. A worker is made by a thread that can give it
  // ThreadPriority: a launch that falls to a thread of lower priority is
  // handed to the main thread.
  void Start(int startCount) { StartBatch(startCount); }
  // Ends every task that has not ended, in a batch or not; the all-done
  // event follows the last task's report.
  void Stop() { StopBatch(false); }
  // Stop for an owner that throws the outputs away: the running tasks end
  // at their next picture without draining their codecs or finishing their
  // files, so the batch ends within moments whatever the encoders.
  void Abandon() { StopBatch(true); }
  // Holds every running task at its next safe point and launches nothing
  // until Resume; a stopping batch is not paused.
  void Pause() { PauseBatch(); }
  void Resume() { ResumeBatch(); }
  // Take the tasks out of the list at once; each job is freed once no
  // thread and no event uses it any more (a running one is asked to stop).
  void Clear() { ClearTasks(); }
  void Delete(int index) { DeleteTask(index); }
  int TaskCount() { return CountTasks(); }
  TFFmpeg& Tasks(int index) { return TaskAt(index); }
  // The format context of the task's first input.
  AVFormatContext* InputFormatContext(int index) { return TaskAt(index).Files.InputFiles[0].get(); }
};

// The relays of the jobs' events and the libraries' log relay.
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "ComponentRegistry.h"
#include "QvAVConverter.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LibraryErrors.h"
#include "binding/LogLevels.h"

namespace {
thread_local int EventDepth = 0;
thread_local int LibraryLogDepth = 0;

TLogList& LogList() {
  static TLogList list;
  return list;
}

// The log list's own lock: a leaf, held only while the list is used.
std::mutex& LogListLock() {
  static std::mutex lock;
  return lock;
}

// How many parent links a log context's class may name before the search
// for its job gives up.
constexpr int MaxLogParents = 4;

const AVClass* ClassOf(void* context) {
  return context ? *static_cast<const AVClass* const*>(context) : nullptr;
}

// The job a logging object belongs to: a codec context names it in its
// opaque field (its codec threads log through copies of it), other objects
// through their parent log context.
const void* JobOfLogContext(void* context) {
  for (int depth = 0; context && depth <= MaxLogParents; ++depth) {
    const AVClass* classRecord = ClassOf(context);
    if (!classRecord) return nullptr;
    if (classRecord->class_name && std::strcmp(classRecord->class_name, "AVCodecContext") == 0)
      return static_cast<AVCodecContext*>(context)->opaque;
    if (classRecord->parent_log_context_offset <= 0) return nullptr;
    context = *reinterpret_cast<void**>(static_cast<char*>(context) +
                                        classRecord->parent_log_context_offset);
  }
  return nullptr;
}

class TLibraryLogScope {
 public:
  TLibraryLogScope() { ++LibraryLogDepth; }
  ~TLibraryLogScope() { --LibraryLogDepth; }
  TLibraryLogScope(const TLibraryLogScope&) = delete;
  TLibraryLogScope& operator=(const TLibraryLogScope&) = delete;
};

// The libraries call this for every message, on the thread that logs. It
// must not let an exception pass back through their code.
void LibraryLogCallback(void* context, int level, const char* format, va_list arguments) noexcept {
  // Error lines are kept for the failure messages whatever the log level.
  va_list copy;
  va_copy(copy, arguments);
  NoteLibraryMessage(level, format, copy);
  va_end(copy);
  const int engineLevel = EngineLogLevel(level);
  if (LogFilterLevel < engineLevel) return;
  try {
    TLibraryLogScope scope;
    auto components = ComponentList().LockList();
    const AVClass* classRecord = ClassOf(context);
    const char* objectName =
        classRecord && classRecord->item_name ? classRecord->item_name(context) : nullptr;
    const TThreadId threadId = CurrentThreadId();
    std::vector<std::string> lines;
    {
      std::lock_guard lock(LogListLock());
      TLogList::TLogItem& item = LogList().FindOrAdd(threadId);
      lines = AssembleLogLines(item.Pending, objectName, classRecord, format, arguments);
    }
    if (lines.empty()) return;
    const void* job = JobOfLogContext(context);
    for (const std::string& line : lines)
      for (TCustomFFmpegVCL* component : *components)
        component->DeliverLog(threadId, job, engineLevel, line);
  } catch (...) {
    // A handler's failure ends with the line it was given.
  }
}
}  // namespace

TThreadList<TCustomFFmpegVCL*>& ComponentList() {
  static TThreadList<TCustomFFmpegVCL*> list;
  return list;
}

void ClearLogList() {
  std::lock_guard lock(LogListLock());
  LogList().Clear();
}

void InstallLibraryLogCallback() {
  AVUtilApi.av_log_set_callback(LibraryLogCallback);
}

bool InsideEvent() {
  return EventDepth > 0;
}

bool InsideLibraryLog() {
  return LibraryLogDepth > 0;
}

TEventScope::TEventScope() {
  ++EventDepth;
}

TEventScope::~TEventScope() {
  --EventDepth;
}

TLogLevel LogLevelOfEngineLevel(int level) {
  if (level <= LevelNumber(TEngineLogLevel::Quiet)) return llQuiet;
  switch (static_cast<TEngineLogLevel>(level)) {
    case TEngineLogLevel::Error:
      return llError;
    case TEngineLogLevel::Info:
      return llInfo;
    case TEngineLogLevel::Debug:
      return llDebug;
    default:
      return llAll;
  }
}

int EngineLevelOfLogLevel(TLogLevel level) {
  if (level <= llQuiet) return LevelNumber(TEngineLogLevel::Quiet);
  switch (level) {
    case llError:
      return LevelNumber(TEngineLogLevel::Error);
    case llInfo:
      return LevelNumber(TEngineLogLevel::Info);
    case llDebug:
      return LevelNumber(TEngineLogLevel::Debug);
    default:
      return LevelNumber(TEngineLogLevel::All);
  }
}

void TCustomFFmpegVCL::DeliverLog(TThreadId threadId, const void* job, int level,
                                  const std::string& line) {
  if (!onLog_) return;
  // The event lock first: the index cannot change before the handler has it.
  TCriticalSectionGuard events(eventLock_);
  int index = -1;
  {
    TCriticalSectionGuard guard(stateLock_);
    const TFFmpeg* task = taskList_.FindByThreadId(threadId);
    if (!task && job) {
      const int owner =
          taskList_.IndexOf(static_cast<const TFFmpeg*>(static_cast<const TCustomFFmpeg*>(job)));
      if (owner >= 0) task = &taskList_.Get(owner);
    }
    if (task) index = task->Index;
  }
  RaiseLog(index, level, line);
}

void TCustomFFmpegVCL::RaiseLog(int index, int level, const std::string& message) {
  if (!onLog_) return;
  {
    TCriticalSectionGuard events(eventLock_);
    TEventScope scope;
    onLog_(index, LogLevelOfEngineLevel(level), message);
  }
  LaunchDueAfterEvent();
}

void TCustomFFmpegVCL::DoBeforeHook(TCustomFFmpeg* sender, int64_t pts, THookAction& hookAction) {
  if (!onBeforeHook_) return;
  {
    TEventScope scope;
    onBeforeHook_(IndexOfSender(sender), pts, hookAction);
  }
  LaunchDueAfterEvent();
}

void TCustomFFmpegVCL::DoCustomHook(TCustomFFmpeg* sender, TBitmap24* bitmap, int frameNumber,
                                    int64_t pts, bool& update, bool& stopHook) {
  if (!onCustomHook_) return;
  {
    TEventScope scope;
    onCustomHook_(IndexOfSender(sender), bitmap, frameNumber, pts, update, stopHook);
  }
  LaunchDueAfterEvent();
}

void TCustomFFmpegVCL::DoLog(TCustomFFmpeg* sender, int level, const std::string& message) {
  if (!onLog_) return;
  {
    // The index under the event lock: a Delete renumbers the tasks under it.
    TCriticalSectionGuard events(eventLock_);
    TEventScope scope;
    onLog_(IndexOfSender(sender), LogLevelOfEngineLevel(level), message);
  }
  LaunchDueAfterEvent();
}

void TCustomFFmpegVCL::DoProgress(TCustomFFmpeg* sender, int frameNumber, int fps,
                                  int currentDuration, float quality, float bitRate,
                                  int64_t currentSize, int totalOutputDuration) {
  if (!onProgress_) return;
  {
    TCriticalSectionGuard events(eventLock_);
    TEventScope scope;
    onProgress_(IndexOfSender(sender), frameNumber, fps, currentDuration, quality, bitRate,
                currentSize, totalOutputDuration);
  }
  LaunchDueAfterEvent();
}

void TCustomFFmpegVCL::HoldWhilePaused(TFFmpeg& job) {
  // Pause marks the task and asks its worker to hold under the state lock;
  // a worker that passed its last safe point just before finds the mark
  // here and holds now, so a paused batch sees no task end.
  // One that ended while its launcher still decides waits for the decision.
  for (;;) {
    TThread::PausePoint();
    bool launching = false;
    {
      TCriticalSectionGuard guard(stateLock_);
      if (job.ThreadId() != CurrentThreadId() || !job.WorkerRunning()) return;
      launching = job.State == TFFmpeg::TTaskState::Launching && batch_ == TBatchState::Paused;
      if (job.State != TFFmpeg::TTaskState::Paused && !launching) return;
    }
    if (launching) Sleep(1);
  }
}

void TCustomFFmpegVCL::DoTerminate(TCustomFFmpeg* sender) {
  auto& job = static_cast<TFFmpeg&>(*sender);
  HoldWhilePaused(job);
  std::exception_ptr handlerError;
  {
    TCriticalSectionGuard events(eventLock_);
    bool listed = false;
    int index = -1;
    {
      TCriticalSectionGuard guard(stateLock_);
      if (job.State == TFFmpeg::TTaskState::Ended) return;
      index = job.Index;
      listed = index >= 0;
      ++job.Users;
    }
    // A cleared or deleted task reports nothing any more.
    if (listed && onTerminate_) {
      TEventScope scope;
      try {
        onTerminate_(index, job.Finished, job.HasError, job.ErrorMessage);
      } catch (...) {
        handlerError = std::current_exception();
      }
    }
    bool batchDone = false;
    {
      TCriticalSectionGuard guard(stateLock_);
      --job.Users;
      job.State = TFFmpeg::TTaskState::Ended;
      batchDone = CompleteBatchIfDone();
    }
    // From here on the job may be freed by another thread once its worker
    // has ended: touch it no more.
    if (batchDone) RaiseAllDone(handlerError);
  }
  LaunchFreeSlots();
  if (handlerError) std::rethrow_exception(handlerError);
}

void TCustomFFmpegVCL::RaiseAllDoneOutsideEvents() {
  {
    TCriticalSectionGuard events(eventLock_);
    std::exception_ptr handlerError;
    RaiseAllDone(handlerError);  // no caller to pass a handler's failure to
  }
  LaunchDueAfterEvent();  // a Start from the all-done handler
}

void TCustomFFmpegVCL::RaiseAllDone(std::exception_ptr& handlerError) {
  if (onTerminate_) {
    TEventScope scope;
    try {
      onTerminate_(-1, true, false, std::string());
    } catch (...) {
      if (!handlerError) handlerError = std::current_exception();
    }
  }
  ClearLogList();
}

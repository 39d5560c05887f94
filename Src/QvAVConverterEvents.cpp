// The relays of the jobs' events and the libraries' log relay.
#include <cstdarg>

#include "ComponentRegistry.h"
#include "QvAVConverter.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LibraryErrors.h"
#include "binding/LogLevels.h"

namespace {
// Per-thread depth of nested event scopes; thread_local so that a handler running on one thread
// does not mark other threads as inside an event.
thread_local int EventDepth = 0;

// The libraries call this for every message, on the thread that logs. It
// must not let an exception pass back through their code.
void LibraryLogCallback(void* context, int level, const char* format, va_list arguments) noexcept {
  // Error lines are kept for the failure messages whatever the log level.
  va_list copy;
  // The arguments are read twice, by NoteLibraryMessage and by AssembleLogLines, and a va_list can
  // be consumed only once, so the first reader gets a copy.
  va_copy(copy, arguments);
  NoteLibraryMessage(level, format, copy);
  va_end(copy);
  const int engineLevel = EngineLogLevel(level);
  // Messages above the filter level stop here, before any lock is taken.
  if (LogFilterLevel < engineLevel) return;
  try {
    // Held for the whole delivery, so that no component leaves the list while it receives a line.
    auto components = ComponentList().LockList();
    // A logging object's first member points to its AVClass, which names the object for the line
    // prefix.
    const AVClass* classRecord = context ? *static_cast<const AVClass* const*>(context) : nullptr;
    const char* objectName =
        classRecord && classRecord->item_name ? classRecord->item_name(context) : nullptr;
    const TThreadId threadId = CurrentThreadId();
    // Each thread keeps its own pending partial line, so text from different threads is not joined
    // into one line.
    TLogList::TLogItem& item = LogList().FindOrAdd(threadId);
    const std::vector<std::string> lines =
        AssembleLogLines(item.Pending, objectName, classRecord, format, arguments);
    for (const std::string& line : lines)
      for (TCustomFFmpegVCL* component : *components)
        component->DeliverLog(threadId, engineLevel, line);
  } catch (...) {
    // A handler's failure ends with the line it was given.
  }
}
}  // namespace

TThreadList<TCustomFFmpegVCL*>& ComponentList() {
  static TThreadList<TCustomFFmpegVCL*> list;
  return list;
}

TLogList& LogList() {
  static TLogList list;
  return list;
}

void ClearLogList() {
  // The component list lock keeps a log delivery, which holds it, from assembling pending text
  // while the list is cleared.
  auto components = ComponentList().LockList();
  LogList().Clear();
}

void InstallLibraryLogCallback() {
  AVUtilApi.av_log_set_callback(LibraryLogCallback);
}

bool InsideEvent() {
  return EventDepth > 0;
}

TEventScope::TEventScope() {
  ++EventDepth;
}

TEventScope::~TEventScope() {
  --EventDepth;
}

TLogLevel LogLevelOfEngineLevel(int level) {
  if (level < 0) return llQuiet;
  if (level >= 3) return llAll;
  // Example: engine level 0 gives llError, 1 gives llInfo and 2 gives llDebug.
  return static_cast<TLogLevel>(level + 1);
}

void TCustomFFmpegVCL::DeliverLog(TThreadId threadId, int level, const std::string& line) {
  if (!onLog_) return;
  TCriticalSectionGuard guard(lock_);
  // A thread no task runs gives a null sender, which IndexOfSender turns into index -1.
  DoLog(taskList_.FindByThreadId(threadId), level, line);
}

void TCustomFFmpegVCL::DoBeforeHook(TCustomFFmpeg* sender, int64_t pts, THookAction& hookAction) {
  if (!onBeforeHook_) return;
  // While the handler runs, the thread counts as inside an event, so FreeRetiredJobs defers
  // freeing.
  TEventScope scope;
  onBeforeHook_(IndexOfSender(sender), pts, hookAction);
}

void TCustomFFmpegVCL::DoCustomHook(TCustomFFmpeg* sender, TBitmap24* bitmap, int frameNumber,
                                    int64_t pts, bool& update, bool& stopHook) {
  if (!onCustomHook_) return;
  TEventScope scope;
  onCustomHook_(IndexOfSender(sender), bitmap, frameNumber, pts, update, stopHook);
}

void TCustomFFmpegVCL::DoLog(TCustomFFmpeg* sender, int level, const std::string& message) {
  if (!onLog_) return;
  TCriticalSectionGuard guard(lock_);
  TEventScope scope;
  onLog_(IndexOfSender(sender), LogLevelOfEngineLevel(level), message);
}

void TCustomFFmpegVCL::DoProgress(TCustomFFmpeg* sender, int frameNumber, int fps,
                                  int currentDuration, float quality, float bitRate,
                                  int64_t currentSize, int totalOutputDuration) {
  if (!onProgress_) return;
  TCriticalSectionGuard guard(lock_);
  TEventScope scope;
  onProgress_(IndexOfSender(sender), frameNumber, fps, currentDuration, quality, bitRate,
              currentSize, totalOutputDuration);
}

void TCustomFFmpegVCL::DoTerminate(TCustomFFmpeg* sender) {
  auto& job = static_cast<TFFmpeg&>(*sender);
  std::exception_ptr handlerError;
  bool batchDone = false;
  {
    TCriticalSectionGuard guard(lock_);
    // A cleared or deleted task reports nothing any more.
    if (taskList_.IndexOf(&job) < 0) return;
    // The job has released its input by now; the probe must not describe it.
    job.Probe.Close();
    ++job.EventsInDelivery;
    if (onTerminate_) {
      TEventScope scope;
      // The handler's exception is held so that CountTermination and the decrement still run; it
      // is rethrown only after the lock is released and free slots are launched.
      try {
        onTerminate_(job.Index, job.Finished, job.HasError, job.ErrorMessage);
      } catch (...) {
        handlerError = std::current_exception();
      }
    }
    batchDone = CountTermination(job, handlerError);
    --job.EventsInDelivery;
  }
  // Pending partial lines are dropped once the batch is done, outside the component's lock.
  if (batchDone) ClearLogList();
  LaunchFreeSlots();
  if (handlerError) std::rethrow_exception(handlerError);
}

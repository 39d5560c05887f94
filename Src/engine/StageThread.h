#pragma once
// A stage on a thread of its own: the stage before it hands frames over a
// short queue and goes on with its own work while this one works on them.
// The thread holds at the job's pauses (between frames) and ends when the
// stage before it has handed over everything, or at once when it is
// thrown away; a failure on the thread is raised on the handing thread, at
// its next hand-over or when it finishes, with the stage's own message.
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>

#include "BoundedQueue.h"
#include "FFmpegTranscode.h"
#include "binding/LibraryHandles.h"
#include "platform/Thread.h"

class TStageThread {
 public:
  // The stage's work on one frame of an output; no frame: the output's end.
  using TWork = std::function<void(const OutputStream& output, AVFrame* frame)>;

  // Starts the thread; raises Exception when the system cannot make one.
  TStageThread(TWork work, size_t capacity);
  // Throws away what waits, waits for the frame in work and joins.
  ~TStageThread();
  TStageThread(const TStageThread&) = delete;
  TStageThread& operator=(const TStageThread&) = delete;

  // A reference to the frame, worked on in turn; waits while the queue is
  // full. Raises the thread's failure.
  void HandOver(const OutputStream& output, const AVFrame* frame);
  // The output's end, worked on in turn.
  void HandOverEnd(const OutputStream& output);
  // Waits until everything handed over is done, holding at the caller's
  // pause points meanwhile; raises the thread's failure.
  void Finish();
  // Raises the thread's failure, if it failed.
  void RaiseFailure();
  TThreadId ThreadId() const;

 private:
  struct TItem {
    const OutputStream* Output = nullptr;
    TFramePtr Frame;  // none: the output's end
  };
  class TWorker;

  void Push(TItem item);
  void Work();  // on the thread
  void Join();

  TWork work_;
  TPauseGate pauses_;  // the job's
  TBoundedQueue<TItem> queue_;
  std::mutex failureMutex_;
  std::exception_ptr failure_;
  TThreadPtr<TWorker> thread_;
};

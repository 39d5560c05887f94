#include "StageThread.h"

#include "FFMpegException.h"
#include "binding/AVUtilHlpr.h"

class TStageThread::TWorker : public TThread {
 public:
  explicit TWorker(TStageThread& stage) : stage_(stage) {}

 private:
  void Execute() override { stage_.Work(); }
  TStageThread& stage_;
};

namespace {
// How often a caller waiting for the thread passes its own pause point.
constexpr unsigned WaitPollMs = 20;
}  // namespace

TStageThread::TStageThread(TWork work, size_t capacity)
    : work_(std::move(work)), pauses_(TPauseGate::OfCurrentThread()), queue_(capacity) {
  thread_ = NewThread<TWorker>(*this);
  // It does the job's work, at the job's priority.
  thread_->SetPriority(TThread::CurrentPriority());
  thread_->Start();
}

TStageThread::~TStageThread() {
  queue_.CloseAndClear();
  Join();
}

void TStageThread::HandOver(const OutputStream& output, const AVFrame* frame) {
  TFramePtr copy(AVUtilApi.av_frame_alloc());
  if (!copy || AVUtilApi.av_frame_ref(copy.get(), frame) < 0)
    throw FFMpegException("av_malloc fail");
  Push({&output, std::move(copy)});
}

void TStageThread::HandOverEnd(const OutputStream& output) {
  Push({&output, nullptr});
}

// While the queue is full the caller passes its own pause point, so a
// pause holds it here too.
void TStageThread::Push(TItem item) {
  for (;;) {
    switch (queue_.PushWithin(item, std::chrono::milliseconds(WaitPollMs))) {
      case TBoundedQueue<TItem>::TPush::Done:
        return;
      case TBoundedQueue<TItem>::TPush::Closed:
        RaiseFailure();
        return;
      case TBoundedQueue<TItem>::TPush::Full:
        TThread::PausePoint();
        break;
    }
  }
}

void TStageThread::Finish() {
  queue_.Close();
  Join();
  RaiseFailure();
}

// A pause of the job holds the caller here as well as the thread.
void TStageThread::Join() {
  if (!thread_) return;
  while (!thread_->WaitFor(WaitPollMs)) TThread::PausePoint();
  thread_.reset();
}

TThreadId TStageThread::ThreadId() const {
  return thread_ ? thread_->ThreadId() : 0;
}

void TStageThread::RaiseFailure() {
  std::lock_guard lock(failureMutex_);
  if (failure_) std::rethrow_exception(failure_);
}

void TStageThread::Work() {
  // The job's pauses hold this thread before each frame, and wherever the
  // stage's work passes a pause point (between the packets of a drain).
  TThread::FollowPauses(pauses_);
  try {
    while (std::optional<TItem> item = queue_.Pop()) {
      TThread::PausePoint();
      work_(*item->Output, item->Frame.get());
    }
  } catch (...) {
    {
      std::lock_guard lock(failureMutex_);
      failure_ = std::current_exception();
    }
    // The handing thread learns of it at its next hand-over.
    queue_.CloseAndClear();
  }
}

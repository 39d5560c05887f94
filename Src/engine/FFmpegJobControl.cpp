// Starting, running, pausing, stopping and ending a job, and its threads.
#include "FFMpegException.h"
#include "FFmpeg.h"
#include "Transcode.h"
#include "binding/AVCodecHlpr.h"
#include "platform/FloatingPoint.h"
#include "platform/Format.h"

namespace {
// Library code runs with every floating-point exception masked. Each
// worker masks its own on start; this guard covers the thread that starts
// the process, which runs inline jobs, from start-up to shut-down.
const TFloatingPointGuard FloatingPointGuard;

class TFFmpegThread : public TThread {
 public:
  explicit TFFmpegThread(TCustomFFmpeg* job) : job_(job) {}

 protected:
  void Execute() override {
    if (!job_) return;
    job_->WorkerThreadId = CurrentThreadId();
    job_->Run();  // may free the job from its terminate event: touch nothing after it
  }

 private:
  TCustomFFmpeg* job_;
};

class TDoTerminateThread : public TThread {
 public:
  explicit TDoTerminateThread(TCustomFFmpeg* job) : job_(job) {}

 protected:
  void Execute() override {
    if (job_) job_->TerminateJob();
  }

 private:
  TCustomFFmpeg* job_;
};

constexpr int DestructionWaitSteps = 10;
constexpr unsigned DestructionWaitStepMs = 100;
}  // namespace

TThread* TCustomFFmpeg::Start(bool threaded, TThreadPriority priority) {
  if (Running || Terminated || TerminatePending) return nullptr;
  try {
    if (Files.OutputFileCount == 0) {
      Cleanup();
      throw FFMpegException("Must supply at least one output file");
    }
    if (Files.InputFileCount == 0) {
      Cleanup();
      throw FFMpegException("Must supply at least one input file");
    }
  } catch (const Exception& error) {
    RecordFailure(error.what());
    TerminateJob();
    return nullptr;
  }
  Running = true;
  StopFlag = false;
  Finished = false;
  Terminated = false;
  if (!threaded) {
    WorkerThreadId = CurrentThreadId();
    Run();
    return nullptr;
  }
  WorkerThread = NewThread<TFFmpegThread>(this);
  WorkerThread->SetPriority(priority);
  return WorkerThread.get();
}

bool TCustomFFmpeg::LaunchWorker(bool paused) {
  if (!WorkerThread) return false;
  std::string failure;
  try {
    if (paused) WorkerThread->Suspend();
    WorkerThread->Start();
    return true;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // Never started: deleted without running, so nothing can start it later.
  WorkerThread.reset();
  RecordFailure(failure);
  try {
    Cleanup();
  } catch (const std::exception& error) {
    Log(TEngineLogLevel::Error, error.what());
  }
  TerminateJob();
  return false;
}

void TCustomFFmpeg::RecordFailure(const std::string& message) {
  try {
    Log(TEngineLogLevel::Quiet, message);
  } catch (...) {
    // The failure is kept below; the job still ends in order.
  }
  HasError = true;
  ErrorMessage = message;
}

// The transcode's records and stages live while it runs, and go whether it
// ends or fails.
void TCustomFFmpeg::Transcode() {
  TTranscode(*this).Run();
}

void TCustomFFmpeg::Run() {
  Finished = false;
  try {
    ReportWorkerPriority();
    // A job launched into a paused batch holds here, before any work.
    TThread::PausePoint();
    MarkCodecContexts();
    Transcode();
  } catch (const std::exception& error) {
    // Out of memory and the like end the job in order, as the job's own
    // failures do.
    RecordFailure(error.what());
  } catch (...) {
    RecordFailure("The job ended with an exception of unknown type");
  }
  FinishRun();
}

void TCustomFFmpeg::FinishRun() {
  try {
    Cleanup();
  } catch (const std::exception& error) {
    RecordFailure(error.what());
  } catch (...) {
    RecordFailure("The job ended with an exception of unknown type");
  }
  // A job paused after its last step reports its end only once resumed.
  TThread::PausePoint();
  TerminateJob();
}

void TCustomFFmpeg::ReportWorkerPriority() {
  if (!WorkerThread || WorkerThread->ThreadId() != CurrentThreadId()) return;
  const std::string failure = WorkerThread->PriorityFailure();
  if (!failure.empty())
    Log(TEngineLogLevel::Error, Format("Cannot set the worker thread's priority: %s", {failure}));
}

void TCustomFFmpeg::MarkCodecContexts() {
  for (auto& streams : FileStreams.Inputs)
    for (auto& stream : streams)
      if (stream.Decoder) stream.Decoder->opaque = this;
  for (auto& file : FileStreams.Outputs)
    for (auto& stream : file.Streams)
      if (stream.Encoder) stream.Encoder->opaque = this;
}

int TCustomFFmpeg::OpenCodecCount() const {
  int count = 0;
  for (const auto& streams : FileStreams.Inputs)
    for (const auto& stream : streams)
      count += stream.Decoder && AVCodecApi.avcodec_is_open(stream.Decoder.get());
  for (const auto& file : FileStreams.Outputs)
    for (const auto& stream : file.Streams)
      count += stream.Encoder && AVCodecApi.avcodec_is_open(stream.Encoder.get());
  return count;
}

void TCustomFFmpeg::TerminateJob() {
  Running = false;
  Terminated = true;
  if (TerminateRaised.exchange(true)) return;
  if (OnJobTerminate) OnJobTerminate(this);
}

void TCustomFFmpeg::Stop() {
  if (Running) {
    RequestStop();
  } else if (!Terminated && !TerminatePending.exchange(true)) {
    TerminateThread = NewThread<TDoTerminateThread>(this);
    TerminateThread->SetPriority(tpIdle);
    try {
      TerminateThread->Resume();
    } catch (const std::exception&) {
      // No thread to spare: the job ends on the calling thread instead.
      TerminateThread.reset();
      TerminateJob();
    }
  }
}

void TCustomFFmpeg::Abandon() {
  OutputsAbandoned = true;
  Stop();
}

bool TCustomFFmpeg::WorkerRunning() const {
  return WorkerThread && WorkerThread->Started() && !WorkerThread->Finished();
}

void TCustomFFmpeg::Pause() {
  if (WorkerRunning() && !WorkerThread->Suspended()) WorkerThread->Suspend();
}

void TCustomFFmpeg::Resume() {
  if (WorkerRunning() && WorkerThread->Suspended()) WorkerThread->Resume();
}

void TCustomFFmpeg::RequestStop() {
  StopFlag = true;
  if (WorkerRunning() && WorkerThread->Suspended()) WorkerThread->Resume();
}

void TCustomFFmpeg::StopAndWaitForWorker() {
  RequestStop();
  for (int step = 0; step < DestructionWaitSteps && WorkerRunning(); ++step)
    WorkerThread->WaitFor(DestructionWaitStepMs);
  WorkerThread.reset();  // joins a worker that is still busy
  TerminateThread.reset();
}

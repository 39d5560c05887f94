#include "Stage.h"

#include "FFMpegException.h"

TStage::TStage(TCustomFFmpeg& job, TTranscode& transcode)
    : Job(job),
      Transcode(transcode),
      Files(job.Files),
      Video(job.Video),
      Audio(job.Audio),
      Timing(job.Timing),
      Diagnostics(job.Diagnostics),
      Stats(job.Stats),
      FileStreams(job.FileStreams) {}

void TStage::Log(TEngineLogLevel level, const std::string& message) const {
  Job.Log(level, message);
}

bool TStage::VerbosityReaches(TEngineLogLevel level) const {
  return Job.VerbosityReaches(level);
}

void TStage::ThrowOnLibraryError(int code, std::string_view message) const {
  Job.ThrowOnLibraryError(code, message);
}

void TStage::LogLibraryFailure(const std::string& message, TEngineLogLevel level) const {
  Job.LogLibraryFailure(message, level);
}

void TStage::FailTranscode(const std::string& message) {
  throw FFMpegException(message);
}

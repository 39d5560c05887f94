/*
 * Binds each of the job's option groups once as a reference, so a part reads and changes the job's
 * own state, and passes logging through to the job.
 */
#include "JobPart.h"

// Every member aliases the job, which must outlive the part.
TJobPart::TJobPart(TCustomFFmpeg& job)
    : Job(job),
      Files(job.Files),
      Maps(job.Maps),
      Formats(job.Formats),
      Video(job.Video),
      Audio(job.Audio),
      Subtitle(job.Subtitle),
      Input(job.Input),
      Timing(job.Timing),
      Mux(job.Mux),
      Stats(job.Stats),
      Diagnostics(job.Diagnostics),
      Runtime(job.Runtime),
      Generic(job.Generic),
      Bsf(job.Bsf),
      Hooks(job.Hooks),
      FileStreams(job.FileStreams),
      LastError(job.LastError) {}

void TJobPart::Log(TEngineLogLevel level, const std::string& message) const {
  Job.Log(level, message);
}

bool TJobPart::VerbosityReaches(TEngineLogLevel level) const {
  return Job.VerbosityReaches(level);
}

void TJobPart::LogLibraryFailure(const std::string& message, TEngineLogLevel level) const {
  Job.LogLibraryFailure(message, level);
}

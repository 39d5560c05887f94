#pragma once
// The base of the stages of a running transcode. A stage reads the job's
// settings, counts into its statistics and reports through its log and its
// error policy; what it keeps of its own (per output, per input stream) is
// private to it.
#include <string>
#include <string_view>

#include "FFmpeg.h"

class TTranscode;

class TStage {
 public:
  TStage(const TStage&) = delete;
  TStage& operator=(const TStage&) = delete;

 protected:
  TStage(TCustomFFmpeg& job, TTranscode& transcode);
  ~TStage() = default;

  void Log(TEngineLogLevel level, const std::string& message) const;
  bool VerbosityReaches(TEngineLogLevel level) const;
  // The job's error policy: see TCustomFFmpeg.
  void ThrowOnLibraryError(int code, std::string_view message) const;
  void LogLibraryFailure(const std::string& message,
                         TEngineLogLevel level = TEngineLogLevel::Error) const;
  [[noreturn]] static void FailTranscode(const std::string& message);

  TCustomFFmpeg& Job;
  TTranscode& Transcode;
  // The job's settings and counts, by the names the job gives them.
  const TFileTables& Files;
  const TVideoOptions& Video;
  const TAudioOptions& Audio;
  const TTimingOptions& Timing;
  const TDiagnostics& Diagnostics;
  TStatistics& Stats;
  TFileStreams& FileStreams;
};

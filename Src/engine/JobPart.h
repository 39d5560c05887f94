#pragma once
// The base of the parts of a job that work on its options before a run:
// opening an input and creating an output with its streams. A part reads and
// writes the job's option groups by the names the job gives them, and
// reports through its log and its error policy; it lives for one call.
#include <string>
#include <string_view>

#include "FFmpeg.h"

class TJobPart {
 public:
  TJobPart(const TJobPart&) = delete;
  TJobPart& operator=(const TJobPart&) = delete;

 protected:
  explicit TJobPart(TCustomFFmpeg& job);
  ~TJobPart() = default;

  void Log(TEngineLogLevel level, const std::string& message) const;
  bool VerbosityReaches(TEngineLogLevel level) const;
  void LogLibraryFailure(const std::string& message,
                         TEngineLogLevel level = TEngineLogLevel::Error) const;

  TCustomFFmpeg& Job;
  TFileTables& Files;
  const TMapTables& Maps;
  TFormatChoice& Formats;
  TVideoOptions& Video;
  TAudioOptions& Audio;
  TSubtitleOptions& Subtitle;
  TInputSettings& Input;
  TTimingOptions& Timing;
  const TMuxOptions& Mux;
  TStatistics& Stats;
  const TDiagnostics& Diagnostics;
  TCodecRuntime& Runtime;
  TGenericOptions& Generic;
  TBitstreamFilters& Bsf;
  const THookSettings& Hooks;
  TFileStreams& FileStreams;
  std::string& LastError;
};

/*
 * Maps between the engine's log scale and the libraries' AV_LOG_* values, and holds the relay's
 * filter level, which is Info until the libraries' level is read.
 */
#include "LogLevels.h"

#include "AVUtilHlpr.h"

std::atomic<int> LogFilterLevel{LevelNumber(TEngineLogLevel::Info)};

int LibraryLogLevel(int engineLevel) {
  // Quiet and any lower number silence the libraries.
  if (engineLevel < LevelNumber(TEngineLogLevel::Error)) return AV_LOG_QUIET;
  switch (static_cast<TEngineLogLevel>(engineLevel)) {
    case TEngineLogLevel::Error:
      return AV_LOG_ERROR;
    case TEngineLogLevel::Info:
      return AV_LOG_INFO;
    case TEngineLogLevel::Debug:
      return AV_LOG_DEBUG;
    // All (3), and any higher number, map to trace.
    default:
      return AV_LOG_TRACE;
  }
}

int EngineLogLevel(int libraryLevel) {
  if (libraryLevel <= AV_LOG_QUIET) return LevelNumber(TEngineLogLevel::Quiet);
  // Example: AV_LOG_WARNING (24) maps to Error and AV_LOG_VERBOSE (40) to Info.
  if (libraryLevel <= AV_LOG_WARNING) return LevelNumber(TEngineLogLevel::Error);
  if (libraryLevel <= AV_LOG_VERBOSE) return LevelNumber(TEngineLogLevel::Info);
  if (libraryLevel <= AV_LOG_DEBUG) return LevelNumber(TEngineLogLevel::Debug);
  return LevelNumber(TEngineLogLevel::All);
}

void RefreshLogFilterLevel() {
  // Before libavutil is bound the entry is null, and the filter level stays as it was.
  if (AVUtilApi.av_log_get_level) LogFilterLevel = EngineLogLevel(AVUtilApi.av_log_get_level());
}

#pragma once
// The two log-level scales: the engine's levels (TEngineLogLevel, numbers -1
// to 3) and the libraries' AV_LOG_* values.
#include <atomic>

// The engine's log levels. The numbers are the engine's scale: what the
// "v" option takes, what the job's log event carries and what the relay
// compares; a higher verbosity lets more through.
enum class TEngineLogLevel : int {
  // As a verbosity, nothing; as a message's level, the failure that ends a
  // job, which arrives whatever the verbosity.
  Quiet = -1,
  Error = 0,  // errors and warnings
  Info = 1,
  Debug = 2,
  All = 3,  // everything, the libraries' trace output included
};

// The level's number on the engine's scale.
constexpr int LevelNumber(TEngineLogLevel level) {
  return static_cast<int>(level);
}

// The highest engine level the library log relay lets through. Set from the
// library level once the libraries are loaded, and whenever the log level
// changes.
extern std::atomic<int> LogFilterLevel;

// AV_LOG_QUIET for Quiet and below, AV_LOG_ERROR for Error (errors and
// warnings are both relayed at Error), AV_LOG_INFO for Info, AV_LOG_DEBUG for
// Debug, AV_LOG_TRACE above.
int LibraryLogLevel(int engineLevel);

// A library message level on the engine's scale: PANIC to WARNING Error,
// INFO and VERBOSE Info, DEBUG Debug, TRACE All; QUIET Quiet.
int EngineLogLevel(int libraryLevel);

// Reads the library's current level into LogFilterLevel.
void RefreshLogFilterLevel();

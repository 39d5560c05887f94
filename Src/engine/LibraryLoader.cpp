/*
 * Binds every library in a fixed order under one process-wide lock and keeps only the first
 * failure's text. Any failure unloads them all, so the libraries are either all bound or none.
 * Success also refreshes the log level filter and installs the error-noting log callback.
 */
#include "LibraryLoader.h"

#include <array>
#include <filesystem>
#include <mutex>

#include "binding/AVCodecHlpr.h"
#include "binding/AVFilterHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LibraryErrors.h"
#include "binding/LogLevels.h"
#include "binding/MyUtilHlpr.h"
#include "binding/SwResampleHlpr.h"
#include "binding/SwScaleHlpr.h"
#include "platform/Environment.h"

namespace {
struct TLoadState {
  std::mutex Lock;
  bool Loaded = false;
  std::string Error;
};

TLoadState& State() {
  // Function-local static, created on first use.
  static TLoadState state;
  return state;
}

struct TLoadStep {
  TLibBinding& (*Unit)();
  // Passed to BindLib; only the first three steps set it.
  bool Register;
};

// Binding order decides which failure is reported: the first one only.
const std::array<TLoadStep, 7> LoadOrder{{
    {AVCodecHlpr::Unit, true},
    {AVFilterHlpr::Unit, true},
    {AVFormatHlpr::Unit, true},
    {AVUtilHlpr::Unit, false},
    {SwScaleHlpr::Unit, false},
    {SwResampleHlpr::Unit, false},
    {MyUtilHlpr::Unit, false},
}};

// Unloads every unit, including those never bound, and marks the set as not loaded.
void UnloadAllLocked(TLoadState& state) {
  state.Loaded = false;
  for (const TLoadStep& step : LoadOrder) step.Unit().UnloadLib();
}
}  // namespace

bool LoadAllLibraries(const std::string& folder, bool versioned) {
  TLoadState& state = State();
  std::lock_guard guard(state.Lock);
  // A call after a success loads nothing again, even with another folder or versioning.
  if (state.Loaded) return true;
  state.Error.clear();
  bool ok = true;
  for (const TLoadStep& step : LoadOrder) {
    // BindLib writes state.Error, and the loop stops at the first failure, so later units never
    // overwrite it.
    ok = step.Unit().BindLib(state.Error, folder, versioned, step.Register);
    if (!ok) break;
  }
  state.Loaded = ok;
  if (ok) {
    RefreshLogFilterLevel();
    InstallErrorNotingLogCallback();
  } else {
    UnloadAllLocked(state);
  }
  return ok;
}

void UnloadAllLibraries() {
  TLoadState& state = State();
  std::lock_guard guard(state.Lock);
  UnloadAllLocked(state);
}

bool LibrariesLoaded() {
  TLoadState& state = State();
  std::lock_guard guard(state.Lock);
  return state.Loaded;
}

std::string LoadAllError() {
  TLoadState& state = State();
  std::lock_guard guard(state.Lock);
  return state.Error;
}

std::string LibraryFolderBesideExecutable() {
  return (std::filesystem::path(ExecutableFolder()) / "lib").string();
}

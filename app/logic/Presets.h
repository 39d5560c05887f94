#pragma once
// The user's own profiles: a JSON array in presets.json with the fields that
// "tavrelle-cli profiles --json" prints, so a printed profile, edited, is a
// preset. A broken file is reported with its place and contributes nothing;
// the built-in profiles keep working. Presets are shared like any settings
// file, so option lines that name files or load code, captions that would
// lead out of the output folder, files over 1 MiB and JSON nested deeper
// than 64 levels break the file.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Profiles.h"

// $XDG_CONFIG_HOME/tavrelle/presets.json, else ~/.config/tavrelle/presets.json.
std::string PresetFilePath();

struct TPresetFile {
  std::string Path;
  bool Found = false;  // the file exists
  std::vector<TOutputProfile> Presets;
  std::string Error;  // "FILE: place: reason"; when set, Presets is empty
};

// Whether an encoder of that name exists for video (true) or audio; an
// empty function accepts every name.
using TCodecCheck = std::function<bool(const std::string& name, bool video)>;

// A missing file is no error: no presets.
TPresetFile LoadPresetFile(const std::string& path, const TCodecCheck& knownCodec);
// The presets of a JSON text; the path only names the file in messages.
TPresetFile ParsePresets(const std::string& path, const std::string& text,
                         const TCodecCheck& knownCodec);

// The built-in profiles followed by the presets.
std::vector<TOutputProfile> ProfilesWithPresets(const TPresetFile& presets);

// The profile a number (1-based), a key or a profile name stands for, as
// an index into profiles; -1 when none does.
int FindProfile(const std::vector<TOutputProfile>& profiles, const std::string& text);

// A profile as "tavrelle-cli profiles --json" prints it, number included.
nlohmann::ordered_json ProfileToJson(const TOutputProfile& profile, int number);

// Whether the loaded libraries have an encoder of that name for video or
// audio (the engine's older names included). The libraries must be loaded.
bool InstalledEncoderExists(const std::string& name, bool video);

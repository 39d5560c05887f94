#pragma once
// The arguments of "tavrelle-cli convert", checked before anything starts.
#include <string>
#include <vector>

#include "Src/component/QvAVConverter.h"
#include "app/logic/Profiles.h"

struct TConvertSettings {
  std::string ProfileText;  // a number, a key or a profile name
  std::string OutputFolder;
  bool SameFolder = false;
  TConversionOverrides Overrides;
  int Jobs = 1;                      // the start count
  std::vector<std::string> Options;  // NAME=VALUE or NAME lines of the output records
  TLogLevel LogLevel = llQuiet;      // as the window: failures still arrive with each task's end
  bool Json = false;
  bool SkipExisting = false;
  int ShardIndex = 1;  // this run converts shard ShardIndex of ShardCount
  int ShardCount = 1;
  std::vector<std::string> Files;  // files and folders
};

// Fills settings from the arguments after "convert"; false with a message
// for the user on a usage error. The output folder is made when missing and
// must be writable.
bool ParseConvertArguments(const std::vector<std::string>& args, TConvertSettings& settings,
                           std::string& error);

// The profile the settings name among the given ones (built-in profiles,
// then presets); false with a message for the user when none matches.
bool ResolveProfile(const TConvertSettings& settings, const std::vector<TOutputProfile>& profiles,
                    TOutputProfile& profile, std::string& error);

extern const char* const ConvertUsage;

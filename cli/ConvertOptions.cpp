/*
 * Turns the words after the convert command into TConvertSettings and checks them before any work
 * starts. ReadArguments walks the arguments once. Bare switches set booleans, "--" ends option
 * parsing, and any other "--name" takes its value from "=value" or from the next argument and is
 * sent through the ValueFlags table; everything else is a source path. Each parser reports a bad
 * value by throwing TUsageError, which ParseConvertArguments catches and turns into false plus a
 * message. ResolveProfile later maps ProfileText onto a profile list.
 */
#include "ConvertOptions.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <type_traits>

#include "app/logic/Presets.h"
#include "platform/Convert.h"
#include "platform/Files.h"
#include "platform/Text.h"

// Lists the same flags that ReadArguments and ValueFlags accept.
const char* const ConvertUsage =
    "usage: tavrelle-cli convert --profile P [options] FILE|FOLDER...\n"
    "  --profile P            output profile: number, key or name (see: tavrelle-cli profiles)\n"
    "  --out DIR              output folder (default: ~/ZenthVideo); folders are mirrored below "
    "it\n"
    "  --same-folder          write each output beside its source\n"
    "  --skip-existing        skip a source whose output name exists already\n"
    "  --shard I/N            convert only sources I, I+N, I+2N, ... of the sorted list\n"
    "  --channels 1|2         audio channels\n"
    "  --sample-rate HZ       8000, 11025, 22050, 44100 or 48000\n"
    "  --aspect RATIO         4:3, 16:9, 37:20 or 47:20\n"
    "  --fps RATE             10, 15, 25 or 30\n"
    "  --video-bitrate KBPS   video bit rate in kbit/s\n"
    "  --audio-bitrate KBPS   audio bit rate in kbit/s\n"
    "  --size WxH             frame size\n"
    "  --audio-language LANG  the sound track in LANG (\"fre\", \"fr\") leads and is the default\n"
    "  --measure-quality      measure each video output against its source (SSIM, PSNR)\n"
    "  --loudness LUFS        normalise the sound to LUFS (-70 to -5; -16 or -23 are usual)\n"
    "  --jobs N               tasks converted at once (default 1; 0 runs them on the main thread)\n"
    "  --option NAME[=VALUE]  an engine option for every output (repeatable)\n"
    "  --log-level LEVEL      quiet, error, info, debug or all (default quiet)\n"
    "  --json                 one JSON object per line for every event\n";

namespace {
// Thrown for user mistakes by every parser here; only ParseConvertArguments catches it, so other
// exceptions pass through unchanged.
class TUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// StrToIntDef yields -1 for text it cannot read, so unreadable text, zero and negatives all fail
// alike: "25" gives 25, while "0" or "abc" throws with the flag named.
int PositiveInteger(const std::string& flag, const std::string& value) {
  const int number = StrToIntDef(value, -1);
  if (number <= 0) throw TUsageError(flag + " needs a positive whole number, not '" + value + "'");
  return number;
}

// Converts first, then accepts the value only if it equals a choice; otherwise the message lists
// the choices, e.g. "--channels takes one of 1, 2, not '3'".
template <class T>
T OneOf(const std::string& flag, const std::string& value, const std::vector<T>& choices,
        const std::function<T(const std::string&)>& convert) {
  T given = convert(value);
  if (std::find(choices.begin(), choices.end(), given) != choices.end()) return given;
  std::string list;
  for (const T& choice : choices) {
    if (!list.empty()) list += ", ";
    // if constexpr keeps std::to_string out of the std::string instantiation, where it would not
    // compile.
    if constexpr (std::is_same_v<T, std::string>)
      list += choice;
    else
      list += std::to_string(choice);
  }
  throw TUsageError(flag + " takes one of " + list + ", not '" + value + "'");
}

// Splits at the first lower-case 'x': "640x480" gives width 640 and height 480, "640X480" throws
// for lack of an 'x', and "640x" fails on the empty height.
void ParseFrameSize(const std::string& value, TConversionOverrides& overrides) {
  const size_t x = value.find('x');
  if (x == std::string::npos) throw TUsageError("--size needs WIDTHxHEIGHT, not '" + value + "'");
  overrides.FrameWidth = PositiveInteger("--size", value.substr(0, x));
  overrides.FrameHeight = PositiveInteger("--size", value.substr(x + 1));
}

// "I/N": this run's shard I of N, 1 <= I <= N.
void ParseShard(const std::string& value, TConvertSettings& settings) {
  // Both parts read as -1 when the slash is missing or a part is not a number, so "2", "0/4" and
  // "3/2" all fail the check below; "2/3" stores index 2 and count 3.
  const size_t slash = value.find('/');
  const int index = slash == std::string::npos ? -1 : StrToIntDef(value.substr(0, slash), -1);
  const int count = slash == std::string::npos ? -1 : StrToIntDef(value.substr(slash + 1), -1);
  if (index < 1 || count < 1 || index > count)
    throw TUsageError("--shard needs I/N with 1 <= I <= N, not '" + value + "'");
  settings.ShardIndex = index;
  settings.ShardCount = count;
}

TLogLevel ParseLogLevel(const std::string& value) {
  static const std::map<std::string, TLogLevel> levels = {
      {"quiet", llQuiet}, {"error", llError}, {"info", llInfo}, {"debug", llDebug}, {"all", llAll}};
  const auto found = levels.find(value);
  if (found == levels.end())
    throw TUsageError("--log-level takes quiet, error, info, debug or all, not '" + value + "'");
  return found->second;
}

using TValueFlag = std::function<void(TConvertSettings&, const std::string&)>;

// Built once on first use and only read afterwards; each handler parses one flag's value into
// settings. Repeating a flag overwrites the earlier value, except --option, which appends.
const std::map<std::string, TValueFlag>& ValueFlags() {
  static const std::map<std::string, TValueFlag> flags = {
      {"--profile",
       [](TConvertSettings& s, const std::string& v) {
         // Refuses "--profile=" so an empty ProfileText means the flag was absent, which
         // ParseConvertArguments reports on its own.
         if (v.empty()) throw TUsageError("--profile needs a number, a key or a name");
         s.ProfileText = v;
       }},
      {"--shard", [](TConvertSettings& s, const std::string& v) { ParseShard(v, s); }},
      {"--out", [](TConvertSettings& s, const std::string& v) { s.OutputFolder = v; }},
      {"--channels",
       [](TConvertSettings& s, const std::string& v) {
         s.Overrides.AudioChannels =
             OneOf<int>("--channels", v, {1, 2}, [](auto& t) { return StrToIntDef(t, -1); });
       }},
      {"--sample-rate",
       [](TConvertSettings& s, const std::string& v) {
         s.Overrides.AudioSampleRate = OneOf<int>("--sample-rate", v, SampleRateChoices(),
                                                  [](auto& t) { return StrToIntDef(t, -1); });
       }},
      {"--aspect",
       [](TConvertSettings& s, const std::string& v) {
         s.Overrides.VideoAspect =
             OneOf<std::string>("--aspect", v, AspectRatioChoices(), [](auto& t) { return t; });
       }},
      {"--fps",
       [](TConvertSettings& s, const std::string& v) {
         s.Overrides.FrameRate =
             OneOf<std::string>("--fps", v, FrameRateChoices(), [](auto& t) { return t; });
       }},
      {"--video-bitrate",
       [](TConvertSettings& s, const std::string& v) {
         s.Overrides.VideoBitrateKbps = PositiveInteger("--video-bitrate", v);
       }},
      {"--audio-bitrate",
       [](TConvertSettings& s, const std::string& v) {
         s.Overrides.AudioBitrateKbps = PositiveInteger("--audio-bitrate", v);
       }},
      {"--size", [](TConvertSettings& s, const std::string& v) { ParseFrameSize(v, s.Overrides); }},
      {"--audio-language",
       [](TConvertSettings& s, const std::string& v) {
         // The unsigned char parameter keeps std::isalpha defined for bytes above 127.
         if (v.size() < 2 || v.size() > 3 ||
             !std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isalpha(c); }))
           throw TUsageError("--audio-language needs a language code of 2 or 3 letters, not '" + v +
                             "'");
         s.Overrides.AudioLanguage = v;
       }},
      {"--loudness",
       [](TConvertSettings& s, const std::string& v) {
         double lufs = 0;
         // ParseLoudnessTarget decides both number format and range; lufs is stored only when it
         // returns true.
         if (!ParseLoudnessTarget(v, lufs))
           throw TUsageError("--loudness needs a number within -70 to -5 (LUFS), not '" + v + "'");
         s.Overrides.Loudness = lufs;
       }},
      {"--jobs",
       [](TConvertSettings& s, const std::string& v) {
         // Unlike the bit rates, 0 is accepted here; the usage text gives it the meaning of
         // running tasks on the main thread.
         s.Jobs = StrToIntDef(v, -1);
         if (s.Jobs < 0)
           throw TUsageError("--jobs needs a whole number of 0 or more, not '" + v + "'");
       }},
      {"--option",
       [](TConvertSettings& s, const std::string& v) {
         // A leading '=' would leave NAME empty; "x=" with an empty value is still accepted.
         if (v.empty() || v.front() == '=')
           throw TUsageError("--option needs NAME or NAME=VALUE, not '" + v + "'");
         s.Options.push_back(v);
       }},
      {"--log-level",
       [](TConvertSettings& s, const std::string& v) { s.LogLevel = ParseLogLevel(v); }},
  };
  return flags;
}

// Switches without a value are matched exactly, so "--json=1" goes to the value branch, splits to
// "--json", and is rejected as an unknown option.
void ReadArguments(const std::vector<std::string>& args, TConvertSettings& settings) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    if (flag == "--same-folder") {
      settings.SameFolder = true;
    } else if (flag == "--json") {
      settings.Json = true;
    } else if (flag == "--skip-existing") {
      settings.SkipExisting = true;
    } else if (flag == "--measure-quality") {
      settings.Overrides.MeasureQuality = true;
    } else if (flag == "--") {
      settings.Files.insert(settings.Files.end(), args.begin() + static_cast<std::ptrdiff_t>(i + 1),
                            args.end());
      return;
    } else if (StartsWith(flag, "--")) {
      std::string value;
      const size_t equals = flag.find('=');
      // "--out=dir" carries its own value; otherwise the next argument is taken whole, even if it
      // looks like a flag, and i moves past it.
      if (equals != std::string::npos) {
        value = flag.substr(equals + 1);
        flag.erase(equals);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        throw TUsageError(flag + " needs a value");
      }
      const auto handler = ValueFlags().find(flag);
      if (handler == ValueFlags().end()) throw TUsageError("unknown option '" + flag + "'");
      handler->second(settings, value);
    } else {
      // Any argument not starting with "--", including "-x", is a file or folder to convert.
      settings.Files.push_back(flag);
    }
  }
}

// Makes the folder with its parents and checks that files can be made there.
void PrepareOutputFolder(const std::string& folder) {
  // The error_code overload keeps create_directories from throwing; whether the folder is usable
  // is decided only by CanCreateFilesIn.
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (!CanCreateFilesIn(folder))
    throw TUsageError("cannot write into the output folder '" + folder + "'");
}
}  // namespace

// Checks run in this order, so the first problem found is the one reported, and settings may be
// partly filled when false is returned. A folder is prepared only without --same-folder, and the
// default folder must be writable too.
bool ParseConvertArguments(const std::vector<std::string>& args, TConvertSettings& settings,
                           std::string& error) {
  try {
    ReadArguments(args, settings);
    if (settings.ProfileText.empty())
      throw TUsageError("choose an output profile with --profile N, KEY or NAME");
    if (settings.Files.empty()) throw TUsageError("no files to convert");
    if (settings.SameFolder && !settings.OutputFolder.empty())
      throw TUsageError("--out and --same-folder exclude each other");
    if (!settings.SameFolder) {
      if (settings.OutputFolder.empty()) settings.OutputFolder = DefaultOutputFolder();
      PrepareOutputFolder(settings.OutputFolder);
    }
    return true;
  } catch (const TUsageError& usage) {
    error = usage.what();
    return false;
  }
}

bool ResolveProfile(const TConvertSettings& settings, const std::vector<TOutputProfile>& profiles,
                    TOutputProfile& profile, std::string& error) {
  // A negative result means no profile matched; the message gives the numeric range, e.g. "1 to
  // 12" for twelve profiles.
  const int found = FindProfile(profiles, settings.ProfileText);
  if (found < 0) {
    error = "unknown profile '" + settings.ProfileText + "' (1 to " +
            std::to_string(profiles.size()) + ", a key or a name; see: tavrelle-cli profiles)";
    return false;
  }
  profile = profiles[found];
  return true;
}

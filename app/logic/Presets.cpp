/*
 * Reads the user's presets file, a JSON array of profile objects that are checked one by one and
 * appended after the built-in profiles. LoadPresetFile reads at most one byte past the size limit
 * and hands the text to ParsePresets, which parses under a nesting guard; ReadPreset then maps
 * each object's fields through the TextFields and NumberFields tables and checks caption, dynamic
 * range, options and codecs. The first faulty entry fails the whole file: the error names the
 * entry and no presets are kept. FindProfile and ProfileToJson work on the joined list of
 * built-ins and presets.
 */
#include "Presets.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <stdexcept>

#include "Src/engine/FileNamingOptions.h"
#include "Src/engine/LoudnessMeasure.h"
#include "Src/engine/PictureColours.h"
#include "binding/AVCodecHlpr.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Text.h"

using nlohmann::json;

namespace {
// A presets file is a small settings file; anything larger or deeper is
// refused before it can cost memory or time.
constexpr size_t BytesPerMiB = size_t{1024} * 1024;
// The same limit serves both ParsePresets, for text handed in directly, and LoadPresetFile, which
// stops reading just past it.
constexpr size_t LargestFileBytes = BytesPerMiB;
constexpr int DeepestNesting = 64;

// A fault in one entry: the entry's place is added where it is caught.
class TPresetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Nesting beyond DeepestNesting, found while parsing.
class TTooDeep : public std::exception {};

using TTextField = std::string TOutputProfile::*;
using TNumberField = int TOutputProfile::*;

// Member pointers let ReadField assign a field by its JSON name without a branch for each one; a
// text member of TOutputProfile is read only once it is listed here, and ProfileToJson writes its
// fields separately.
const std::pair<const char*, TTextField> TextFields[] = {
    {"Key", &TOutputProfile::Key},
    {"Caption", &TOutputProfile::Caption},
    {"VideoCodec", &TOutputProfile::VideoCodec},
    {"AudioCodec", &TOutputProfile::AudioCodec},
    {"FrameSize", &TOutputProfile::FrameSize},
    {"VideoAspect", &TOutputProfile::VideoAspect},
    {"Options", &TOutputProfile::Options},
    {"ToneMap", &TOutputProfile::ToneMap},
    {"HDR", &TOutputProfile::Hdr},
};

const std::pair<const char*, TNumberField> NumberFields[] = {
    {"AudioChannels", &TOutputProfile::AudioChannels},
    {"AudioSampleRate", &TOutputProfile::AudioSampleRate},
    {"VideoBitrate", &TOutputProfile::VideoBitrate},
    {"AudioBitrate", &TOutputProfile::AudioBitrate},
    {"MaxAudioChannels", &TOutputProfile::MaxAudioChannels},
    {"SurroundAudioBitrate", &TOutputProfile::SurroundAudioBitrate},
};

// Printed by "profiles --json" but derived from the others: ignored.
const char* const DerivedFields[] = {"Profile", "Name", "Extension"};

// "line L, column C" of a byte offset (the parser counts from 1 past it).
std::string PlaceOfByte(const std::string& text, size_t byte) {
  const size_t end = std::min(byte > 0 ? byte - 1 : 0, text.size());
  int line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < end; ++i)
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  return "line " + std::to_string(line) + ", column " + std::to_string(end - lineStart + 1);
}

// The parser's own words after its place: ": syntax error while ...".
std::string ParserReason(const std::string& message) {
  // The reason starts at the first ": " after "column ", so the parser's own place is dropped in
  // favour of PlaceOfByte's; the colon is kept so the result joins straight after "not valid
  // JSON". Empty when there is no such colon.
  const size_t column = message.find("column ");
  const size_t colon = message.find(": ", column == std::string::npos ? 0 : column);
  return colon == std::string::npos ? std::string() : message.substr(colon);
}

// Empty text is not all digits, so an empty key or profile text never reads as a number.
bool IsAllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Only integer JSON values pass, and only from -1 up to the largest int; -2 or a value past
// INT_MAX is refused as out of range.
int WholeNumber(const json& value, const std::string& field) {
  if (!value.is_number_integer())
    throw TPresetError("field \"" + field + "\" must be a whole number");
  const int64_t number = value.get<int64_t>();
  if (number < -1 || number > std::numeric_limits<int>::max())
    throw TPresetError("field \"" + field + "\" is out of range");
  return static_cast<int>(number);
}

// Names are matched exactly and case-sensitively, in this order: text fields, number fields,
// Loudness, the two booleans, then the derived names, which are skipped. Any other name throws, so
// a misspelt field fails the whole file.
void ReadField(TOutputProfile& profile, const std::string& name, const json& value) {
  for (const auto& [field, member] : TextFields)
    if (name == field) {
      if (!value.is_string()) throw TPresetError("field \"" + name + "\" must be a text");
      profile.*member = value.get<std::string>();
      return;
    }
  for (const auto& [field, member] : NumberFields)
    if (name == field) {
      profile.*member = WholeNumber(value, name);
      return;
    }
  if (name == "Loudness") {
    if (!value.is_number() || value.get<double>() < LowestLoudnessTarget ||
        value.get<double>() > HighestLoudnessTarget)
      throw TPresetError("field \"Loudness\" must be a number within -70 to -5 (LUFS)");
    profile.Loudness = value.get<double>();
    return;
  }
  if (name == "Passthrough" || name == "MeasureQuality") {
    if (!value.is_boolean()) throw TPresetError("field \"" + name + "\" must be true or false");
    (name == "Passthrough" ? profile.Passthrough : profile.MeasureQuality) = value.get<bool>();
    return;
  }
  for (const char* derived : DerivedFields)
    if (name == derived) return;
  throw TPresetError("unknown field \"" + name + "\"");
}

void CheckCodec(const std::string& name, bool video, const TCodecCheck& knownCodec) {
  // An empty name, "copy", or a missing checker passes without any lookup.
  if (name.empty() || name == "copy" || !knownCodec || knownCodec(name, video)) return;
  throw TPresetError(std::string("unknown ") + (video ? "video" : "audio") + " codec \"" + name +
                     "\"");
}

// The name goes into output file names: it must stay a name, in the
// output folder.
void CheckCaption(const std::string& caption) {
  // Bytes below 0x20 and 0x7F count as control characters; bytes of 0x80 and above pass, so UTF-8
  // captions are allowed. ".." is refused anywhere in the caption, as in "a..b".
  const bool control = std::any_of(caption.begin(), caption.end(),
                                   [](unsigned char c) { return c < 0x20 || c == 0x7F; });
  if (control || caption.find_first_of("/\\") != std::string::npos ||
      caption.find("..") != std::string::npos)
    throw TPresetError(
        "field \"Caption\" may hold no \"/\", \"\\\", \"..\" or control characters: its name "
        "goes into output file names");
}

void CheckDynamicRange(const TOutputProfile& profile) {
  if (!profile.ToneMap.empty() && !ParseToneMap(profile.ToneMap))
    throw TPresetError("field \"ToneMap\" must be one of " + std::string(ToneMapNames));
  if (!profile.Hdr.empty() && profile.Hdr != "keep" && profile.Hdr != "sdr")
    throw TPresetError("field \"HDR\" must be \"keep\" or \"sdr\"");
}

// Presets are shared like any settings file: they may not write files
// anywhere or load code. The user's own --option lines may.
void CheckOptions(const std::string& options, const TFileNamingCheck& fileNaming) {
  // Only the first finding is reported; its name and reason go into the message.
  if (const auto finding = fileNaming.FirstFinding(options))
    throw TPresetError("option \"" + finding->Name + "\" " + finding->Reason + "; presets may not");
}

TOutputProfile ReadPreset(const json& entry, const TCodecCheck& knownCodec,
                          const TFileNamingCheck& fileNaming) {
  if (!entry.is_object()) throw TPresetError("must be an object");
  TOutputProfile profile;
  // Every field goes through ReadField before any check below, so a wrong field type is reported
  // ahead of a missing Key.
  for (const auto& [name, value] : entry.items()) ReadField(profile, name, value);
  if (profile.Key.empty()) throw TPresetError("field \"Key\" is missing or empty");
  // FindProfile reads all-digit text as a list number, so a key made of digits could never be
  // found by its key.
  if (IsAllDigits(profile.Key)) throw TPresetError("a \"Key\" must not be a number");
  if (ProfileExtension(profile.Caption).empty() || ProfileName(profile.Caption).empty())
    throw TPresetError("field \"Caption\" needs a name and an extension: \"Name (*.ext)\"");
  CheckCaption(profile.Caption);
  CheckDynamicRange(profile);
  CheckOptions(profile.Options, fileNaming);
  CheckCodec(profile.VideoCodec, true, knownCodec);
  CheckCodec(profile.AudioCodec, false, knownCodec);
  return profile;
}

// Entries count from 1 for the user; the key is added only when the entry is an object whose Key
// is text, since the fault may lie in Key itself.
std::string EntryPlace(size_t index, const json& entry) {
  std::string place = "entry " + std::to_string(index + 1);
  if (entry.is_object() && entry.contains("Key") && entry["Key"].is_string())
    place += " (\"" + entry["Key"].get<std::string>() + "\")";
  return place;
}

std::string TooLargeText() {
  return "larger than " + std::to_string(LargestFileBytes / BytesPerMiB) +
         " MiB; a presets file is a small settings file";
}

// Called for each parse event with the current depth; opening an object or array at DeepestNesting
// or deeper throws TTooDeep, which stops the parse before the deeper value is built. Returning
// true keeps every value.
bool StopDeepNesting(int depth, json::parse_event_t event, json& /*parsed*/) {
  const bool opens =
      event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
  if (opens && depth >= DeepestNesting) throw TTooDeep();
  return true;
}

// Seeds the set of taken keys, so a preset can reuse neither a built-in key nor the key of an
// earlier entry in the file.
std::set<std::string> BuiltInKeys() {
  std::set<std::string> keys;
  for (const TOutputProfile& profile : OutputProfiles()) keys.insert(profile.Key);
  return keys;
}
}  // namespace

std::string PresetFilePath() {
  // When XDG_CONFIG_HOME is unset or empty, the base is HOME followed by "/.config".
  std::string base = GetEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.empty()) base = GetEnvironmentVariable("HOME") + "/.config";
  return (std::filesystem::path(base) / "tavrelle" / "presets.json").string();
}

TPresetFile ParsePresets(const std::string& path, const std::string& text,
                         const TCodecCheck& knownCodec) {
  TPresetFile file;
  file.Path = path;
  // Text handed in counts as a found file, so every error below is reported as coming from an
  // existing file.
  file.Found = true;
  if (text.size() > LargestFileBytes) {
    file.Error = path + ": " + TooLargeText();
    return file;
  }
  json document;
  try {
    // The callback makes a nesting fault surface as TTooDeep, separate from the syntax errors
    // caught below.
    document = json::parse(text, StopDeepNesting);
  } catch (const TTooDeep&) {
    file.Error = path + ": nested deeper than " + std::to_string(DeepestNesting) + " levels";
    return file;
  } catch (const json::parse_error& error) {
    file.Error = path + ": " + PlaceOfByte(text, error.byte) + ": not valid JSON" +
                 ParserReason(error.what());
    return file;
  }
  if (!document.is_array()) {
    file.Error = path + ": the file must hold a JSON array of presets";
    return file;
  }
  std::set<std::string> keys = BuiltInKeys();
  const TFileNamingCheck fileNaming;
  for (size_t i = 0; i < document.size(); ++i) {
    try {
      TOutputProfile preset = ReadPreset(document[i], knownCodec, fileNaming);
      if (!keys.insert(preset.Key).second)
        throw TPresetError("the key \"" + preset.Key + "\" is taken already");
      file.Presets.push_back(std::move(preset));
    } catch (const TPresetError& error) {
      file.Error = path + ": " + EntryPlace(i, document[i]) + ": " + error.what();
      // Earlier entries that passed are dropped: a file with one faulty entry gives no presets at
      // all.
      file.Presets.clear();
      return file;
    }
  }
  return file;
}

TPresetFile LoadPresetFile(const std::string& path, const TCodecCheck& knownCodec) {
  TPresetFile file;
  file.Path = path;
  std::ifstream in(path);
  if (!in) {
    // A path that cannot be opened counts as found only when it exists; a missing file gives Found
    // false, no error and no presets.
    if (PathExists(path)) {
      file.Found = true;
      file.Error = path + ": cannot be read";
    }
    return file;
  }
  // One byte past the limit tells a file that is too large, whatever its kind.
  std::string text(LargestFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // gcount gives the bytes actually read, so the buffer shrinks to the file's size; only a file
  // that fills all LargestFileBytes + 1 bytes is too large.
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > LargestFileBytes) {
    file.Found = true;
    file.Error = path + ": " + TooLargeText();
    return file;
  }
  return ParsePresets(path, text, knownCodec);
}

std::vector<TOutputProfile> ProfilesWithPresets(const TPresetFile& presets) {
  // Built-ins come first, so they keep their numbers whatever presets are added, and presets are
  // numbered after them.
  std::vector<TOutputProfile> profiles = OutputProfiles();
  profiles.insert(profiles.end(), presets.Presets.begin(), presets.Presets.end());
  return profiles;
}

int FindProfile(const std::vector<TOutputProfile>& profiles, const std::string& text) {
  // Digits are read as a 1-based list number: "3" gives index 2, while "0" or a number past the
  // list gives -1. Text of six or more digits becomes 0 without calling stoul, so stoul never sees
  // a value it cannot hold.
  if (IsAllDigits(text)) {
    const size_t number = text.size() < 6 ? std::stoul(text) : 0;
    return number >= 1 && number <= profiles.size() ? static_cast<int>(number - 1) : -1;
  }
  // Keys are searched before captions' names, so a key wins over another profile whose name is the
  // same text.
  for (size_t i = 0; i < profiles.size(); ++i)
    if (profiles[i].Key == text) return static_cast<int>(i);
  for (size_t i = 0; i < profiles.size(); ++i)
    if (ProfileName(profiles[i].Caption) == text) return static_cast<int>(i);
  return -1;
}

// ordered_json keeps fields in the order written here. ToneMap, HDR, Passthrough, MeasureQuality
// and Loudness appear only when they differ from their defaults, and Passthrough is written only
// when it is false.
nlohmann::ordered_json ProfileToJson(const TOutputProfile& profile, int number) {
  nlohmann::ordered_json out;
  out["Profile"] = number;
  out["Key"] = profile.Key;
  out["Caption"] = profile.Caption;
  out["Name"] = ProfileName(profile.Caption);
  out["Extension"] = ProfileExtension(profile.Caption);
  out["VideoCodec"] = profile.VideoCodec;
  out["AudioCodec"] = profile.AudioCodec;
  out["FrameSize"] = profile.FrameSize;
  out["VideoAspect"] = profile.VideoAspect;
  out["AudioChannels"] = profile.AudioChannels;
  out["AudioSampleRate"] = profile.AudioSampleRate;
  out["VideoBitrate"] = profile.VideoBitrate;
  out["AudioBitrate"] = profile.AudioBitrate;
  out["MaxAudioChannels"] = profile.MaxAudioChannels;
  out["SurroundAudioBitrate"] = profile.SurroundAudioBitrate;
  out["Options"] = profile.Options;
  if (!profile.ToneMap.empty()) out["ToneMap"] = profile.ToneMap;
  if (!profile.Hdr.empty()) out["HDR"] = profile.Hdr;
  if (!profile.Passthrough) out["Passthrough"] = false;
  if (profile.MeasureQuality) out["MeasureQuality"] = true;
  if (profile.Loudness) out["Loudness"] = *profile.Loudness;
  return out;
}

bool InstalledEncoderExists(const std::string& name, bool video) {
  const AVCodec* codec = AVCodecApi.avcodec_find_encoder_by_name(name.c_str());
  // An encoder named "libfaac" that is not installed falls back to the "aac" encoder; either way
  // the encoder's media type must match the side asked for.
  if (!codec && name == "libfaac") codec = AVCodecApi.avcodec_find_encoder_by_name("aac");
  return codec && codec->type == (video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO);
}

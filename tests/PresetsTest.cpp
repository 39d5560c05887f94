// The user's presets: reading presets.json, the places named for a broken
// file, keys that must stay unique, finding a profile by number, key or
// name, and a printed profile read back as a preset.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/logic/Presets.h"

namespace fs = std::filesystem;

namespace {
const char* const Path = "/home/u/.config/tavrelle/presets.json";

// Knows the codec names the presets below use.
bool KnownCodec(const std::string& name, bool video) {
  return video ? name == "libx264" || name == "libvpx-vp9" : name == "aac" || name == "libopus";
}

const char* const TwoPresets = R"j([
  {"Key": "phone", "Caption": "Phone MP4 (*.mp4)",
                  "VideoCodec" : "libx264",
                  "AudioCodec" : "aac",
                  "FrameSize" : "640x360",
                  "AudioChannels" : 2,
                  "VideoBitrate" : 0,
                  "AudioBitrate" : 96000,
                  "Options" : "crf=28\npreset=fast"
},
  {"Key": "voice", "Caption": "Voice (*.opus)", "AudioCodec": "libopus",
   "AudioChannels": 1, "AudioSampleRate": 48000, "AudioBitrate": 32000}
])j";
}  // namespace

TEST(Presets, AGoodFileGivesItsPresetsAfterTheBuiltInProfiles) {
  const TPresetFile file = ParsePresets(Path, TwoPresets, KnownCodec);
  ASSERT_EQ(file.Error, "");
  ASSERT_EQ(file.Presets.size(), 2u);
  const TOutputProfile& phone = file.Presets[0];
  EXPECT_EQ(phone.Key, "phone");
  EXPECT_EQ(phone.VideoCodec, "libx264");
  EXPECT_EQ(phone.FrameSize, "640x360");
  EXPECT_EQ(phone.AudioChannels, 2);
  EXPECT_EQ(phone.AudioSampleRate, -1) << "a missing number stays open";
  EXPECT_EQ(phone.VideoBitrate, 0);
  EXPECT_EQ(phone.Options, "crf=28\npreset=fast");
  EXPECT_EQ(file.Presets[1].VideoCodec, "");
  const std::vector<TOutputProfile> all = ProfilesWithPresets(file);
  ASSERT_EQ(all.size(), OutputProfiles().size() + 2);
  EXPECT_EQ(all[OutputProfiles().size()].Key, "phone");
  const TOutputOptions voice = BuildOutputRecord(all.back(), {}, TSourceDescription{});
  EXPECT_TRUE(voice.DisableVideo);
  EXPECT_EQ(voice.AudioBitrate, 32000);
}

TEST(Presets, ABrokenFileNamesItsPlaceAndGivesNothing) {
  const struct {
    const char* Text;
    const char* Place;
  } cases[] = {
      {"[\n  {\"Key\": \"a\",\n   \"Caption\" \"A (*.mp4)\"}\n]",
       "line 3, column 24: not valid JSON: syntax error"},
      {"{\"Key\": \"a\"}", "a JSON array"},
      {R"j([{"Key": "a", "Caption": "A (*.mp4)", "AudioChannels": "2"}])j",
       "entry 1 (\"a\"): field \"AudioChannels\" must be a whole number"},
      {R"j([{"Key": "a", "Caption": "A (*.mp4)", "AudioBitrate": 96.5}])j",
       "field \"AudioBitrate\" must be a whole number"},
      {R"j([{"Key": "a", "Caption": 5}])j", "field \"Caption\" must be a text"},
      {R"j([{"Key": "a", "Caption": "A (*.mp4)"}, {"Key": "a", "Caption": "B (*.mkv)"}])j",
       "entry 2 (\"a\"): the key \"a\" is taken already"},
      {R"j([{"Key": "mp4-h264", "Caption": "A (*.mp4)"}])j", "the key \"mp4-h264\" is taken"},
      {R"j([{"Key": "a", "Caption": "A (*.mp4)", "VideoCodec": "libx266"}])j",
       "unknown video codec \"libx266\""},
      {R"j([{"Key": "a", "Caption": "A (*.mp4)", "AudioCodec": "libx264"}])j",
       "unknown audio codec \"libx264\""},
      {R"j([{"Key": "a", "Caption": "A (*.mp4)", "AudioBitRate": 1}])j",
       "unknown field \"AudioBitRate\""},
      {R"j([{"Caption": "A (*.mp4)"}])j", "entry 1: field \"Key\" is missing"},
      {R"j([{"Key": "12", "Caption": "A (*.mp4)"}])j", "must not be a number"},
      {R"j([{"Key": "a", "Caption": "No extension"}])j", "\"Name (*.ext)\""},
      {R"j([{"Key": "a", "Caption": "A (*.mp4)"}, 7])j", "entry 2: must be an object"},
  };
  for (const auto& c : cases) {
    const TPresetFile file = ParsePresets(Path, c.Text, KnownCodec);
    EXPECT_EQ(file.Error.rfind(std::string(Path) + ": ", 0), 0u) << c.Text << "\n" << file.Error;
    EXPECT_NE(file.Error.find(c.Place), std::string::npos) << c.Text << "\n" << file.Error;
    EXPECT_TRUE(file.Presets.empty()) << c.Text;
    EXPECT_EQ(ProfilesWithPresets(file).size(), OutputProfiles().size()) << c.Text;
  }
}

TEST(Presets, AMissingFileIsNoError) {
  const TPresetFile file = LoadPresetFile("/nonexistent/tavrelle/presets.json", KnownCodec);
  EXPECT_FALSE(file.Found);
  EXPECT_EQ(file.Error, "");
  EXPECT_TRUE(file.Presets.empty());
}

TEST(Presets, TheFileLivesUnderTheUsersConfigFolder) {
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string savedValue = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  EXPECT_EQ(PresetFilePath(), "/tmp/cfg/tavrelle/presets.json");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(PresetFilePath(), home + "/.config/tavrelle/presets.json");
  if (saved) setenv("XDG_CONFIG_HOME", savedValue.c_str(), 1);
}

TEST(Presets, AProfileIsFoundByNumberKeyOrName) {
  const std::vector<TOutputProfile> all =
      ProfilesWithPresets(ParsePresets(Path, TwoPresets, KnownCodec));
  const std::pair<const char*, int> cases[] = {
      {"1", 0},         {"9", 8},         {"16", 15},         {"17", 16},
      {"18", 17},       {"19", -1},       {"0", -1},          {"mp4-hevc", 10},
      {"phone", 16},    {"MP4 HEVC", 10}, {"Phone MP4", 16},  {"Xbox360 H.264 640x480", 0},
      {"MP4-HEVC", -1}, {"", -1},         {"99999999999", -1}};
  for (const auto& [text, index] : cases) EXPECT_EQ(FindProfile(all, text), index) << text;
}

// "tavrelle-cli profiles --json" prints this; edited, it is a preset.
TEST(Presets, APrintedProfileEditedIsAPreset) {
  for (size_t i = 0; i < OutputProfiles().size(); ++i) {
    nlohmann::ordered_json printed = ProfileToJson(OutputProfiles()[i], static_cast<int>(i + 1));
    printed["Key"] = "mine";
    printed["Caption"] = "Mine (*.mkv)";
    const TPresetFile file = ParsePresets(Path, "[" + printed.dump() + "]",
                                          [](const std::string&, bool) { return true; });
    ASSERT_EQ(file.Error, "") << i;
    ASSERT_EQ(file.Presets.size(), 1u);
    const TOutputProfile& preset = file.Presets[0];
    const TOutputProfile& original = OutputProfiles()[i];
    EXPECT_EQ(preset.VideoCodec, original.VideoCodec) << i;
    EXPECT_EQ(preset.AudioCodec, original.AudioCodec) << i;
    EXPECT_EQ(preset.FrameSize, original.FrameSize) << i;
    EXPECT_EQ(preset.VideoAspect, original.VideoAspect) << i;
    EXPECT_EQ(preset.AudioChannels, original.AudioChannels) << i;
    EXPECT_EQ(preset.AudioSampleRate, original.AudioSampleRate) << i;
    EXPECT_EQ(preset.VideoBitrate, original.VideoBitrate) << i;
    EXPECT_EQ(preset.AudioBitrate, original.AudioBitrate) << i;
    EXPECT_EQ(preset.MaxAudioChannels, original.MaxAudioChannels) << i;
    EXPECT_EQ(preset.SurroundAudioBitrate, original.SurroundAudioBitrate) << i;
    EXPECT_EQ(preset.Options, original.Options) << i;
  }
}

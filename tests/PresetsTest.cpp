// The user's presets: reading presets.json, the places named for a broken
// file, keys that must stay unique, finding a profile by number, key or
// name, and a printed profile read back as a preset.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "EngineTestSupport.h"
#include "app/logic/Presets.h"

namespace fs = std::filesystem;

namespace {
// Used only as the name at the head of error text. ParsePresets receives the JSON text itself, so
// nothing is read from this path, and every error check below expects it followed by ": ".
const char* const Path = "/home/u/.config/tavrelle/presets.json";

// One preset whose Options field holds the option text.
std::string PresetWithOptions(const std::string& options) {
  // dump() escapes the newlines of multi-line option text, so the value stays one valid JSON
  // string. The key "mine" is what the option tests expect to see in "entry 1 (\"mine\")".
  return nlohmann::json::array(
             {{{"Key", "mine"}, {"Caption", "Mine (*.mp4)"}, {"Options", options}}})
      .dump();
}

// Leaves Options out, so only the caption can make the entry fail. It uses the same key "mine" as
// above.
std::string PresetWithCaption(const std::string& caption) {
  return nlohmann::json::array({{{"Key", "mine"}, {"Caption", caption}}}).dump();
}

// Knows the codec names the presets below use.
bool KnownCodec(const std::string& name, bool video) {
  // The video flag picks the list, so a video codec named as the audio codec is unknown, as in the
  // "AudioCodec": "libx264" case below.
  return video ? name == "libx264" || name == "libvpx-vp9" : name == "aac" || name == "libopus";
}

// The phone entry uses every kind of field, HDR ones included. The voice entry has no VideoCodec
// and sets Passthrough false, so the plans below show what an audio-only preset and omitted
// booleans become.
const char* const TwoPresets = R"j([
  {"Key": "phone", "Caption": "Phone MP4 (*.mp4)",
                  "VideoCodec" : "libx264",
                  "AudioCodec" : "aac",
                  "FrameSize" : "640x360",
                  "AudioChannels" : 2,
                  "VideoBitrate" : 0,
                  "AudioBitrate" : 96000,
                  "Options" : "crf=28\npreset=fast",
                  "ToneMap" : "mobius", "HDR" : "sdr", "MeasureQuality" : true,
                  "Loudness" : -16
},
  {"Key": "voice", "Caption": "Voice (*.opus)", "AudioCodec": "libopus",
   "AudioChannels": 1, "AudioSampleRate": 48000, "AudioBitrate": 32000, "Passthrough": false}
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
  // An explicit 0 stays 0, unlike the -1 that a missing number gets on the line above.
  EXPECT_EQ(phone.VideoBitrate, 0);
  EXPECT_EQ(phone.Options, "crf=28\npreset=fast");
  // The HDR fields become plan defaults under the preset's own Options.
  const TPlannedOutput phonePlan = BuildOutputPlan(phone, {}, TSourceDescription{});
  EXPECT_EQ(phonePlan.Defaults.ToneMap, "mobius");
  EXPECT_EQ(phonePlan.Defaults.DynamicRange, "sdr");
  EXPECT_EQ(phonePlan.OptionText, "crf=28\npreset=fast");
  EXPECT_TRUE(phonePlan.Defaults.MeasureQuality);
  EXPECT_EQ(phonePlan.Defaults.Loudness, -16);
  // The voice entry names no video codec, and the field stays empty rather than taking any
  // default.
  EXPECT_EQ(file.Presets[1].VideoCodec, "");
  const std::vector<TOutputProfile> all = ProfilesWithPresets(file);
  // ProfilesWithPresets appends the presets after the built-in list in file order, so the first
  // preset sits at index OutputProfiles().size() and the last one is voice.
  ASSERT_EQ(all.size(), OutputProfiles().size() + 2);
  EXPECT_EQ(all[OutputProfiles().size()].Key, "phone");
  const TPlannedOutput voice = BuildOutputPlan(all.back(), {}, TSourceDescription{});
  // An empty VideoCodec disables the video side of the plan.
  EXPECT_TRUE(voice.Video.Disabled);
  // Phone omits Passthrough and still gets true, while voice sets it false. Voice omits
  // MeasureQuality and Loudness and gets false and zero, while phone's explicit true and -16 pass
  // through.
  EXPECT_FALSE(voice.Defaults.Passthrough) << "the preset encodes";
  EXPECT_FALSE(voice.Defaults.MeasureQuality) << "nothing is measured";
  EXPECT_FALSE(voice.Defaults.Loudness) << "the sound stays as it is";
  EXPECT_TRUE(phonePlan.Defaults.Passthrough) << "presets copy what they carry";
  EXPECT_EQ(voice.Audio.Bitrate, 32000);
}

// Each case pairs a broken file with a fragment its error must contain. Parse errors give line and
// column. Field errors give the 1-based entry number, followed by the key in parentheses when the
// entry has one.
TEST(Presets, ABrokenFileNamesItsPlaceAndGivesNothing) {
  // Field names are case-sensitive ("AudioBitRate" is refused). Whole numbers refuse both text and
  // fractions, and Loudness refuses out-of-range values and numeric text alike. Keys must be
  // unique within the file and must not reuse a built-in key such as "mp4-h264". A caption needs
  // the "Name (*.ext)" shape.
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
      {R"j([{"Key": "a", "Caption": "A (*.mp4)", "ToneMap": "filmic"}])j",
       "field \"ToneMap\" must be one of hable, mobius, reinhard, clip"},
      {R"j([{"Key": "a", "Caption": "A (*.mp4)", "Passthrough": 0}])j",
       "field \"Passthrough\" must be true or false"},
      {R"j([{"Key": "a", "Caption": "A (*.mp4)", "MeasureQuality": "yes"}])j",
       "field \"MeasureQuality\" must be true or false"},
      {R"j([{"Key": "a", "Caption": "A (*.mp4)", "Loudness": -80}])j",
       "field \"Loudness\" must be a number within -70 to -5 (LUFS)"},
      {R"j([{"Key": "a", "Caption": "A (*.mp4)", "Loudness": "-16"}])j",
       "field \"Loudness\" must be a number within -70 to -5 (LUFS)"},
      {R"j([{"Key": "a", "Caption": "A (*.mp4)", "HDR": "yes"}])j",
       "field \"HDR\" must be \"keep\" or \"sdr\""},
  };
  // Every case runs through the same four checks, so one fragment per case is enough.
  for (const auto& c : cases) {
    const TPresetFile file = ParsePresets(Path, c.Text, KnownCodec);
    // rfind(prefix, 0) == 0 is a starts-with test: the error must open with the path.
    EXPECT_EQ(file.Error.rfind(std::string(Path) + ": ", 0), 0u) << c.Text << "\n" << file.Error;
    EXPECT_NE(file.Error.find(c.Place), std::string::npos) << c.Text << "\n" << file.Error;
    // Any error drops every preset, so ProfilesWithPresets falls back to exactly the built-in
    // list.
    EXPECT_TRUE(file.Presets.empty()) << c.Text;
    EXPECT_EQ(ProfilesWithPresets(file).size(), OutputProfiles().size()) << c.Text;
  }
}

// A missing file is reported through Found being false with an empty Error, so a user with no
// presets file sees no error. Compare /dev/zero below, which counts as found.
TEST(Presets, AMissingFileIsNoError) {
  const TPresetFile file = LoadPresetFile("/nonexistent/tavrelle/presets.json", KnownCodec);
  EXPECT_FALSE(file.Found);
  EXPECT_EQ(file.Error, "");
  EXPECT_TRUE(file.Presets.empty());
}

TEST(Presets, TheFileLivesUnderTheUsersConfigFolder) {
  // If HOME is unset, the expected path starts with "/.config".
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string savedValue = saved ? saved : "";
  // With XDG_CONFIG_HOME set, the file lives under it. Unset, the path falls back to
  // $HOME/.config.
  setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  EXPECT_EQ(PresetFilePath(), "/tmp/cfg/tavrelle/presets.json");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(PresetFilePath(), home + "/.config/tavrelle/presets.json");
  if (saved) setenv("XDG_CONFIG_HOME", savedValue.c_str(), 1);
}

TEST(Presets, AProfileIsFoundByNumberKeyOrName) {
  const std::vector<TOutputProfile> all =
      ProfilesWithPresets(ParsePresets(Path, TwoPresets, KnownCodec));
  // Numbers are 1-based positions across the built-ins and then the presets. The 16 built-ins take
  // 1 to 16, so "17" is phone (index 16), "18" is voice, and "19" and "0" are out of range. Keys
  // match case-sensitively ("MP4-HEVC" fails where "mp4-hevc" finds 10). A name is the caption
  // without its "(*.ext)" part. An empty text, or a number too big to fit, gives -1.
  const std::pair<const char*, int> cases[] = {
      {"1", 0},         {"9", 8},         {"16", 15},         {"17", 16},
      {"18", 17},       {"19", -1},       {"0", -1},          {"mp4-hevc", 10},
      {"phone", 16},    {"MP4 HEVC", 10}, {"Phone MP4", 16},  {"Xbox360 H.264 640x480", 0},
      {"MP4-HEVC", -1}, {"", -1},         {"99999999999", -1}};
  for (const auto& [text, index] : cases) EXPECT_EQ(FindProfile(all, text), index) << text;
}

// "tavrelle-cli profiles --json" prints this; edited, it is a preset.
TEST(Presets, APrintedProfileEditedIsAPreset) {
  // For every built-in profile, its printed JSON with only Key and Caption changed must parse back
  // to the same fields.
  for (size_t i = 0; i < OutputProfiles().size(); ++i) {
    nlohmann::ordered_json printed = ProfileToJson(OutputProfiles()[i], static_cast<int>(i + 1));
    // A new key is needed because a preset may not reuse a built-in key, and the caption must fit
    // the "Name (*.ext)" form.
    printed["Key"] = "mine";
    printed["Caption"] = "Mine (*.mkv)";
    const TPresetFile file = ParsePresets(Path, "[" + printed.dump() + "]",
                                          [](const std::string&, bool) { return true; });
    // ASSERT ends the test at the first profile that fails to parse, and i names that profile.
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

// Presets are shared like any settings file: an option that would write a
// file, read one or load code breaks the whole file, named with its place.
TEST(Presets, OptionsThatNameFilesOrLoadCodeBreakTheFile) {
  // Each case pairs option text with the reason the error must give. " vstats_file" after a
  // newline keeps its leading space in the message and is still caught. x264opts' "dump_yuv" is
  // reported as "dump-yuv". Quoted names such as 'scaling-list' and 'movie', an instance name like
  // "movie@logo", and spaces around a comma are all still matched. drawtext with a bare path and
  // vidstabdetect with no arguments both count as naming a file.
  const std::pair<const char*, const char*> cases[] = {
      // The engine's own options.
      {"vstats_file=/tmp/stats.log", "option \"vstats_file\" names a file; presets may not"},
      {"vstats", "option \"vstats\" writes a statistics file"},
      {"pass=1", "option \"pass\" writes a statistics file"},
      {"passlogfile=/tmp/two-pass", "option \"passlogfile\" names a file"},
      {"vhook=/tmp/hook.so", "option \"vhook\" loads a module"},
      {"crf=20\n vstats_file=/tmp/x", "option \" vstats_file\" names a file"},
      // Codec options, by what the library says of them.
      {"stats=/tmp/x264.log", "option \"stats\" names a file"},
      {"flags=+pass1", "option \"flags\" writes a statistics file"},
      {"vflags=+qscale+pass2", "option \"vflags\" writes a statistics file"},
      {"flags=512", "option \"flags\" writes a statistics file"},  // pass1 by its number
      {"omx_libname=/tmp/evil.so", "option \"omx_libname\" loads a module"},
      // Keys of the encoders' key=value lists.
      {"x264-params=keyint=60:stats=/tmp/s.log", "names a file (key \"stats\")"},
      {"x264opts=bframes=2:dump_yuv=/tmp/y", "names a file (key \"dump-yuv\")"},
      {"x265-params=csv=/tmp/a.csv", "(key \"csv\")"},
      {"x265-params=aq-mode=3:analysis-save=/tmp/a.dat", "(key \"analysis-save\")"},
      {"x265-params=qpfile=/tmp/q", "(key \"qpfile\")"},
      {"x265-params=zonefile=/tmp/z", "(key \"zonefile\")"},
      {"x265-params='scaling-list'=/tmp/s", "(key \"scaling-list\")"},
      {"x265-params=pass=1", "writes a statistics file (key \"pass\")"},
      {"svtav1-params=fgs-table=/tmp/t", "(key \"fgs-table\")"},
      // Muxers that write files by names of their own.
      {"hls_segment_filename=/tmp/seg%d.ts", "option \"hls_segment_filename\" names a file"},
      {"segment_list=/tmp/list.csv", "option \"segment_list\" names a file"},
      {"f=tee", "option \"f\" chooses a muxer that opens files of its own"},
      // Filter chains: file options by name or by position, files read by
      // default, filters that load code or take commands.
      {"vfilters=movie=/etc/clip.mp4", "names a file (filter \"movie\")"},
      {"vfilters=hflip,subtitles=/tmp/s.srt", "(filter \"subtitles\")"},
      {"vfilters=scale=320:240[a];[a]ass=f=x.ass", "(filter \"ass\")"},
      {"vfilters=drawtext=text=hi:textfile=/etc/passwd", "(filter \"drawtext\")"},
      {"vfilters=drawtext=/usr/share/fonts/x.ttf", "(filter \"drawtext\")"},
      {"vfilters=psnr=stats_file=/tmp/p", "(filter \"psnr\")"},
      {"vfilters=vidstabdetect", "names a file (filter \"vidstabdetect\")"},
      {"vfilters='movie'=x.mp4", "(filter \"movie\")"},
      {"vfilters=null , movie@logo=x.mp4", "(filter \"movie@logo\")"},
      {"vfilters=ladspa=file=amp", "loads a module (filter \"ladspa\")"},
      {"vfilters=frei0r=glow", "loads a module (filter \"frei0r\")"},
      {"vfilters=sendcmd=c='0 drawtext reinit textfile=/etc/passwd'", "(filter \"sendcmd\")"},
      {"vfilters=zmq", "(filter \"zmq\")"},
  };
  for (const auto& [options, reason] : cases) {
    const TPresetFile file = ParsePresets(Path, PresetWithOptions(options), KnownCodec);
    // Uses find rather than a starts-with test, but the path, the entry number and the key must
    // still appear together.
    EXPECT_NE(file.Error.find(std::string(Path) + ": entry 1 (\"mine\"): "), std::string::npos)
        << options << "\n"
        << file.Error;
    EXPECT_NE(file.Error.find(reason), std::string::npos) << options << "\n" << file.Error;
    // One refused option empties the whole result.
    EXPECT_TRUE(file.Presets.empty()) << options;
  }
}

TEST(Presets, OptionsThatNameNoFilesAreKept) {
  // Each line sits close to a refused one: flags=+cgop beside +pass1, f=mp4 beside tee, drawtext
  // with text but no file. The title and comment values hold a slash or "..", and such plain
  // values are not read as file names.
  const char* const harmless =
      "crf=28\npreset=fast\nprofile=high\nmovflags=+faststart\nflags=+cgop\nf=mp4\n"
      "x264-params=keyint=60:bframes=3\nx265-params=aq-mode=3:psy-rd=1.0\n"
      "vfilters=hflip,scale=320:240,drawtext=text='a/b':fontcolor=white\n"
      "title=AC/DC\ncomment=see ../notes";
  const TPresetFile file = ParsePresets(Path, PresetWithOptions(harmless), KnownCodec);
  EXPECT_EQ(file.Error, "");
  ASSERT_EQ(file.Presets.size(), 1u);
  // The option text is kept exactly as written, newlines included.
  EXPECT_EQ(file.Presets[0].Options, harmless);
}

// A caption's name goes into output file names: it may not lead out of
// the output folder or hold control characters.
TEST(Presets, ACaptionMustStayAName) {
  // The explicit length 13 keeps the embedded NUL, where a C-string constructor would end the
  // text. Refused are any slash or backslash, ".." anywhere in the caption (the extension part
  // included), and the control characters tab, newline, NUL and DEL. Single dots, a colon and a
  // percent sign are allowed.
  const std::pair<std::string, bool> cases[] = {
      {"../../x (*.mp4)", false},     {"a/b (*.mp4)", false},
      {"a\\b (*.mp4)", false},        {"x.. (*.mp4)", false},
      {"x (*.mp4/..)", false},        {"tab\there (*.mp4)", false},
      {"line\nbreak (*.mp4)", false}, {std::string("nul\0x (*.mp4)", 13), false},
      {"del\x7f (*.mp4)", false},     {"Phone v1.2 (*.mp4)", true},
      {"Mine: 50% (*.mkv)", true},
  };
  for (const auto& [caption, allowed] : cases) {
    const TPresetFile file = ParsePresets(Path, PresetWithCaption(caption), KnownCodec);
    if (allowed) {
      EXPECT_EQ(file.Error, "") << caption;
      continue;
    }
    // The reason is matched only up to "may hold no", which covers every refused kind at once.
    EXPECT_NE(file.Error.find("entry 1 (\"mine\"): field \"Caption\" may hold no"),
              std::string::npos)
        << caption << "\n"
        << file.Error;
    EXPECT_TRUE(file.Presets.empty()) << caption;
  }
}

TEST(Presets, TooLargeOrTooDeepFilesAreRefused) {
  constexpr size_t MiB = 1024 * 1024;
  // "[" plus MiB - 2 spaces plus "]" is exactly 1 MiB and passes. One byte more is refused, with
  // the error starting right after the path.
  const std::string atTheLimit = "[" + std::string(MiB - 2, ' ') + "]";
  EXPECT_EQ(ParsePresets(Path, atTheLimit, KnownCodec).Error, "");
  const TPresetFile large = ParsePresets(Path, atTheLimit + " ", KnownCodec);
  EXPECT_EQ(large.Error.rfind(std::string(Path) + ": larger than 1 MiB", 0), 0u) << large.Error;

  // Builds depth arrays nested in one another: 64 levels pass and 65 fail.
  const auto nested = [](size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_EQ(ParsePresets(Path, nested(64), KnownCodec).Error.find("nested"), std::string::npos);
  // A depth far past the limit gives the same single message as 65.
  for (const size_t depth : {65u, 100000u}) {
    const TPresetFile deep = ParsePresets(Path, nested(depth), KnownCodec);
    EXPECT_EQ(deep.Error, std::string(Path) + ": nested deeper than 64 levels") << depth;
  }
  // One array around 70 nested objects makes 71 levels, which shows that objects count toward the
  // depth just as arrays do.
  std::string objectsText = "[";
  for (int i = 0; i < 70; ++i) objectsText += "{\"a\": ";
  objectsText += "1" + std::string(70, '}') + "]";
  const TPresetFile objects = ParsePresets(Path, objectsText, KnownCodec);
  EXPECT_NE(objects.Error.find(": nested deeper than 64 levels"), std::string::npos)
      << objects.Error;
}

// The size is known before the file is read whole: an endless one is
// refused as well.
TEST(Presets, AFileIsReadOnlyUpToTheLimit) {
  // /dev/zero never ends, so the limit must hold while reading. It still counts as found, unlike a
  // missing file.
  const TPresetFile endless = LoadPresetFile("/dev/zero", KnownCodec);
  EXPECT_TRUE(endless.Found);
  EXPECT_EQ(endless.Error, "/dev/zero: larger than 1 MiB; a presets file is a small settings file");
  const std::string path = (fs::temp_directory_path() / "tavrelle-large-presets.json").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the 2
  // MiB file before it is loaded.
  std::ofstream(path) << "[" << std::string(2 * 1024 * 1024, ' ') << "]";
  EXPECT_NE(LoadPresetFile(path, KnownCodec).Error.find("larger than 1 MiB"), std::string::npos);
  // A failed EXPECT does not end the test, so the removal still runs when a check above fails.
  fs::remove(path);
}

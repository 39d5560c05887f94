// "tavrelle-cli convert" beyond the nine profiles, end to end on generated
// media: the modern profiles, presets, folders with mirrored outputs,
// --skip-existing, --shard, --version and bare options.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "CommandRun.h"
#include "TranscodeTestSupport.h"

namespace fs = std::filesystem;

namespace {
// A folder of its own, apart from the other test files', shared by every test here.
TMediaFolder& Media() {
  static TMediaFolder folder("tavrelle-clibatch");
  return folder;
}

// The user's configuration folder of the runs: presets.json goes there.
std::string ConfigFolder() {
  return Media().FilePath("config");
}

void WritePresets(const std::string& text) {
  // The tavrelle folder must exist before the file can be written into it.
  fs::create_directories(ConfigFolder() + "/tavrelle");
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the next run reads it; each call replaces the whole file.
  std::ofstream(ConfigFolder() + "/tavrelle/presets.json") << text;
}

// Builds a shell command: the environment setting, the tool, then the arguments exactly as given,
// so callers quote paths themselves with Quoted. The errors come back through stderr.txt, one file
// reused by every call.
TRun Cli(const std::string& arguments) {
  const std::string errors = Media().FilePath("stderr.txt");
  const std::string command = "XDG_CONFIG_HOME=" + Quoted(ConfigFolder()) + " " +
                              Quoted(ExecutableFolder() + "/tavrelle-cli") + " " + arguments;
  return RunCommand(command, errors);
}

std::string OutFolder(const std::string& name) {
  // Emptied and recreated on each call, so a second call with the same name throws away what an
  // earlier run wrote there.
  const std::string folder = Media().FilePath(name);
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// Every regular file below the folder, relative to it.
std::set<std::string> FilesBelow(const std::string& folder) {
  std::set<std::string> files;
  // Folders are left out; the set keeps the relative names sorted and unique.
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), folder).string());
  return files;
}

// What the summary does not tell: the container's codec tag and the
// picture format of the first stream of a kind.
struct TStreamFacts {
  uint32_t Tag = 0;
  int Format = -1;
  std::string Language;
};

TStreamFacts StreamFacts(const std::string& fileName, AVMediaType kind) {
  TStreamFacts facts;
  AVFormatContext* input = nullptr;
  if (AVFormatApi.avformat_open_input(&input, fileName.c_str(), nullptr, nullptr) < 0) return facts;
  AVFormatApi.avformat_find_stream_info(input, nullptr);
  for (unsigned i = 0; i < input->nb_streams; ++i)
    if (input->streams[i]->codecpar->codec_type == kind) {
      facts.Tag = input->streams[i]->codecpar->codec_tag;
      facts.Format = input->streams[i]->codecpar->format;
      const AVDictionaryEntry* language =
          AVUtilApi.av_dict_get(input->streams[i]->metadata, "language", nullptr, 0);
      // A stream without a language tag gives an empty string.
      facts.Language = language ? language->value : "";
      break;
    }
  // Runs whether or not a stream matched, freeing the context opened above.
  AVFormatApi.avformat_close_input(&input);
  return facts;
}

// Packs a four-letter code with its first letter in the lowest byte, as FFmpeg's MKTAG packs
// codec_tag: "hvc1" is 'h' | 'v' << 8 | 'c' << 16 | '1' << 24. The array of 5 takes four letters
// and the terminator.
uint32_t Tag(const char (&text)[5]) {
  return static_cast<uint32_t>(text[0]) | static_cast<uint32_t>(text[1]) << 8 |
         static_cast<uint32_t>(text[2]) << 16 | static_cast<uint32_t>(text[3]) << 24;
}

// Audio clips converted quickly: the batch tests are about which files
// are converted, not how.
std::string MakeAudioTree(const std::string& name, const std::vector<std::string>& files) {
  // The root is emptied first, so copy_file below does not meet a file left from an earlier run.
  const std::string root = OutFolder(name);
  TMediaOptions shortClip;
  shortClip.DurationSec = 0.2;
  // One 0.2 s clip is copied under every .wav name; all other names get a few bytes of text the
  // tool must skip as not media.
  const std::string clip = Media().Clip("short.wav", TMediaKind::Wav, shortClip);
  for (const std::string& file : files) {
    // Names such as sub/deeper/d.wav need their folders before the copy.
    fs::create_directories(fs::path(root + "/" + file).parent_path());
    if (file.ends_with(".wav"))
      fs::copy_file(clip, root + "/" + file);
    else
      std::ofstream(root + "/" + file) << "not media";
  }
  return root;
}
}  // namespace

TEST(CliBatch, EveryModernProfileGivesItsCodecsSizesAndLengths) {
  // 160x120 at 25 pictures a second, 44100 Hz stereo, SubRip captions.
  const std::string source = Media().Clip(TMediaKind::Matroska);
  const struct {
    const char* Key;
    const char* Extension;
    AVCodecID Video;  // AV_CODEC_ID_NONE: no video stream
    AVCodecID Audio;
    int SampleRate;
    AVCodecID Subtitle;  // AV_CODEC_ID_NONE: dropped
  } cases[] = {
      {"mp4-h264", ".mp4", AV_CODEC_ID_H264, AV_CODEC_ID_AAC, 44100, AV_CODEC_ID_MOV_TEXT},
      {"mp4-hevc", ".mp4", AV_CODEC_ID_HEVC, AV_CODEC_ID_AAC, 44100, AV_CODEC_ID_MOV_TEXT},
      {"webm-vp9", ".webm", AV_CODEC_ID_VP9, AV_CODEC_ID_OPUS, 48000, AV_CODEC_ID_WEBVTT},
      // Matroska keeps the SubRip captions as they are.
      {"mkv-av1", ".mkv", AV_CODEC_ID_AV1, AV_CODEC_ID_OPUS, 48000, AV_CODEC_ID_SUBRIP},
      {"m4a-aac", ".m4a", AV_CODEC_ID_NONE, AV_CODEC_ID_AAC, 44100, AV_CODEC_ID_NONE},
      {"flac", ".flac", AV_CODEC_ID_NONE, AV_CODEC_ID_FLAC, 44100, AV_CODEC_ID_NONE},
      {"opus", ".opus", AV_CODEC_ID_NONE, AV_CODEC_ID_OPUS, 48000, AV_CODEC_ID_NONE},
  };
  const std::string out = OutFolder("modern");
  // Output paths by profile key, for the tag and picture format checks after the loop.
  std::map<std::string, std::string> outputs;
  for (const auto& c : cases) {
    const TRun run = Cli("convert --profile " + std::string(c.Key) + " --out " + Quoted(out) + " " +
                         Quoted(source));
    ASSERT_EQ(run.Status, 0) << c.Key << ": " << run.Errors;
    // The run's only line on standard output is the path of the file it wrote.
    ASSERT_EQ(run.Lines.size(), 1u) << c.Key;
    EXPECT_TRUE(run.Lines[0].ends_with(c.Extension)) << run.Lines[0];
    // The encoders' own chatter stays out at the quiet level.
    for (const char* chatter : {"x265 [info]", "Svt[info]"})
      EXPECT_EQ(run.Errors.find(chatter), std::string::npos) << c.Key << ": " << run.Errors;
    outputs[c.Key] = run.Lines[0];
    const TFileSummary summary = Summarise(run.Lines[0]);
    ASSERT_TRUE(summary.Opened) << run.Lines[0];
    const TStreamSummary* video = summary.First(AVMEDIA_TYPE_VIDEO);
    if (c.Video == AV_CODEC_ID_NONE) {
      EXPECT_EQ(video, nullptr) << c.Key;
    } else {
      ASSERT_NE(video, nullptr) << c.Key;
      EXPECT_EQ(video->CodecId, c.Video) << c.Key;
      EXPECT_EQ(video->Width, 160) << c.Key;
      EXPECT_EQ(video->Height, 120) << c.Key;
      // 1 s at the source's 25 pictures a second is 25 pictures, so no profile may change the
      // frame rate.
      EXPECT_EQ(video->Frames, 25) << c.Key << ": the source's frame rate";
      EXPECT_NEAR(video->Duration(), 1.0, 0.1) << c.Key;
    }
    const TStreamSummary* audio = summary.First(AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(audio, nullptr) << c.Key;
    EXPECT_EQ(audio->CodecId, c.Audio) << c.Key;
    // The Opus cases expect 48000 Hz from a 44100 Hz source, so those profiles resample.
    EXPECT_EQ(audio->SampleRate, c.SampleRate) << c.Key;
    EXPECT_EQ(audio->Channels, 2) << c.Key;
    EXPECT_NEAR(audio->Duration(), 1.0, 0.15) << c.Key;
    const TStreamSummary* subtitle = summary.First(AVMEDIA_TYPE_SUBTITLE);
    if (c.Subtitle == AV_CODEC_ID_NONE) {
      EXPECT_EQ(subtitle, nullptr) << c.Key;
    } else {
      ASSERT_NE(subtitle, nullptr) << c.Key;
      EXPECT_EQ(subtitle->CodecId, c.Subtitle) << c.Key;
    }
  }
  // HEVC in MP4 must carry the hvc1 tag, which the profile's options ask for with vtag=hvc1, as
  // the JSON listing below shows.
  EXPECT_EQ(StreamFacts(outputs["mp4-hevc"], AVMEDIA_TYPE_VIDEO).Tag, Tag("hvc1"));
  EXPECT_EQ(StreamFacts(outputs["mp4-h264"], AVMEDIA_TYPE_VIDEO).Format, AV_PIX_FMT_YUV420P);
}

// Pictures few players decode (4:4:4, 4:2:2 10-bit) come out as 4:2:0 of
// their depth in the modern video profiles.
TEST(CliBatch, ModernProfilesGive420PicturesOfTheSourcesDepth) {
  // The 10-bit 4:2:2 source is itself encoded with libx265, so without that encoder it cannot be
  // made.
  if (!HasEncoder("libx265")) GTEST_SKIP() << "no libx265 encoder";
  TMediaOptions full;
  full.DurationSec = 0.4;
  full.PixelFormat = "yuv444p";
  TMediaOptions studio = full;
  studio.PixelFormat = "yuv422p10le";
  studio.VideoEncoder = "libx265";
  const struct {
    std::string Source;
    AVPixelFormat Expected;
  } sources[] = {
      {Media().Clip("full-chroma.mkv", TMediaKind::MatroskaPlain, full), AV_PIX_FMT_YUV420P},
      {Media().Clip("studio.mkv", TMediaKind::MatroskaPlain, studio), AV_PIX_FMT_YUV420P10LE},
  };
  const std::string out = OutFolder("chroma");
  for (const char* key : {"mp4-hevc", "webm-vp9"})
    for (const auto& c : sources) {
      const TRun run = Cli("convert --profile " + std::string(key) + " --out " + Quoted(out) + " " +
                           Quoted(c.Source));
      ASSERT_EQ(run.Status, 0) << run.Errors;
      ASSERT_EQ(run.Lines.size(), 1u);
      // 8-bit 4:4:4 must come out as yuv420p and 10-bit 4:2:2 as yuv420p10le, in both profiles.
      EXPECT_EQ(StreamFacts(run.Lines[0], AVMEDIA_TYPE_VIDEO).Format, c.Expected)
          << key << ": " << c.Source;
    }
}

// The encoders get the quality settings, not a bit rate: x264 and x265
// write the settings they ran with into the stream.
TEST(CliBatch, QualityBasedVideoRunsOnTheProfilesCrf) {
  const std::string source = Media().Clip(TMediaKind::Mp4);
  const std::string out = OutFolder("crf");
  const std::pair<const char*, const char*> cases[] = {{"mp4-h264", "crf=21.0"},
                                                       {"mp4-hevc", "crf=26.0"}};
  // Each profile is paired with the crf value its encoder writes into the stream's settings text.
  for (const auto& [key, setting] : cases) {
    // Classes whose "preset" is a number do not take "medium", silently.
    const TRun run = Cli("convert --profile " + std::string(key) + " --log-level error --out " +
                         Quoted(out) + " " + Quoted(source));
    ASSERT_EQ(run.Status, 0) << run.Errors;
    // At the error level only errors reach the error output, so an option value the encoder cannot
    // parse would show up here.
    EXPECT_EQ(run.Errors.find("Unable to parse option value"), std::string::npos) << run.Errors;
    // The whole output is read as bytes and searched for the settings text, with no parsing of the
    // container.
    std::ifstream file(run.Lines.at(0), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    EXPECT_NE(bytes.find("rc=crf"), std::string::npos) << key;
    EXPECT_NE(bytes.find(setting), std::string::npos) << key;
    // A bit rate among the settings would mean the encoder ran on a target rate instead of the
    // quality setting.
    EXPECT_EQ(bytes.find("bitrate="), std::string::npos) << key << ": no target bit rate";
  }
}

// AAC keeps the six channels of the 5.1 source, while the opus profile gives stereo for the same
// source.
TEST(CliBatch, SurroundSourcesKeepTheirSixChannelsInAac) {
  TMediaOptions surround;
  surround.Channels = 6;
  const std::string source = Media().Clip("surround.mp4", TMediaKind::Mp4, surround);
  const std::string out = OutFolder("surround");
  const TRun run = Cli("convert --profile mp4-h264 --out " + Quoted(out) + " " + Quoted(source));
  ASSERT_EQ(run.Status, 0) << run.Errors;
  const TFileSummary summary = Summarise(run.Lines.at(0));
  const TStreamSummary* audio = summary.First(AVMEDIA_TYPE_AUDIO);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->Channels, 6);
  const TRun opus = Cli("convert --profile opus --out " + Quoted(out) + " " + Quoted(source));
  ASSERT_EQ(opus.Status, 0) << opus.Errors;
  EXPECT_EQ(Summarise(opus.Lines.at(0)).First(AVMEDIA_TYPE_AUDIO)->Channels, 2);
}

TEST(CliBatch, AProfileIsChosenByNumberKeyOrName) {
  const std::string source = Quoted(Media().Clip(TMediaKind::Wav));
  // The number, the key and the name all pick profile 9; the name holds spaces, so single quotes
  // keep it one shell word.
  for (const std::string profile : {"9", "mp3", "'MP3 MPEG Layer-3'"}) {
    // Emptied each round, so the one file expected is the one this round wrote.
    const std::string out = OutFolder("choice");
    const TRun run = Cli("convert --profile " + profile + " --out " + Quoted(out) + " " + source);
    ASSERT_EQ(run.Status, 0) << profile << run.Errors;
    // The output is named after the source's stem with the profile's name in parentheses.
    EXPECT_EQ(FilesBelow(out), (std::set<std::string>{"wav (MP3 MPEG Layer-3).mp3"})) << profile;
  }
  const TRun unknown =
      Cli("convert --profile mp5 --out " + Quoted(OutFolder("choice")) + " " + source);
  // An unknown profile ends the run with status 2 and names what was typed.
  EXPECT_EQ(unknown.Status, 2);
  EXPECT_NE(unknown.Errors.find("unknown profile 'mp5'"), std::string::npos) << unknown.Errors;
}

TEST(CliBatch, ProfilesListsEveryProfileWithItsKeyThenThePresets) {
  WritePresets(R"j([{"Key": "voice", "Caption": "Voice (*.opus)", "AudioCodec": "libopus"}])j");
  const TRun text = Cli("profiles");
  ASSERT_EQ(text.Status, 0) << text.Errors;
  // Sixteen built-in profiles and the preset after them, which gets number 17.
  ASSERT_EQ(text.Lines.size(), 17u);
  // Columns are the number, the key padded to a fixed width, and the caption; index 9 is profile
  // 10.
  EXPECT_EQ(text.Lines[9], "10  mp4-h264         MP4 H.264 (*.mp4)");
  EXPECT_EQ(text.Lines[16], "17  voice            Voice (*.opus)");
  const TRun json = Cli("profiles --json");
  ASSERT_EQ(json.Lines.size(), 17u);
  // One object per line, holding every field of the profile in the form the next test feeds back
  // as a preset.
  EXPECT_EQ(json.Lines[10],
            "{\"Profile\":11,\"Key\":\"mp4-hevc\",\"Caption\":\"MP4 HEVC (*.mp4)\",\"Name\":\"MP4 "
            "HEVC\",\"Extension\":\".mp4\",\"VideoCodec\":\"libx265\",\"AudioCodec\":\"aac\","
            "\"FrameSize\":\"\",\"VideoAspect\":\"\",\"AudioChannels\":-1,\"AudioSampleRate\":-1,"
            "\"VideoBitrate\":0,\"AudioBitrate\":160000,\"MaxAudioChannels\":6,"
            "\"SurroundAudioBitrate\":384000,\"Options\":\"crf=26\\npreset=medium\\nvtag=hvc1\\n"
            "movflags=+faststart\"}");
  // Removing the configuration keeps the preset out of later tests' listings.
  fs::remove_all(ConfigFolder());
}

// The issue's promise: a printed profile, edited, is a preset.
TEST(CliBatch, APrintedProfileEditedIntoPresetsJsonConverts) {
  // With no presets present, index 9 of the listing is mp4-h264.
  fs::remove_all(ConfigFolder());
  const TRun printed = Cli("profiles --json");
  ASSERT_GE(printed.Lines.size(), 10u);
  std::string line = printed.Lines[9];  // mp4-h264
  // Only the key, the caption and the frame size are edited; every other field stays as printed.
  line = std::regex_replace(line, std::regex("\"Key\":\"mp4-h264\""), "\"Key\":\"small\"");
  line = std::regex_replace(line, std::regex("MP4 H.264 \\(\\*\\.mp4\\)"), "Small (*.mkv)");
  line = std::regex_replace(line, std::regex("\"FrameSize\":\"\""), "\"FrameSize\":\"96x64\"");
  WritePresets("[" + line + "]");
  const std::string out = OutFolder("preset");
  const TRun run = Cli("convert --profile small --out " + Quoted(out) + " " +
                       Quoted(Media().Clip(TMediaKind::Avi)));
  ASSERT_EQ(run.Status, 0) << line << "\n" << run.Errors;
  ASSERT_EQ(run.Lines.size(), 1u);
  // The output is named after the edited caption, "Small" with .mkv, although the Name and
  // Extension fields still read MP4 H.264 and .mp4.
  EXPECT_EQ(run.Lines[0], out + "/avi (Small).mkv");
  const TFileSummary summary = Summarise(run.Lines[0]);
  ASSERT_NE(summary.First(AVMEDIA_TYPE_VIDEO), nullptr);
  EXPECT_EQ(summary.First(AVMEDIA_TYPE_VIDEO)->CodecId, AV_CODEC_ID_H264);
  // 96 comes from the edited FrameSize; the built-in profile's empty FrameSize kept the source's
  // 160 in the first test.
  EXPECT_EQ(summary.First(AVMEDIA_TYPE_VIDEO)->Width, 96);
  EXPECT_EQ(summary.First(AVMEDIA_TYPE_AUDIO)->CodecId, AV_CODEC_ID_AAC);
  fs::remove_all(ConfigFolder());
}

TEST(CliBatch, ABrokenPresetFileIsNamedAndOnlyItsPresetsFail) {
  const std::string clip = Quoted(Media().Clip(TMediaKind::Wav));
  const std::string file = ConfigFolder() + "/tavrelle/presets.json";
  // Each case is a presets file and the place the error must name: a trailing comma breaks the
  // JSON itself, the others break one entry, counted from 1.
  const std::pair<const char*, const char*> cases[] = {
      {"[{\"Key\": \"mine\", \"Caption\": \"Mine (*.mp3)\",}]", "line 1, column"},
      {R"j([{"Key": "mine", "Caption": "Mine (*.mp3)", "AudioCodec": "nosuchcodec"}])j",
       "entry 1 (\"mine\"): unknown audio codec \"nosuchcodec\""},
      {R"j([{"Key": "mine", "Caption": "A (*.mp3)"}, {"Key": "mine", "Caption": "B (*.mp3)"}])j",
       "entry 2 (\"mine\"): the key \"mine\" is taken already"},
      {R"j([{"Key": "mine", "Caption": "Mine (*.mp3)", "Options": "vstats_file=/tmp/v.log"}])j",
       "entry 1 (\"mine\"): option \"vstats_file\" names a file; presets may not"},
      {R"j([{"Key": "mine", "Caption": "../../mine (*.mp3)"}])j",
       "entry 1 (\"mine\"): field \"Caption\" may hold no \"/\""},
  };
  for (const auto& [text, place] : cases) {
    WritePresets(text);
    const std::string out = OutFolder("broken");
    const TRun preset = Cli("convert --profile mine --out " + Quoted(out) + " " + clip);
    EXPECT_EQ(preset.Status, 2) << text;
    // The message starts with the file's path, then the place.
    EXPECT_NE(preset.Errors.find(file + ": " + place), std::string::npos) << preset.Errors;
    // A broken file does not stop the built-in profiles, but its error is still printed with them.
    const TRun builtIn = Cli("convert --profile mp3 --out " + Quoted(out) + " " + clip);
    EXPECT_EQ(builtIn.Status, 0) << text << builtIn.Errors;
    EXPECT_NE(builtIn.Errors.find(file + ": "), std::string::npos) << "still reported";
    // The listing shows only the 16 built-in profiles, so no entry of a broken file is taken, not
    // even the valid first entry of the duplicate-key case.
    EXPECT_EQ(Cli("profiles").Lines.size(), 16u) << text;
  }
  fs::remove_all(ConfigFolder());
}

TEST(CliBatch, FoldersAreConvertedIntoAMirroredTree) {
  // Four sound files on three folder levels, listed out of order, and two files that aren't media.
  const std::string in = MakeAudioTree(
      "tree", {"b.wav", "a.wav", "notes.txt", "sub/c.wav", "sub/deeper/d.wav", "sub/cover.jpg"});
  const std::string out = OutFolder("tree-out");
  const TRun run = Cli("convert --profile wma --out " + Quoted(out) + " " + Quoted(in));
  ASSERT_EQ(run.Status, 0) << run.Errors;
  // Outputs come in name order, not in the order the files were made, and the input's subfolders
  // are mirrored under the output folder.
  EXPECT_EQ(run.Lines, (std::vector<std::string>{out + "/a (Windows Media Audio).wma",
                                                 out + "/b (Windows Media Audio).wma",
                                                 out + "/sub/c (Windows Media Audio).wma",
                                                 out + "/sub/deeper/d (Windows Media Audio).wma"}))
      << "in name order";
  EXPECT_NE(run.Errors.find("skipped: " + in + "/notes.txt: not a media file"), std::string::npos)
      << run.Errors;
  EXPECT_NE(run.Errors.find("skipped: " + in + "/sub/cover.jpg: not a media file"),
            std::string::npos);
  // Every file written is readable sound; the skipped files left nothing behind.
  for (const std::string& file : FilesBelow(out))
    EXPECT_NE(Summarise(out + "/" + file).First(AVMEDIA_TYPE_AUDIO), nullptr) << file;
  // Beside each source instead; a second run takes none of them for sources.
  for (int round = 0; round < 2; ++round) {
    const TRun beside = Cli("convert --profile wma --same-folder --jobs 2 " + Quoted(in));
    ASSERT_EQ(beside.Status, 0) << beside.Errors;
    // The second round still finds four sources, so the first round's .wma outputs beside them are
    // not taken as sources.
    EXPECT_EQ(beside.Lines.size(), 4u);
  }
  EXPECT_EQ(FilesBelow(in).count("sub/deeper/d (Windows Media Audio).wma"), 1u);
  // The second round does not overwrite: the taken name gets the counter [1].
  EXPECT_EQ(FilesBelow(in).count("sub/deeper/d (Windows Media Audio [1]).wma"), 1u);
  // The six files made at the start plus four outputs from each of the two rounds.
  EXPECT_EQ(FilesBelow(in).size(), 6u + 8u);
}

TEST(CliBatch, SkipExistingDoesOnlyWhatIsLeft) {
  const std::string in = MakeAudioTree("skip", {"a.wav", "b.wav", "c.wav"});
  const std::string out = OutFolder("skip-out");
  // A file already at the name the b output would get; it holds text only and still counts as
  // done.
  const std::string done = out + "/b (MP3 MPEG Layer-3).mp3";
  std::ofstream(done) << "converted before";
  const TRun run =
      Cli("convert --profile mp3 --skip-existing --out " + Quoted(out) + " " + Quoted(in));
  ASSERT_EQ(run.Status, 0) << run.Errors;
  EXPECT_EQ(run.Lines, (std::vector<std::string>{out + "/a (MP3 MPEG Layer-3).mp3",
                                                 out + "/c (MP3 MPEG Layer-3).mp3"}));
  // The skip names the source and the existing output that stands in its way.
  EXPECT_NE(run.Errors.find("skipped: " + in + "/b.wav: " + done + " exists"), std::string::npos)
      << run.Errors;
  const TRun again =
      Cli("convert --profile mp3 --skip-existing --json --out " + Quoted(out) + " " + Quoted(in));
  EXPECT_EQ(again.Status, 0) << again.Errors;
  int skipped = 0;
  for (const std::string& line : again.Lines)
    if (line.find("\"Event\":\"skipped\"") != std::string::npos) ++skipped;
  EXPECT_EQ(skipped, 3);
  // The folder holds just the three outputs, so the skipped runs wrote nothing, not even a
  // temporary file.
  EXPECT_EQ(FilesBelow(out).size(), 3u) << "no partial or counted names left behind";
}

TEST(CliBatch, ShardsConvertEveryFileExactlyOnce) {
  std::vector<std::string> files;
  // Names out of order, plus one in a subfolder and one not media: eight sound files in all.
  for (const char* name : {"k", "c", "x", "a", "m", "b", "q"})
    files.push_back(std::string(name) + ".wav");
  files.push_back("sub/z.wav");
  files.push_back("readme.txt");
  const std::string in = MakeAudioTree("shards", files);
  const std::string out = OutFolder("shards-out");
  std::multiset<std::string> converted;
  // Each shard k/3 runs alone; together they must convert each original file once.
  for (int shard = 1; shard <= 3; ++shard) {
    const TRun run = Cli("convert --profile mp3 --shard " + std::to_string(shard) + "/3 --out " +
                         Quoted(out) + " " + Quoted(in));
    ASSERT_EQ(run.Status, 0) << run.Errors;
    converted.insert(run.Lines.begin(), run.Lines.end());
    // Files that come between the starts of the shards, ahead of the others
    // in the list, move no other file to another shard.
    if (shard == 1)
      for (const char* added : {"0.wav", "aa.wav", "sub/0.wav"})
        fs::copy_file(in + "/k.wav", in + "/" + added);
  }
  std::multiset<std::string> original;
  // Outputs of the three files added after shard 1 are set aside by their names, which begin with
  // 0, aa or sub/0 and a space.
  for (const std::string& output : converted)
    if (!output.starts_with(out + "/0 ") && !output.starts_with(out + "/aa ") &&
        !output.starts_with(out + "/sub/0 "))
      original.insert(output);
  // Eight outputs for the eight sound files, none missing.
  EXPECT_EQ(original.size(), 8u);
  // The set drops duplicates, so equal sizes mean no file was converted by two shards.
  EXPECT_EQ(std::set<std::string>(original.begin(), original.end()).size(), 8u);
  // A zero index, an index above the count, a zero count, no count at all, and letters each end
  // with status 2.
  for (const std::string bad : {"0/3", "4/3", "1/0", "3", "a/b"})
    EXPECT_EQ(Cli("convert --profile mp3 --shard " + bad + " " + Quoted(in)).Status, 2) << bad;
}

TEST(CliBatch, VersionIsPrinted) {
  const TRun run = Cli("--version");
  EXPECT_EQ(run.Status, 0);
  ASSERT_EQ(run.Lines.size(), 1u);
  // The version is three numbers joined by dots after the tool's name.
  EXPECT_TRUE(std::regex_match(run.Lines[0], std::regex("tavrelle-cli [0-9]+\\.[0-9]+\\.[0-9]+")))
      << run.Lines[0];
}

// "an" has no value: the option text form "an" and --option an agree.
TEST(CliBatch, ABareOptionIsSetWithAnEmptyValue) {
  const std::string out = OutFolder("bare");
  // A bare name given with --option is set with an empty value; "an" drops the sound and keeps the
  // pictures.
  const TRun run = Cli("convert --profile mp4-h264 --option an --out " + Quoted(out) + " " +
                       Quoted(Media().Clip(TMediaKind::Avi)));
  ASSERT_EQ(run.Status, 0) << run.Errors;
  const TFileSummary summary = Summarise(run.Lines.at(0));
  EXPECT_NE(summary.First(AVMEDIA_TYPE_VIDEO), nullptr);
  EXPECT_EQ(summary.First(AVMEDIA_TYPE_AUDIO), nullptr);
  // An option with an empty name is refused with status 2.
  EXPECT_EQ(Cli("convert --profile 1 --option =x " + Quoted(out)).Status, 2);
}

// What a preset may not hold, the user may type: the statistics file is
// written where --option says.
TEST(CliBatch, AnOptionNamingAFileIsRefusedInAPresetButTakenWhenTyped) {
  const std::string out = OutFolder("typed-file");
  const std::string stats = out + "/stats.log";
  const std::string clip = Quoted(Media().Clip(TMediaKind::Avi));
  // The raw strings are joined around the path so that it becomes part of the value of the JSON
  // Options field.
  WritePresets(R"j([{"Key": "mine", "Caption": "Mine (*.mp4)", "VideoCodec": "mpeg4",
                     "Options": "vstats_file=)j" +
               stats + R"j("}])j");
  const TRun preset = Cli("convert --profile mine --out " + Quoted(out) + " " + clip);
  // The preset is refused before any conversion, so no statistics file appears.
  EXPECT_EQ(preset.Status, 2) << preset.Errors;
  EXPECT_NE(preset.Errors.find("option \"vstats_file\" names a file"), std::string::npos)
      << preset.Errors;
  EXPECT_FALSE(fs::exists(stats));
  fs::remove_all(ConfigFolder());

  // The same option typed on the command line is taken, and profile 4's video output writes the
  // statistics.
  const TRun typed = Cli("convert --profile 4 --option " + Quoted("vstats_file=" + stats) +
                         " --out " + Quoted(out) + " " + clip);
  ASSERT_EQ(typed.Status, 0) << typed.Errors;
  ASSERT_EQ(typed.Lines.size(), 1u);
  EXPECT_NE(Summarise(typed.Lines[0]).First(AVMEDIA_TYPE_VIDEO), nullptr);
  ASSERT_TRUE(fs::exists(stats));
  EXPECT_GT(fs::file_size(stats), 0u);
}

// A track copied as it was is reported: beside "done:", and in the JSON
// terminate event; --audio-language picks the sound track that leads.
// --measure-quality: the figures in the "done:" line and the terminate
// event of a video output; absent, not zero, for a sound-only one. The
// event also says what the output is: its size on disk, its length and
// the bit rates of the kinds it holds.
TEST(CliBatch, MeasuredQualityLoudnessAndTheOutputsFactsAreReported) {
  TMediaOptions options;
  options.DurationSec = 2;
  // Both clips are 2 s, so the length in the terminate event can be checked against 2000 ms.
  const std::string film = Media().Clip("measured.avi", TMediaKind::Avi, options);
  const std::string song = Media().Clip("measured.wav", TMediaKind::Wav, options);
  const std::string out = OutFolder("measured");
  const TRun plain =
      Cli("convert --profile mp4-h264 --measure-quality --out " + Quoted(out) + " " + Quoted(film));
  ASSERT_EQ(plain.Status, 0) << plain.Errors;
  // The done line carries the SSIM, here beginning with 0.9, followed by the PSNR in dB.
  EXPECT_NE(plain.Errors.find("done: " + film + " (SSIM 0.9"), std::string::npos) << plain.Errors;
  EXPECT_NE(plain.Errors.find(" dB)"), std::string::npos) << plain.Errors;
  // The film gives a video output with quality figures; the WAV song gives a sound-only MP4
  // without SSIM, PSNR or VideoKbps.
  for (const auto& [source, video] : {std::pair{film, true}, std::pair{song, false}}) {
    const TRun json =
        Cli("convert --profile mp4-h264 --measure-quality --loudness -16 --json --out " +
            Quoted(out) + " " + Quoted(source));
    ASSERT_EQ(json.Status, 0) << json.Errors;
    // The terminate event of the first output, found among the JSON lines by its text.
    const auto terminate = std::ranges::find_if(json.Lines, [](const std::string& line) {
      return line.find("\"Event\":\"terminate\",\"Index\":0") != std::string::npos;
    });
    ASSERT_NE(terminate, json.Lines.end());
    const nlohmann::json event = nlohmann::json::parse(*terminate);
    EXPECT_EQ(event.contains("SSIM"), video) << *terminate;
    EXPECT_EQ(event.contains("PSNR"), video) << *terminate;
    if (video) {
      EXPECT_GT(event["SSIM"]["All"].get<double>(), 0.9);
    }
    const nlohmann::json& facts = event["Facts"];
    // Size is the output's size on disk in bytes, checked against the file the event names.
    EXPECT_EQ(facts["Size"].get<int64_t>(),
              static_cast<int64_t>(std::filesystem::file_size(event["Output"].get<std::string>())));
    EXPECT_NEAR(facts["DurationMs"].get<double>(), 2000, 150);
    EXPECT_EQ(facts.contains("VideoKbps"), video);
    EXPECT_GT(facts["AudioKbps"].get<int>(), 0);
    ASSERT_TRUE(event.contains("LoudnessIn") && event.contains("LoudnessOut")) << *terminate;
    // The input's loudness must be below -5; the output is brought to -16 LUFS within 1, with a
    // true peak of at most -1.
    EXPECT_LT(event["LoudnessIn"]["I"].get<double>(), -5);
    EXPECT_NEAR(event["LoudnessOut"]["I"].get<double>(), -16, 1);
    EXPECT_LE(event["LoudnessOut"]["TP"].get<double>(), -1);
  }
  const TRun loud =
      Cli("convert --profile m4a-aac --loudness -23 --out " + Quoted(out) + " " + Quoted(song));
  ASSERT_EQ(loud.Status, 0) << loud.Errors;
  EXPECT_NE(loud.Errors.find("done: " + song + " (loudness "), std::string::npos) << loud.Errors;
  // The done line reports the loudness before and after, the target printed with one decimal.
  EXPECT_NE(loud.Errors.find(" -> -23.0 LUFS)"), std::string::npos) << loud.Errors;
}

TEST(CliBatch, CopiedTracksAndTheChosenLanguageAreReported) {
  TMediaOptions options;
  options.DurationSec = 0.5;
  const std::string song = Media().Clip("copied-song.m4a", TMediaKind::M4a, options);
  const std::string out = OutFolder("copied");
  const TRun plain = Cli("convert --profile m4a-aac --out " + Quoted(out) + " " + Quoted(song));
  ASSERT_EQ(plain.Status, 0) << plain.Errors;
  // The source is already AAC, and the m4a-aac run reports its sound track as copied.
  EXPECT_NE(plain.Errors.find("done: " + song + " (copied: audio aac)"), std::string::npos)
      << plain.Errors;
  const TRun json =
      Cli("convert --profile m4a-aac --json --out " + Quoted(out) + " " + Quoted(song));
  ASSERT_EQ(json.Status, 0) << json.Errors;
  const auto terminate = std::ranges::find_if(json.Lines, [](const std::string& line) {
    return line.find("\"Event\":\"terminate\",\"Index\":0") != std::string::npos;
  });
  ASSERT_NE(terminate, json.Lines.end());
  // The Copied entry names the kind, the codec, and the input file, input stream and output stream
  // by index.
  EXPECT_NE(terminate->find("\"Copied\":[{\"Kind\":\"audio\",\"Codec\":\"aac\",\"InputFile\":0,"
                            "\"InputStream\":0,\"OutputStream\":0}]"),
            std::string::npos)
      << *terminate;

  TMediaOptions film;
  film.DurationSec = 0.5;
  const std::string tracks = Media().Clip("languages.mkv", TMediaKind::Tracks, film);
  // The two-letter code fr picks the track tagged with the three-letter code fre, and only that
  // sound track is kept.
  const TRun french = Cli("convert --profile xbox-h264-480 --audio-language fr --out " +
                          Quoted(out) + " " + Quoted(tracks));
  ASSERT_EQ(french.Status, 0) << french.Errors;
  ASSERT_EQ(french.Lines.size(), 1u);
  ASSERT_EQ(Summarise(french.Lines[0]).Count(AVMEDIA_TYPE_AUDIO), 1);
  EXPECT_EQ(StreamFacts(french.Lines[0], AVMEDIA_TYPE_AUDIO).Language, "fre");
  // A full language name is refused with a message asking for a code of 2 or 3 letters.
  EXPECT_NE(
      Cli("convert --profile mp3 --audio-language french " + Quoted(tracks))
          .Errors.find("--audio-language needs a language code of 2 or 3 letters, not 'french'"),
      std::string::npos);
}

// The application logic: profile names and extensions, the audio-only
// rule, output names unique on disk and within a batch, and the output
// plan built from profile, overrides and source.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <cstring>

#include "app/logic/Profiles.h"

namespace fs = std::filesystem;

namespace {
// Every instance in one process names the same folder, because the path depends only on the
// process id. So one instance's destructor removes whatever another instance made there.
class TScratchFolder {
 public:
  TScratchFolder() {
    // For process id 1234 the folder is the temporary directory joined with
    // "tavrelle-profiles-1234". Putting the id in the name keeps test processes that run at the
    // same time out of each other's files.
    path_ = fs::temp_directory_path() / ("tavrelle-profiles-" + std::to_string(getpid()));
    fs::create_directories(path_);
  }
  // remove_all also takes the directory and the dangling symlink that the naming test leaves
  // behind.
  ~TScratchFolder() { fs::remove_all(path_); }
  // File("") yields the folder path followed by a separator. The batch test passes it as the
  // output folder.
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  // The temporary stream writes one byte and closes at the end of the statement, so the file
  // exists and is not empty before the next call.
  void Touch(const std::string& name) const { std::ofstream(File(name)) << "x"; }

 private:
  fs::path path_;
};

// The plan's picture values in the notation of the option texts.
std::string SizeText(const TVideoPlan& video) {
  // An empty text means the plan leaves the size open. Only the width is checked, so 640 by 480
  // gives "640x480" and a width of 0 or -1 gives "".
  return video.Width > 0 ? std::to_string(video.Width) + "x" + std::to_string(video.Height) : "";
}
std::string AspectText(const TVideoPlan& video) {
  // The ratio is printed as stored and not reduced, so a plan holding 640/480 gives "640:480" and
  // not "4:3".
  return video.Aspect.den > 0
             ? std::to_string(video.Aspect.num) + ":" + std::to_string(video.Aspect.den)
             : "";
}
std::string RateText(const TVideoPlan& video) {
  if (video.Rate.den <= 0) return "";
  // A whole rate prints bare, so 15/1 gives "15"; any other denominator keeps the fraction, as in
  // "30000/1001".
  return video.Rate.den == 1
             ? std::to_string(video.Rate.num)
             : std::to_string(video.Rate.num) + "/" + std::to_string(video.Rate.den);
}

// Fakes a probe of a 176x144 picture with mono audio at 32 kHz and 96 kb/s. A missing stream is
// marked with -1 in each of its fields.
TSourceDescription Source(const std::string& fileName, bool withAudio = true,
                          bool withVideo = true) {
  TSourceDescription source;
  source.FileName = fileName;
  // Zeroing both parts first leaves every field not set below, such as Rotation, at 0.
  std::memset(&source.Audio, 0, sizeof source.Audio);
  std::memset(&source.Video, 0, sizeof source.Video);
  source.Audio.Channels = withAudio ? 1 : -1;
  source.Audio.SampleRate = withAudio ? 32000 : -1;
  source.Audio.BitRate = withAudio ? 96000 : -1;
  source.Video.Width = withVideo ? 176 : -1;
  source.Video.Height = withVideo ? 144 : -1;
  // QCIF is shown at 4:3 (sample aspect 12:11).
  source.Video.AspectRatio = withVideo ? 4.0f / 3 : -1.0f;
  return source;
}

// Numbers count from 1, so Profile(1) is the first entry. The number must lie between 1 and
// OutputProfiles().size(), because nothing here checks the range.
const TOutputProfile& Profile(int number) {
  return OutputProfiles()[number - 1];
}
}  // namespace

// The captions are read in table order, so this list also fixes the order of the profiles.
TEST(Profiles, NamesAndExtensionsComeFromTheCaptions) {
  const std::pair<const char*, const char*> expected[] = {{"Xbox360 H.264 640x480", ".mp4"},
                                                          {"Xbox360 H.264 1280x720", ".mp4"},
                                                          {"Xbox360 H.264 1920x1080", ".mp4"},
                                                          {"Xbox360 MCE 640x480", ".avi"},
                                                          {"Xbox360 MCE 1280x720", ".avi"},
                                                          {"Xbox360 MCE 1920x1080", ".avi"},
                                                          {"Windows Media Video", ".wmv"},
                                                          {"Windows Media Audio", ".wma"},
                                                          {"MP3 MPEG Layer-3", ".mp3"},
                                                          {"MP4 H.264", ".mp4"},
                                                          {"MP4 HEVC", ".mp4"},
                                                          {"WebM VP9", ".webm"},
                                                          {"MKV AV1", ".mkv"},
                                                          {"AAC Audio", ".m4a"},
                                                          {"FLAC Lossless", ".flac"},
                                                          {"Opus Audio", ".opus"}};
  // Stopping on a count mismatch keeps the loop from indexing past the end of either list.
  ASSERT_EQ(OutputProfiles().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(ProfileName(OutputProfiles()[i].Caption), expected[i].first);
    EXPECT_EQ(ProfileExtension(OutputProfiles()[i].Caption), expected[i].second);
  }
}

TEST(Profiles, AudioOnlyExtensionsAreMatchedCaseSensitively) {
  // ".MP3" differs from ".mp3" only in case and is not audio-only; an empty extension is not
  // audio-only either.
  const std::pair<const char*, bool> cases[] = {{".mp3", true}, {".MP3", false}, {".flac", true},
                                                {".ra", true},  {".mp4", false}, {".avi", false},
                                                {"", false}};
  for (const auto& [extension, audioOnly] : cases)
    EXPECT_EQ(IsAudioOnlyExtension(extension), audioOnly) << "'" << extension << "'";
}

// The name is the source stem, the profile name in brackets and the new extension. While that name
// is taken, numbers [1], [2] and so on are tried in turn.
TEST(Profiles, OutputNamesNeverMeetAnExistingFile) {
  TScratchFolder folder;
  const std::string source = folder.File("party.avi");
  const std::string name = "Xbox360 H.264 640x480";
  EXPECT_EQ(MakeOutputFileName(source, ".mp4", name), folder.File("party (" + name + ").mp4"));
  folder.Touch("party (" + name + ").mp4");
  folder.Touch("party (" + name + " [1]).mp4");
  folder.Touch("party (" + name + " [2]).mp4");
  // A directory at the candidate name counts as taken, just as a file does.
  std::filesystem::create_directory(folder.File("party (" + name + " [3]).mp4"));
  // The link points at "gone", which never exists. The name still counts as taken, so the check
  // must look at the link itself and not at its target.
  std::filesystem::create_symlink(folder.File("gone"), folder.File("party (" + name + " [4]).mp4"));
  // Files take [1] and [2], the directory takes [3] and the dangling link takes [4], so the first
  // free name is [5].
  EXPECT_EQ(MakeOutputFileName(source, ".mp4", name), folder.File("party (" + name + " [5]).mp4"));
  // Only the file name's extension goes; dots in folder names stay.
  EXPECT_EQ(MakeOutputFileName("/media/v1.2/clip", ".mp3", "MP3 MPEG Layer-3"),
            "/media/v1.2/clip (MP3 MPEG Layer-3).mp3");
}

// Both sources have the stem "song" and go to one output folder. The namer remembers names it has
// already handed out, so the second source gets [1] even though nothing is on disk yet.
TEST(Profiles, SameStemsInOneBatchGetDistinctNames) {
  TScratchFolder out;
  TOutputNamer namer;
  const std::string name = "MP3 MPEG Layer-3";
  const std::string first =
      namer.Next(OutputSourcePath("/a/song.wav", false, out.File("")), ".mp3", name);
  const std::string second =
      namer.Next(OutputSourcePath("/b/song.wav", false, out.File("")), ".mp3", name);
  EXPECT_EQ(first, out.File("song (" + name + ").mp3"));
  EXPECT_EQ(second, out.File("song (" + name + " [1]).mp3"));
  // With true the source path comes back unchanged and the folder argument is ignored.
  EXPECT_EQ(OutputSourcePath("/a/song.wav", true, out.File("")), "/a/song.wav");
}

// Video is dropped in two cases: the profile is audio-only, or the source's extension is on the
// audio-only list. An audio-only plan takes its audio values from the source.
TEST(Profiles, AudioOnlyOutputsAndSourcesAskForNoVideo) {
  const TPlannedOutput mp3 = BuildOutputPlan(Profile(9), {}, Source("/in/clip.mp4"));
  EXPECT_TRUE(mp3.Video.Disabled);
  EXPECT_EQ(mp3.Audio.Codec, "libmp3lame");
  EXPECT_EQ(mp3.Audio.Channels, 1);  // the source's values
  EXPECT_EQ(mp3.Audio.SampleRate, 32000);
  EXPECT_EQ(mp3.Audio.Bitrate, 96000);
  EXPECT_EQ(SizeText(mp3.Video), "");
  // A disabled video part has its bitrate at -1 and its size open.
  EXPECT_EQ(mp3.Video.Bitrate, -1);
  EXPECT_TRUE(BuildOutputPlan(Profile(1), {}, Source("/in/song.mp3")).Video.Disabled);
  // The extension match is case-sensitive, so ".MP3" keeps the video of a video profile.
  EXPECT_FALSE(BuildOutputPlan(Profile(1), {}, Source("/in/SONG.MP3")).Video.Disabled);
  EXPECT_FALSE(BuildOutputPlan(Profile(1), {}, Source("/in/noextension")).Video.Disabled);
  TSourceDescription oggVideo = Source("/in/clip.ogg");
  // An .ogg source with a picture stream is treated as cover art unless HasMovingPicture is set.
  EXPECT_TRUE(BuildOutputPlan(Profile(1), {}, oggVideo).Video.Disabled) << "cover art only";
  oggVideo.HasMovingPicture = true;
  EXPECT_FALSE(BuildOutputPlan(Profile(1), {}, oggVideo).Video.Disabled) << "real video is kept";
  // An audio-only profile drops video even when the source has real moving pictures.
  EXPECT_TRUE(BuildOutputPlan(Profile(9), {}, oggVideo).Video.Disabled);
}

TEST(Profiles, OpenProfileValuesComeFromTheSource) {
  // WMV has no fixed size. It takes the source's 176x144 and its audio values, while the video
  // bitrate is the profile's fixed 1500000.
  const TPlannedOutput wmv = BuildOutputPlan(Profile(7), {}, Source("/in/clip.avi"));
  EXPECT_EQ(wmv.Video.Codec, "wmv2");
  EXPECT_EQ(SizeText(wmv.Video), "176x144");
  EXPECT_EQ(wmv.Video.Bitrate, 1500000);
  EXPECT_EQ(wmv.Audio.Channels, 1);
  EXPECT_EQ(wmv.Audio.SampleRate, 32000);
  EXPECT_EQ(wmv.Audio.Bitrate, 96000);
  const TPlannedOutput silent = BuildOutputPlan(Profile(7), {}, Source("/in/clip.avi", false));
  // With no audio stream the -1 values pass through to the plan unchanged.
  EXPECT_EQ(silent.Audio.Channels, -1);
  EXPECT_EQ(silent.Audio.SampleRate, -1);
  EXPECT_EQ(silent.Audio.Bitrate, -1);
  // No video stream to take a size from: the size stays open instead of
  // becoming "-1x-1", which no encoder accepts.
  EXPECT_EQ(SizeText(BuildOutputPlan(Profile(7), {}, Source("/in/clip.avi", true, false)).Video),
            "");
  // The H.264 profile has a fixed 640x480 frame and two audio channels. The aspect stays open
  // because the 4:3 source fills the 4:3 frame.
  const TPlannedOutput h264 = BuildOutputPlan(Profile(1), {}, Source("/in/clip.avi"));
  EXPECT_EQ(SizeText(h264.Video), "640x480");
  EXPECT_EQ(AspectText(h264.Video), "");
  EXPECT_EQ(h264.Audio.Channels, 2);
  EXPECT_EQ(AspectText(BuildOutputPlan(Profile(2), {}, Source("/in/clip.avi")).Video), "16:9");
  // A preset's size in any notation the engine reads; one it cannot read
  // is refused with its message.
  TOutputProfile preset = Profile(7);
  // "hd720" is an abbreviation for 1280x720. The picture is fitted inside that frame, so its width
  // plus both side bars must add up to 1280.
  preset.FrameSize = "hd720";
  const TVideoPlan hd = BuildOutputPlan(preset, {}, Source("/in/clip.avi")).Video;
  EXPECT_EQ(hd.Height, 720);
  EXPECT_EQ(hd.Width + hd.Pads.Left + hd.Pads.Right, 1280) << "the picture fitted into 1280x720";
  preset.FrameSize = "big";
  // A size the engine cannot read makes BuildOutputPlan throw instead of returning a plan.
  EXPECT_THROW(BuildOutputPlan(preset, {}, Source("/in/clip.avi")), std::exception);
}

// Bitrate overrides are given in kb/s and reach the plan in bits per second, so 64 becomes 64000
// and 800 becomes 800000.
TEST(Profiles, OverridesWinForEveryProfile) {
  TConversionOverrides overrides;
  overrides.AudioChannels = 1;
  overrides.AudioSampleRate = 22050;
  overrides.VideoBitrateKbps = 800;
  overrides.AudioBitrateKbps = 64;
  overrides.FrameWidth = 320;
  overrides.FrameHeight = 240;
  overrides.VideoAspect = "4:3";
  overrides.FrameRate = "15";
  for (int number = 1; number <= static_cast<int>(OutputProfiles().size()); ++number) {
    const TPlannedOutput record = BuildOutputPlan(Profile(number), overrides, Source("/in/c.avi"));
    EXPECT_EQ(record.Audio.Channels, 1) << number;
    EXPECT_EQ(record.Audio.SampleRate, 22050) << number;
    EXPECT_EQ(record.Audio.Bitrate, 64000) << number;
    // Video overrides have no effect on audio-only plans; their size, bitrate and rate stay open.
    if (record.Video.Disabled) {
      EXPECT_EQ(SizeText(record.Video), "") << number;
      EXPECT_EQ(record.Video.Bitrate, -1) << number;
      EXPECT_EQ(RateText(record.Video), "") << number;
    } else {
      EXPECT_EQ(SizeText(record.Video), "320x240") << number;
      EXPECT_EQ(record.Video.Bitrate, 800000) << number;
      EXPECT_EQ(AspectText(record.Video), "4:3") << number;
      EXPECT_EQ(RateText(record.Video), "15") << number;
    }
  }
}

TEST(Profiles, EveryProfileHasItsStableKey) {
  // The keys follow the same order as the captions in the first test.
  const char* const keys[] = {"xbox-h264-480", "xbox-h264-720", "xbox-h264-1080",
                              "mce-480",       "mce-720",       "mce-1080",
                              "wmv",           "wma",           "mp3",
                              "mp4-h264",      "mp4-hevc",      "webm-vp9",
                              "mkv-av1",       "m4a-aac",       "flac",
                              "opus"};
  ASSERT_EQ(OutputProfiles().size(), std::size(keys));
  for (size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(OutputProfiles()[i].Key, keys[i]);
}

// The profile's own codec decides: ".m4a" and ".opus" are not in the
// source-side list, and a profile without a video codec has no video.
TEST(Profiles, ProfilesWithoutVideoCodecAreAudioOnly) {
  // Every source here has video and an .mp4 name. So the only thing that disables video is an
  // empty VideoCodec in the profile, which is how the .m4a and .opus profiles end up audio-only.
  for (int number = 1; number <= static_cast<int>(OutputProfiles().size()); ++number) {
    const TPlannedOutput record = BuildOutputPlan(Profile(number), {}, Source("/in/c.mp4"));
    EXPECT_EQ(record.Video.Disabled, Profile(number).VideoCodec.empty()) << number;
    if (record.Video.Disabled) {
      EXPECT_EQ(SizeText(record.Video), "") << number;
    }
  }
}

TEST(Profiles, ModernProfilesAreQualityBasedAtTheSourcesSize) {
  // Covers the profiles after the first DeviceProfileCount, up to the thirteenth. Each one must
  // leave the bitrate at 0, keep the source's size, leave the rate open and put a crf line in
  // OptionText.
  for (int number = DeviceProfileCount + 1; number <= 13; ++number) {
    const TPlannedOutput record = BuildOutputPlan(Profile(number), {}, Source("/in/c.mp4"));
    EXPECT_EQ(record.Video.Bitrate, 0) << number << ": no fixed rate reaches the encoder";
    EXPECT_EQ(SizeText(record.Video), "176x144") << number;
    EXPECT_EQ(RateText(record.Video), "") << number;
    EXPECT_NE(record.OptionText.find("crf="), std::string::npos) << number;
  }
  // Only the eleventh profile, keyed mp4-hevc, is checked for the hvc1 tag.
  EXPECT_NE(BuildOutputPlan(Profile(11), {}, Source("/in/c.mp4")).OptionText.find("vtag=hvc1"),
            std::string::npos);
  // For the twelfth profile, keyed webm-vp9, the option text carries a zero video bitrate next to
  // its crf line.
  EXPECT_NE(BuildOutputPlan(Profile(12), {}, Source("/in/c.mp4")).OptionText.find("vb=0"),
            std::string::npos);
}

TEST(Profiles, ChannelsUpToTheLimitWithTheSurroundBitRate) {
  const struct {
    int Profile;
    int SourceChannels;
    int Channels;
    int Bitrate;
  } cases[] = {
      {10, 1, 1, 160000}, {10, 2, 2, 160000}, {10, 6, 6, 384000}, {10, 8, 6, 384000},
      {11, 6, 6, 384000}, {12, 6, 2, 128000}, {13, 1, 2, 128000}, {14, 2, 2, 192000},
      {14, 6, 6, 384000}, {15, 8, 8, 0},      {16, 6, 2, 128000},
  };
  for (const auto& c : cases) {
    TSourceDescription source = Source("/in/c.mkv");
    source.Audio.Channels = c.SourceChannels;
    const TPlannedOutput record = BuildOutputPlan(Profile(c.Profile), {}, source);
    EXPECT_EQ(record.Audio.Channels, c.Channels) << c.Profile << "/" << c.SourceChannels;
    EXPECT_EQ(record.Audio.Bitrate, c.Bitrate) << c.Profile << "/" << c.SourceChannels;
  }
  TConversionOverrides overrides;
  overrides.AudioBitrateKbps = 96;
  TSourceDescription surround = Source("/in/c.mkv");
  surround.Audio.Channels = 6;
  // An override of 96 kb/s beats the 384000 that a 6-channel source would otherwise get.
  EXPECT_EQ(BuildOutputPlan(Profile(10), overrides, surround).Audio.Bitrate, 96000);
  // The 32 kHz source is raised to 48000 Hz by profile 12.
  EXPECT_EQ(BuildOutputPlan(Profile(12), {}, surround).Audio.SampleRate, 48000);
}

// The devices keep a text subtitle in MP4 as mov_text; the modern profiles
// keep subtitles wherever the container holds them: converted to mov_text in
// MP4 and WebVTT in WebM, in Matroska as the engine finds them.
TEST(Profiles, SubtitlesStayWhereTheContainerHoldsThem) {
  const struct {
    int Profile;
    bool Subtitle;
    bool Text;
    // Codec is null when the subtitle is dropped and "" when it is kept with no codec line, so
    // these two values must stay distinct.
    const char* Codec;  // null: dropped; "": kept without a codec line
  } cases[] = {
      {1, true, true, "mov_text"}, {1, true, false, nullptr},    {4, true, true, nullptr},
      {7, true, true, nullptr},    {10, true, true, "mov_text"}, {11, true, false, "mov_text"},
      {10, false, false, nullptr}, {12, true, true, "webvtt"},   {13, true, true, ""},
      {13, true, false, ""},       {13, false, false, nullptr},  {14, true, true, nullptr},
      {16, true, true, nullptr},
  };
  for (const auto& c : cases) {
    // Each failure is labelled, for instance "13 subtitle text".
    SCOPED_TRACE(std::to_string(c.Profile) + (c.Subtitle ? " subtitle" : "") +
                 (c.Text ? " text" : ""));
    TSourceDescription source = Source("/in/c.mkv");
    source.HasSubtitle = c.Subtitle;
    source.HasTextSubtitle = c.Text;
    const TPlannedOutput record = BuildOutputPlan(Profile(c.Profile), {}, source);
    EXPECT_EQ(record.Subtitle.Disabled, c.Codec == nullptr);
    // A dropped subtitle must leave SubtitleCodec empty.
    EXPECT_EQ(record.Defaults.SubtitleCodec, c.Codec ? c.Codec : "");
  }
}

TEST(Profiles, OptionLinesAreJoinedByOneLineBreak) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"", "a=1", "a=1"}, {"a=1", "", "a=1"}, {"a=1", "b", "a=1\nb"}, {"a=1\n", "b", "a=1\nb"}};
  for (const auto& [text, lines, joined] : cases) {
    std::string result = text;
    AppendOptionLines(result, lines);
    EXPECT_EQ(result, joined);
  }
}

namespace {
// One picture case. FrameSize is the picture inside the frame, a pad of -1 means no bar on that
// side, and VideoAspect is the expected AspectText.
struct TShapeCase {
  const char* Name;
  int Profile;
  int Width, Height;  // as stored
  float Aspect;       // display aspect as stored
  int Rotation;
  const char* FrameSize;  // the picture inside the frame
  int Top, Bottom, Left, Right;
  const char* VideoAspect;
};

// Only the picture fields are replaced; the audio and the file name stay as Source() sets them.
TSourceDescription PictureSource(const TShapeCase& test) {
  TSourceDescription source = Source("/in/clip.mp4");
  source.Video.Width = test.Width;
  source.Video.Height = test.Height;
  source.Video.AspectRatio = test.Aspect;
  source.Video.Rotation = test.Rotation;
  return source;
}
}  // namespace

// A picture keeps its own shape inside a frame of fixed size and display
// aspect: scaled to fit, centred between even black bars.
TEST(Profiles, PicturesKeepTheirShapeInFixedFrames) {
  constexpr float Wide = 16.0f / 9, Standard = 4.0f / 3, Cinema = 21.0f / 9;
  constexpr float Portrait = 9.0f / 16;
  // Example: a 4:3 picture at height 720 is 960 wide, which leaves 320 split as 160 and 160. A
  // 21:9 picture at width 1280 is 548 high after rounding to even, with bars of 86. A 9:16 picture
  // is 405 wide, rounded to 406, leaving 874; that is split into the even bars 436 and 438, with
  // the smaller bar on the left.
  const TShapeCase cases[] = {
      {"4:3 into 1280x720 16:9", 2, 640, 480, Standard, 0, "960x720", -1, -1, 160, 160, "16:9"},
      {"16:9 into 1280x720 16:9", 2, 1280, 720, Wide, 0, "1280x720", -1, -1, -1, -1, "16:9"},
      {"21:9 into 1280x720 16:9", 2, 840, 360, Cinema, 0, "1280x548", 86, 86, -1, -1, "16:9"},
      {"portrait into 1280x720", 2, 1080, 1920, Portrait, 0, "406x720", -1, -1, 436, 438, "16:9"},
      {"PAL 64:45 into 1280x720", 2, 720, 576, Wide, 0, "1280x720", -1, -1, -1, -1, "16:9"},
      {"PAL 16:15 into 1280x720", 2, 720, 576, Standard, 0, "960x720", -1, -1, 160, 160, "16:9"},
      {"turned 90 into 1280x720", 2, 1920, 1080, Wide, 90, "406x720", -1, -1, 436, 438, "16:9"},
      {"turned 270 into 1280x720", 2, 1920, 1080, Wide, 270, "406x720", -1, -1, 436, 438, "16:9"},
      {"turned 180 into 1280x720", 2, 1280, 720, Wide, 180, "1280x720", -1, -1, -1, -1, "16:9"},
      {"4:3 into 1920x1080 16:9", 3, 640, 480, Standard, 0, "1440x1080", -1, -1, 240, 240, "16:9"},
      {"4:3 into 640x480 16:9", 4, 640, 480, Standard, 0, "480x480", -1, -1, 80, 80, "16:9"},
      {"16:9 into 640x480 16:9", 4, 1280, 720, Wide, 0, "640x480", -1, -1, -1, -1, "16:9"},
      {"21:9 into 640x480 16:9", 4, 840, 360, Cinema, 0, "640x366", 56, 58, -1, -1, "16:9"},
      {"portrait into 640x480 16:9", 4, 1080, 1920, Portrait, 0, "202x480", -1, -1, 218, 220,
       "16:9"},
      {"PAL 64:45 into 640x480 16:9", 4, 720, 576, Wide, 0, "640x480", -1, -1, -1, -1, "16:9"},
      {"PAL 16:15 into 1280x720 MCE", 5, 720, 576, Standard, 0, "960x720", -1, -1, 160, 160,
       "16:9"},
      {"turned 90 into 1920x1080 MCE", 6, 1920, 1080, Wide, 90, "608x1080", -1, -1, 656, 656,
       "16:9"},
      // The first profile's frame is 4:3 by its size.
      {"4:3 into 640x480", 1, 320, 240, Standard, 0, "640x480", -1, -1, -1, -1, ""},
      {"16:9 into 640x480", 1, 1280, 720, Wide, 0, "640x360", 60, 60, -1, -1, "640:480"},
      {"PAL 64:45 into 640x480", 1, 720, 576, Wide, 0, "640x360", 60, 60, -1, -1, "640:480"},
      {"turned 270 into 640x480", 1, 1920, 1080, Wide, 270, "270x480", -1, -1, 184, 186, "640:480"},
      // The source's own frame: upright and even, no bars.
      {"turned 90 into WMV", 7, 1920, 1080, Wide, 90, "1080x1920", -1, -1, -1, -1, ""},
      {"PAL 64:45 into WMV", 7, 720, 576, Wide, 0, "720x576", -1, -1, -1, -1, ""},
      {"odd size into WMV", 7, 175, 99, 175.0f / 99, 0, "176x100", -1, -1, -1, -1, ""},
      {"nearly 4:3 into 640x480", 1, 352, 288, 1.35f, 0, "640x480", -1, -1, -1, -1, ""},
  };
  for (const TShapeCase& test : cases) {
    const TPlannedOutput record = BuildOutputPlan(Profile(test.Profile), {}, PictureSource(test));
    EXPECT_EQ(SizeText(record.Video), test.FrameSize) << test.Name;
    EXPECT_EQ(record.Video.Pads.Top, test.Top) << test.Name;
    EXPECT_EQ(record.Video.Pads.Bottom, test.Bottom) << test.Name;
    EXPECT_EQ(record.Video.Pads.Left, test.Left) << test.Name;
    EXPECT_EQ(record.Video.Pads.Right, test.Right) << test.Name;
    EXPECT_EQ(AspectText(record.Video), test.VideoAspect) << test.Name;
    // No pad colour is chosen here, and the plan's bars are black, 0x000000.
    EXPECT_EQ(record.Video.PadColor, 0x000000) << test.Name;
  }
}

// The device profiles' players take 8-bit 4:2:0 pictures; the caller's own
// option lines go over the plan's defaults and win.
TEST(Profiles, VideoProfilesAskFor8Bit420Pictures) {
  // The pixel format is set as a plan default and never as an option line, so OptionText stays
  // empty. Audio-only plans leave the format empty.
  for (int number = 1; number <= 9; ++number) {
    const TPlannedOutput record = BuildOutputPlan(Profile(number), {}, Source("/in/c.mp4"));
    EXPECT_EQ(record.Defaults.PixelFormat, record.Video.Disabled ? "" : "yuv420p") << number;
    EXPECT_EQ(record.OptionText, "") << number;
  }
  const TPlannedOutput own =
      BuildOutputPlan(Profile(1), {}, Source("/in/c.mp4"), "pix_fmt=yuv444p");
  // The caller's option line is added to OptionText while the default stays as it is, so the
  // option line decides the format.
  EXPECT_EQ(own.Defaults.PixelFormat, "yuv420p");
  EXPECT_EQ(own.OptionText, "pix_fmt=yuv444p") << "the user's line goes over the default";
}

// The other video profiles keep the source's depth but give 4:2:0 pictures
// from RGB, 4:4:4 and 4:2:2 sources; a source already 4:2:0 is left as it is.
TEST(Profiles, ModernProfilesGive420Pictures) {
  const struct {
    const char* Name;
    int Depth;
    bool Is420;
    const char* Expected;  // the plan's default, under the profile's own lines
  } cases[] = {
      {"4:2:0 8-bit", 8, true, ""},
      {"4:2:0 10-bit", 10, true, ""},
      {"RGB or 4:4:4 8-bit", 8, false, "yuv420p"},
      {"4:2:2 10-bit", 10, false, "yuv420p10le"},
  };
  // The profiles are found by key rather than by number, so reordering the table does not change
  // what is tested.
  for (const auto& key : {"mp4-hevc", "webm-vp9", "mkv-av1"}) {
    const auto& profiles = OutputProfiles();
    const auto profile = std::find_if(profiles.begin(), profiles.end(),
                                      [&](const TOutputProfile& p) { return p.Key == key; });
    ASSERT_NE(profile, profiles.end()) << key;
    for (const auto& c : cases) {
      TSourceDescription source = Source("/in/c.mkv");
      source.PictureDepth = c.Depth;
      source.PictureIs420 = c.Is420;
      const TPlannedOutput record = BuildOutputPlan(*profile, {}, source);
      EXPECT_EQ(record.Defaults.PixelFormat, c.Expected) << key << ", " << c.Name;
      // None of the profile's own option lines sets the pixel format; it is only ever set as a
      // default.
      EXPECT_EQ(record.OptionText.find("pix_fmt"), std::string::npos) << key << ", " << c.Name;
    }
  }
  TSourceDescription rgb = Source("/in/c.gif");
  rgb.PictureIs420 = false;
  const TPlannedOutput own = BuildOutputPlan(Profile(11), {}, rgb, "pix_fmt=yuv444p");
  // If there is no line break, rfind returns npos and npos plus 1 wraps to 0, so the whole text is
  // compared.
  EXPECT_EQ(own.OptionText.substr(own.OptionText.rfind('\n') + 1), "pix_fmt=yuv444p")
      << "the user's line comes last";
}

// The overrides fix the frame too: a size of their own, or an aspect that
// the source's own frame size is shown at.
TEST(Profiles, OverriddenFramesKeepThePictureShape) {
  TShapeCase wide{"", 7, 1280, 720, 16.0f / 9, 0, "", 0, 0, 0, 0, ""};
  TConversionOverrides aspect;
  aspect.VideoAspect = "4:3";
  // The frame keeps the source's 1280x720 size but is shown at 4:3. The 16:9 picture is then 720
  // times 0.75, which is 540 high, leaving bars of 90 top and bottom.
  TPlannedOutput record = BuildOutputPlan(Profile(7), aspect, PictureSource(wide));
  EXPECT_EQ(SizeText(record.Video), "1280x540");
  EXPECT_EQ(record.Video.Pads.Top, 90);
  EXPECT_EQ(record.Video.Pads.Bottom, 90);
  EXPECT_EQ(AspectText(record.Video), "4:3");
  TShapeCase standard{"", 2, 640, 480, 4.0f / 3, 0, "", 0, 0, 0, 0, ""};
  TConversionOverrides size;
  size.FrameWidth = 320;
  size.FrameHeight = 240;
  // The profile's 16:9 aspect stays, so a 4:3 picture in the 320x240 frame is 320 times 0.75,
  // which is 240 wide, leaving bars of 40.
  record = BuildOutputPlan(Profile(2), size, PictureSource(standard));
  EXPECT_EQ(SizeText(record.Video), "240x240");
  EXPECT_EQ(record.Video.Pads.Left, 40);
  EXPECT_EQ(record.Video.Pads.Right, 40);
  EXPECT_EQ(AspectText(record.Video), "16:9");
  // Without an aspect, the 16:9 picture is 320 divided by 16/9, which is 180 high, leaving bars of
  // 30.
  record = BuildOutputPlan(Profile(7), size, PictureSource(wide));
  EXPECT_EQ(SizeText(record.Video), "320x180") << "a frame of its own size is 4:3 by its size";
  EXPECT_EQ(record.Video.Pads.Top, 30);
  EXPECT_EQ(AspectText(record.Video), "320:240");
}

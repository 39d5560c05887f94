/*
 * Runs the tavrelle-cli probe command as a child process on generated clips, then checks the JSON
 * line it prints for each file, its exit status and its error output. A suite-wide fixture creates
 * one media folder and loads the libraries from the lib folder beside the test executable before
 * any test runs. Every run goes through RunProgram, which keeps standard error in a file under
 * that folder. Most members are read with JsonMember, a plain string search over one line. The
 * stream list is an array, so it is parsed with nlohmann::json. The tests expect status 0 when
 * every file is described, 1 when a file does not open, 2 for a usage mistake and 3 when the
 * libraries do not load.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "Src/engine/LibraryLoader.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "platform/Environment.h"
#include "tests/CommandRun.h"
#include "tests/media/MediaGen.h"

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {
std::string BinFolder() {
  // The trailing slash lets callers append a file name or "lib" directly.
  return ExecutableFolder() + "/";
}

// Runs the program with the arguments given (already quoted) and collects
// its exit status and both outputs.
TRun RunProgram(const std::string& program, const std::string& arguments,
                const std::string& scratch) {
  // Every run of the suite passes the media folder as scratch, so all runs write their standard
  // error to this same path.
  const std::string errors = scratch + "/stderr.txt";
  // The program path is quoted here, but the arguments are passed through as given, so callers
  // must quote file names themselves.
  const std::string command = Quoted(program) + " " + arguments;
  return RunCommand(command, errors);
}

// The text of one member of a one-line JSON object, nested members named
// with dots ("Video.Width"). Strings keep their quotes; "" when absent.
std::string JsonMember(const std::string& json, const std::string& path) {
  std::string scope = json;
  std::string rest = path;
  // Each pass narrows scope to one nested object. For "Video.Width" the first pass finds "Video":{
  // and the loop ends with rest = "Width".
  for (size_t dot; (dot = rest.find('.')) != std::string::npos; rest = rest.substr(dot + 1)) {
    const std::string key = "\"" + rest.substr(0, dot) + "\":{";
    const size_t start = scope.find(key);
    if (start == std::string::npos) return "";
    // open is the index of the '{' that the key ends with. The substring runs from there to the
    // first '}' after it, so scope holds the object only while it contains no nested object.
    const size_t open = start + key.size() - 1;
    scope = scope.substr(open, scope.find('}', open) - open + 1);
  }
  // The colon in the key keeps "StartTime" from matching "StartTimeUs". Either key could still
  // match a same-named member in an earlier nested object.
  const std::string key = "\"" + rest + "\":";
  const size_t start = scope.find(key);
  if (start == std::string::npos) return "";
  const size_t valueStart = start + key.size();
  // A string value is walked to its closing quote. A backslash skips the character after it, so an
  // escaped \" does not end the string.
  if (scope[valueStart] == '"') {
    size_t end = valueStart + 1;
    while (end < scope.size() && scope[end] != '"') end += scope[end] == '\\' ? 2 : 1;
    // The result keeps both quotes, which is why callers compare against "\"h264\"".
    return scope.substr(valueStart, end - valueStart + 1);
  }
  // A number, true, false or null runs up to the next ',' or '}'. For {"Width":160} this gives
  // "160".
  return scope.substr(valueStart, scope.find_first_of(",}", valueStart) - valueStart);
}

class CliProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder is created before the library check, so TearDownTestSuite has something to delete
    // even when loading fails.
    media_ = new TMediaFolder("tavrelle-cli-probe");
    // Loads the libraries into the test process, which this suite needs for av_log_set_level below
    // and for the libavcodec version macro used in the status-three test.
    ASSERT_TRUE(LoadAllLibraries(BinFolder() + "lib", true)) << LoadAllError();
    // Silences the library's own logging in the test process. It does not affect the child
    // program.
    AVUtilApi.av_log_set_level(AV_LOG_QUIET);
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }
  static TMediaFolder& Media() { return *media_; }

  static TRun Probe(const std::string& arguments) {
    // Every probe runs the copy of tavrelle-cli that sits beside the test executable. The media
    // folder serves as scratch.
    return RunProgram(BinFolder() + "tavrelle-cli", "probe " + arguments, Media().Path());
  }

 private:
  // Shared by every test in the suite. It lives from SetUpTestSuite to TearDownTestSuite.
  static inline TMediaFolder* media_ = nullptr;
};

// Three files go in one call, and the output must be one line per file, in argument order.
TEST_F(CliProbe, DescribesEveryFileOnItsOwnLine) {
  const std::string mp4 = Media().Clip(TMediaKind::Mp4);
  const std::string videoOnly = Media().Clip(TMediaKind::VideoOnly);
  // Quotes and backslashes in a name must come out escaped.
  const std::string oddName =
      Media().Clip("odd \"name\" \\ tone.wav", TMediaKind::Wav, TMediaOptions{});
  const TRun run = Probe(Quoted(mp4) + " " + Quoted(videoOnly) + " " + Quoted(oddName));
  EXPECT_EQ(run.Status, 0) << run.Errors;
  // The later indexing of Lines[1] and Lines[2] relies on this assertion stopping the test.
  ASSERT_EQ(run.Lines.size(), 3u);

  const std::string& both = run.Lines[0];
  // File echoes the path exactly as it was passed.
  EXPECT_EQ(JsonMember(both, "File"), "\"" + mp4 + "\"");
  // The Mp4 clip holds one second of 160x120, 25 fps H.264 video as stream 0 and stereo 44.1 kHz
  // AAC audio as stream 1. A kind with no stream reports -1 as its first index.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"StreamCount", "2"},          {"ProgramCount", "0"},
      {"AudioStreamCount", "1"},     {"VideoStreamCount", "1"},
      {"SubtitleStreamCount", "0"},  {"FirstAudioStream", "1"},
      {"FirstVideoStream", "0"},     {"FirstSubtitleStream", "-1"},
      {"DurationUs", "1000000"},     {"Video.CodecName", "\"h264\""},
      {"Video.Width", "160"},        {"Video.Height", "120"},
      {"Video.FrameRateNum", "25"},  {"Video.FrameRateDen", "1"},
      {"Video.AspectRatio", "0"},    {"Video.PixelFormat", "0"},
      {"Video.Rotation", "0"},       {"Audio.CodecName", "\"aac\""},
      {"Audio.SampleRate", "44100"}, {"Audio.Channels", "2"},
      {"Audio.StartTimeUs", "0"},    {"Audio.DurationUs", "1000000"},
  };
  for (const auto& [member, value] : expected) EXPECT_EQ(JsonMember(both, member), value) << member;
  // A file that opened has no Error member at all, so JsonMember returns the empty string.
  EXPECT_EQ(JsonMember(both, "Error"), "");

  // A file with no audio stream writes Audio as the literal null rather than leaving the member
  // out.
  EXPECT_EQ(JsonMember(run.Lines[1], "Audio"), "null");
  EXPECT_EQ(JsonMember(run.Lines[1], "Video.CodecName"), "\"mpeg4\"");
  // The aspect ratio is printed as a decimal with six places. Elsewhere in this test it is 0.
  EXPECT_EQ(JsonMember(run.Lines[1], "Video.AspectRatio"), "1.333333");
  EXPECT_EQ(JsonMember(run.Lines[1], "Video.Rotation"), "0");

  EXPECT_THAT(run.Lines[2], StartsWith("{\"File\":\""));
  // In the JSON the name's quotes come out as \" and its backslash as \\.
  EXPECT_THAT(run.Lines[2], HasSubstr("odd \\\"name\\\" \\\\ tone.wav\""));
  EXPECT_EQ(JsonMember(run.Lines[2], "Video"), "null");
  EXPECT_EQ(JsonMember(run.Lines[2], "Audio.CodecName"), "\"pcm_s16le\"");
  // A WAV clip has no start time, so the raw value is the smallest int64_t. The microsecond member
  // then reads -1 instead of a scaled version of that number.
  EXPECT_EQ(JsonMember(run.Lines[2], "Audio.StartTime"), "-9223372036854775808");
  EXPECT_EQ(JsonMember(run.Lines[2], "Audio.StartTimeUs"), "-1");
}

// Rotation is read from the display rotation tagged in the file. Width stays at the coded 160, not
// swapped for the 270-degree turn.
TEST_F(CliProbe, ReportsTheDisplayRotation) {
  TMediaOptions options;
  options.DurationSec = 0.2;
  options.RotationDegrees = 270;
  const TRun run = Probe(Quoted(Media().Clip("turned.mp4", TMediaKind::Mp4, options)));
  EXPECT_EQ(run.Status, 0) << run.Errors;
  ASSERT_EQ(run.Lines.size(), 1u);
  EXPECT_EQ(JsonMember(run.Lines[0], "Video.Rotation"), "270");
  EXPECT_EQ(JsonMember(run.Lines[0], "Video.Width"), "160");
}

// The colour description and the dynamic range as the file states them: an
// SDR clip that says nothing, and HDR10 and HLG clips as phones record them.
TEST_F(CliProbe, ReportsTheColoursAndTheDynamicRange) {
  // The skip covers the whole table, so the SDR row is skipped too when the encoder is missing.
  if (!HasEncoder("libx265")) GTEST_SKIP() << "no libx265 encoder";
  TMediaOptions options;
  options.DurationSec = 0.2;
  const struct {
    TMediaKind Kind;
    const char* Name;
    const char* Primaries;
    const char* Transfer;
    const char* Matrix;
    const char* Range;
    const char* Hdr;
  } cases[] = {
      {TMediaKind::Mp4, "sdr.mp4", "unknown", "unknown", "unknown", "unknown", "none"},
      {TMediaKind::Hdr10, "hdr10.mp4", "bt2020", "smpte2084", "bt2020nc", "tv", "HDR10"},
      {TMediaKind::Hlg, "hlg.mp4", "bt2020", "arib-std-b67", "bt2020nc", "tv", "HLG"},
  };
  for (const auto& c : cases) {
    // Each row makes its own clip by name and kind, and probes it in a separate run.
    const TRun run = Probe(Quoted(Media().Clip(c.Name, c.Kind, options)));
    EXPECT_EQ(run.Status, 0) << run.Errors;
    ASSERT_EQ(run.Lines.size(), 1u) << c.Name;
    const std::string& line = run.Lines[0];
    EXPECT_EQ(JsonMember(line, "Video.Primaries"), std::string("\"") + c.Primaries + "\"")
        << c.Name;
    EXPECT_EQ(JsonMember(line, "Video.Transfer"), std::string("\"") + c.Transfer + "\"") << c.Name;
    EXPECT_EQ(JsonMember(line, "Video.Matrix"), std::string("\"") + c.Matrix + "\"") << c.Name;
    EXPECT_EQ(JsonMember(line, "Video.Range"), std::string("\"") + c.Range + "\"") << c.Name;
    // HDR is "none", "HDR10" or "HLG", decided from the tagged transfer. The SDR row, whose file
    // tags nothing, reports "unknown" for the four colour members.
    EXPECT_EQ(JsonMember(line, "Video.HDR"), std::string("\"") + c.Hdr + "\"") << c.Name;
  }
}

// Every stream is listed with its kind, codec, language and flags; the
// cover is an attached picture, not a second video.
TEST_F(CliProbe, ListsEveryStreamAndTheChapters) {
  TMediaOptions options;
  options.DurationSec = 0.2;
  // One language per stream in order: video untagged, audio French, subtitle English. The cover
  // comes as a fourth stream.
  options.Languages = {"", "fre", "eng"};
  options.Cover = true;
  const TRun run = Probe(Quoted(Media().Clip("tracks.mkv", TMediaKind::Matroska, options)));
  ASSERT_EQ(run.Status, 0) << run.Errors;
  ASSERT_EQ(run.Lines.size(), 1u);
  // Streams is an array, which JsonMember cannot address, so the line is parsed in full here.
  const nlohmann::json line = nlohmann::json::parse(run.Lines[0]);
  EXPECT_EQ(line["ChapterCount"], 0);
  const nlohmann::json& streams = line["Streams"];
  // The cover counts as a stream, so there are four, not three.
  ASSERT_EQ(streams.size(), 4u) << run.Lines[0];
  const std::vector<std::tuple<const char*, const char*, bool>> expected = {
      {"video", "", false},
      {"audio", "fre", false},
      {"subtitle", "eng", false},
      {"video", "", true}};
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& [kind, language, cover] = expected[i];
    EXPECT_EQ(streams[i]["Kind"], kind) << i;
    EXPECT_EQ(streams[i]["Language"], language) << i;
    // Only the cover is flagged AttachedPicture, even though its Kind is "video" like the first
    // stream's.
    EXPECT_EQ(streams[i]["AttachedPicture"], cover) << i;
  }
  // The cover is stored as an MJPEG picture.
  EXPECT_EQ(streams[3]["Codec"], "mjpeg");
}

TEST_F(CliProbe, AFileThatDoesNotOpenGivesItsReasonAndStatusOne) {
  const std::string good = Media().Clip(TMediaKind::Mp3);
  const std::string bad = Media().Empty("empty.bin");
  // The unreadable file comes first, to show that a failure does not stop the files after it.
  const TRun run = Probe(Quoted(bad) + " " + Quoted(good));
  // Any file that fails makes the status 1, even though the other file was described.
  EXPECT_EQ(run.Status, 1);
  ASSERT_EQ(run.Lines.size(), 2u);
  // The failed line has only File and Error. The error repeats the path before the reason.
  EXPECT_EQ(run.Lines[0], "{\"File\":\"" + bad + "\",\"Error\":\"" + bad + ": Unknown format\"}");
  EXPECT_EQ(JsonMember(run.Lines[1], "Audio.CodecName"), "\"mp3\"");
}

// Each row runs the program directly with no probe prefix, so "probe" with no file and an unknown
// command are both tested.
TEST_F(CliProbe, UsageMistakesGiveStatusTwo) {
  const struct {
    const char* Arguments;
    int Status;
    bool UsageOnStandardOutput;
  } cases[] = {
      {"", 2, false}, {"probe", 2, false}, {"transmogrify x", 2, false}, {"--help", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Arguments);
    const TRun run = RunProgram(BinFolder() + "tavrelle-cli", c.Arguments, Media().Path());
    EXPECT_EQ(run.Status, c.Status);
    const std::string usage =
        c.UsageOnStandardOutput ? (run.Lines.empty() ? "" : run.Lines.front()) : run.Errors;
    EXPECT_THAT(usage, HasSubstr("usage: tavrelle-cli probe FILE..."));
  }
}

TEST_F(CliProbe, MissingLibraryFolderIsReportedWithStatusThree) {
  // A folder with only the program in it and no lib folder beside it.
  const std::string alone = Media().FilePath("alone");
  fs::create_directories(alone);
  const std::string program = alone + "/tavrelle-cli";
  // overwrite_existing lets the test run again over a copy left by a previous run.
  fs::copy_file(BinFolder() + "tavrelle-cli", program, fs::copy_options::overwrite_existing);
  const TRun run =
      RunProgram(program, "probe " + Quoted(Media().Clip(TMediaKind::Mp3)), Media().Path());
  EXPECT_EQ(run.Status, 3);
  // A library failure ends the run before any file is probed, so standard output stays empty.
  EXPECT_TRUE(run.Lines.empty());
  // The library name carries the libavcodec major version this test was built against.
  const std::string codecLibrary = "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR);
  EXPECT_THAT(run.Errors, StartsWith("tavrelle-cli: Load libraray " + codecLibrary + " error: "));
  // A load failure must not be reported as a usage mistake.
  EXPECT_THAT(run.Errors, Not(HasSubstr("usage")));
}
}  // namespace

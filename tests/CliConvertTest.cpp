// "tavrelle-cli convert" and "profiles" end to end on generated media: the
// nine profiles, the overrides, unique names, failures, usage errors, JSON
// events and Ctrl-C.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "CommandRun.h"
#include "TranscodeTestSupport.h"

namespace fs = std::filesystem;

namespace {
// Function-local static, so every test in the process shares one media folder, created on the
// first call; generated clips, copied sources and all output folders live under it.
TMediaFolder& Media() {
  static TMediaFolder folder("tavrelle-cliconvert");
  return folder;
}

// The CLI binary is expected beside the test executable, in the folder ExecutableFolder() names.
std::string Cli() {
  return ExecutableFolder() + "/tavrelle-cli";
}

// Every call hands RunCommand the same stderr path, so two Convert calls must not run at the same
// time. The arguments are pasted into a shell command as they are, so callers quote each path with
// Quoted themselves.
TRun Convert(const std::string& arguments) {
  const std::string errors = Media().FilePath("stderr.txt");
  // No presets of the user's own.
  const std::string command = "XDG_CONFIG_HOME=/nonexistent " + Quoted(Cli()) + " " + arguments;
  return RunCommand(command, errors);
}

// A fresh, empty output folder.
std::string OutFolder(const std::string& name) {
  // Removing the folder first wipes whatever an earlier test, loop iteration or run left there;
  // FileCount and the expected output names depend on starting empty.
  const std::string folder = Media().FilePath(name);
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// Counts direct entries only, folders included, without descending into them.
size_t FileCount(const std::string& folder) {
  return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
}
}  // namespace

// One stereo source of 160x120 goes through each profile in turn. Profiles 1 to 6 scale to a fixed
// size and resample to 48000 Hz, profile 7 keeps the source's size and rate, and profiles 8 and 9
// give sound only.
TEST(CliConvert, EveryProfileGivesItsCodecsSizesAndRates) {
  const std::string source = Media().Clip(TMediaKind::Mp4);  // 160x120, 44100 Hz stereo
  const struct {
    int Profile;
    AVCodecID Video;  // AV_CODEC_ID_NONE: no video stream
    int Width, Height;
    AVCodecID Audio;
    int SampleRate;
  } cases[] = {
      {1, AV_CODEC_ID_H264, 640, 480, AV_CODEC_ID_AAC, 48000},
      {2, AV_CODEC_ID_H264, 1280, 720, AV_CODEC_ID_AAC, 48000},
      {3, AV_CODEC_ID_H264, 1920, 1080, AV_CODEC_ID_AAC, 48000},
      {4, AV_CODEC_ID_MSMPEG4V2, 640, 480, AV_CODEC_ID_PCM_S16LE, 48000},
      {5, AV_CODEC_ID_MSMPEG4V2, 1280, 720, AV_CODEC_ID_PCM_S16LE, 48000},
      {6, AV_CODEC_ID_MSMPEG4V2, 1920, 1080, AV_CODEC_ID_PCM_S16LE, 48000},
      {7, AV_CODEC_ID_WMV2, 160, 120, AV_CODEC_ID_WMAV2, 44100},
      {8, AV_CODEC_ID_NONE, 0, 0, AV_CODEC_ID_WMAV2, 44100},
      {9, AV_CODEC_ID_NONE, 0, 0, AV_CODEC_ID_MP3, 44100},
  };
  // All nine runs write into one folder. Each run prints the path of its single output on stdout,
  // and that path is what Summarise opens.
  const std::string out = OutFolder("profiles");
  for (const auto& c : cases) {
    const TRun run = Convert("convert --profile " + std::to_string(c.Profile) + " --out " +
                             Quoted(out) + " " + Quoted(source));
    ASSERT_EQ(run.Status, 0) << c.Profile << ": " << run.Errors;
    ASSERT_EQ(run.Lines.size(), 1u) << c.Profile;
    const TFileSummary summary = Summarise(run.Lines[0]);
    ASSERT_TRUE(summary.Opened) << run.Lines[0];
    const TStreamSummary* video = summary.First(AVMEDIA_TYPE_VIDEO);
    if (c.Video == AV_CODEC_ID_NONE) {
      EXPECT_EQ(video, nullptr) << c.Profile;
    } else {
      ASSERT_NE(video, nullptr) << c.Profile;
      EXPECT_EQ(video->CodecId, c.Video) << c.Profile;
      EXPECT_EQ(video->Width, c.Width) << c.Profile;
      EXPECT_EQ(video->Height, c.Height) << c.Profile;
      // More than 20 frames shows the whole clip was encoded, not just its start.
      EXPECT_GT(video->Frames, 20) << c.Profile;
    }
    const TStreamSummary* audio = summary.First(AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(audio, nullptr) << c.Profile;
    EXPECT_EQ(audio->CodecId, c.Audio) << c.Profile;
    EXPECT_EQ(audio->SampleRate, c.SampleRate) << c.Profile;
    EXPECT_EQ(audio->Channels, 2) << c.Profile;
    // The generated clip lasts about one second, so a duration within 0.15 s of 1.0 means no sound
    // was cut or padded.
    EXPECT_NEAR(audio->Duration(), 1.0, 0.15) << c.Profile;
  }
}

// Each override replaces a value of profile 1. With --fps 15 on the roughly one-second clip, about
// 15 frames are expected, give or take 2. The two bit rates are passed but not checked here.
TEST(CliConvert, OverridesReachTheOutput) {
  const std::string out = OutFolder("overrides");
  const TRun run = Convert(
      "convert --profile 1 --channels 1 --sample-rate 22050 --size 320x240 "
      "--fps 15 --video-bitrate 800 --audio-bitrate 48 --out " +
      Quoted(out) + " " + Quoted(Media().Clip(TMediaKind::Avi)));
  ASSERT_EQ(run.Status, 0) << run.Errors;
  ASSERT_EQ(run.Lines.size(), 1u);
  const TFileSummary summary = Summarise(run.Lines[0]);
  const TStreamSummary* video = summary.First(AVMEDIA_TYPE_VIDEO);
  const TStreamSummary* audio = summary.First(AVMEDIA_TYPE_AUDIO);
  ASSERT_TRUE(video && audio);
  EXPECT_EQ(video->Width, 320);
  EXPECT_EQ(video->Height, 240);
  EXPECT_NEAR(video->Frames, 15, 2);
  EXPECT_EQ(audio->Channels, 1);
  EXPECT_EQ(audio->SampleRate, 22050);
}

// Two sources share the base name "song" from different folders, and the output folder already
// holds a file under the first name either would get. Both new outputs must therefore be numbered,
// and the earlier file must stay untouched.
TEST(CliConvert, NamesAreUniqueOnDiskAndWithinTheBatch) {
  const std::string out = OutFolder("names");
  fs::create_directories(Media().FilePath("one"));
  fs::create_directories(Media().FilePath("two"));
  const std::string first = Media().FilePath("one/song.wav");
  const std::string second = Media().FilePath("two/song.wav");
  fs::copy_file(Media().Clip(TMediaKind::Wav), first, fs::copy_options::overwrite_existing);
  fs::copy_file(Media().Clip(TMediaKind::Wav), second, fs::copy_options::overwrite_existing);
  // The name is built from the source's stem and the profile's description in parentheses. A taken
  // name gets " [n]" inside the parentheses.
  const std::string taken = out + "/song (MP3 MPEG Layer-3).mp3";
  std::ofstream(taken) << "an earlier output";
  const TRun run = Convert("convert --profile 9 --jobs 2 --out " + Quoted(out) + " " +
                           Quoted(first) + " " + Quoted(second));
  ASSERT_EQ(run.Status, 0) << run.Errors;
  std::vector<std::string> lines = run.Lines;
  // With --jobs 2 the two tasks can finish in either order, so the lines are sorted before they
  // are compared.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{out + "/song (MP3 MPEG Layer-3 [1]).mp3",
                                             out + "/song (MP3 MPEG Layer-3 [2]).mp3"}));
  std::ifstream kept(taken);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "an earlier output");
  // Beside the source with --same-folder.
  const TRun beside = Convert("convert --profile 8 --same-folder " + Quoted(first));
  ASSERT_EQ(beside.Status, 0) << beside.Errors;
  EXPECT_EQ(beside.Lines,
            (std::vector<std::string>{Media().FilePath("one/song (Windows Media Audio).wma")}));
}

// Three inputs: a file that does not exist, 4096 bytes from Random that no demuxer recognises, and
// a good clip. Exit status 1 reports the failures, while the one good output is still written and
// printed.
TEST(CliConvert, FailuresAreReportedAndTheOthersConverted) {
  const std::string out = OutFolder("failures");
  const std::string good = Media().Clip(TMediaKind::Avi);
  const std::string noise = Media().Random("noise.mp4", 4096, 3);
  const TRun run =
      Convert("convert --profile 4 --out " + Quoted(out) + " " +
              Quoted(Media().FilePath("missing.avi")) + " " + Quoted(noise) + " " + Quoted(good));
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Lines.size(), 1u);
  EXPECT_NE(run.Errors.find("missing.avi"), std::string::npos) << run.Errors;
  EXPECT_NE(run.Errors.find("noise.mp4: Unknown format"), std::string::npos) << run.Errors;
  // A task whose transcode fails is reported as failed, never as done.
  const TRun failing = Convert(
      "convert --profile 4 --option pass=2 --option "
      "passlogfile=/nonexistent/stats --out " +
      Quoted(out) + " " + Quoted(good));
  EXPECT_EQ(failing.Status, 1);
  EXPECT_TRUE(failing.Lines.empty());
  EXPECT_NE(failing.Errors.find("failed: " + good), std::string::npos) << failing.Errors;
  EXPECT_EQ(failing.Errors.find("done:"), std::string::npos) << failing.Errors;
}

// Every case must exit with status 2 and a message prefixed by the command's name, before any
// conversion starts. The empty case gives no --profile at all. The --same-folder case collides
// with the --out that every run adds. The --out case names a path inside a regular file.
TEST(CliConvert, UsageErrorsStartNothing) {
  const std::string out = OutFolder("usage");
  fs::create_directories(out + "/sub");
  std::ofstream(out + "/file") << "x";
  const std::string clip = Quoted(Media().Clip(TMediaKind::Avi));
  const std::string cases[] = {
      "--profile 0 ",
      "--profile 99 ",
      "--profile one ",
      "--profile 1 --channels 3 ",
      "--profile 1 --sample-rate 32000 ",
      "--profile 1 --aspect 2:1 ",
      "--profile 1 --fps 24 ",
      "--profile 1 --size 320 ",
      "--profile 1 --size 320x0 ",
      "--profile 1 --video-bitrate fast ",
      "--profile 1 --audio-bitrate -5 ",
      "--profile 1 --jobs -1 ",
      "--profile 1 --option =novalue ",
      "--profile 1 --log-level loud ",
      "--profile 1 --loudness -80 ",
      "--profile 1 --loudness loud ",
      "--profile 1 --colour red ",
      "--profile 1 --out " + Quoted(out + "/file/inside") + " ",
      "--profile 1 --same-folder ",
      "",
  };
  for (const std::string& arguments : cases) {
    // Every run gets a valid --out of its own folder "sub", so that any output a case wrongly
    // started would land there.
    const TRun run = Convert("convert --out " + Quoted(out + "/sub") + " " + arguments + clip);
    EXPECT_EQ(run.Status, 2) << arguments << run.Errors;
    EXPECT_NE(run.Errors.find("tavrelle-cli convert: "), std::string::npos) << arguments;
  }
  // A valid profile and folder, but no input files, is also a usage error.
  EXPECT_EQ(Convert("convert --profile 1 --out " + Quoted(out)).Status, 2);  // no files
  // An empty "sub" after all the cases shows that none of them began a conversion.
  EXPECT_EQ(FileCount(out + "/sub"), 0u);
}

// With --json, every stdout line is one JSON object. Log events appear once --log-level is info,
// and progress events carry TotalOutputDuration. The last two lines close the task and then the
// batch.
TEST(CliConvert, JsonGivesEveryEventWithItsFields) {
  const std::string out = OutFolder("json");
  const TRun run = Convert("convert --profile 9 --json --log-level info --out " + Quoted(out) +
                           " " + Quoted(Media().Clip(TMediaKind::Wav)));
  ASSERT_EQ(run.Status, 0) << run.Errors;
  ASSERT_GE(run.Lines.size(), 2u);
  bool sawLog = false;
  for (const std::string& line : run.Lines) {
    // Only the outer braces are checked; the lines are not parsed.
    EXPECT_EQ(line.front(), '{') << line;
    EXPECT_EQ(line.back(), '}') << line;
    if (line.find("\"Event\":\"log\"") != std::string::npos) sawLog = true;
    if (line.find("\"Event\":\"progress\"") != std::string::npos) {
      EXPECT_NE(line.find("\"TotalOutputDuration\":"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(sawLog);
  // The second-to-last line is the task's own terminate event. The fields are matched as one
  // substring, so their order and spelling are part of the format.
  const std::string& task = run.Lines[run.Lines.size() - 2];
  EXPECT_NE(task.find("\"Event\":\"terminate\",\"Index\":0,\"Finished\":true,\"Exception\":false"),
            std::string::npos)
      << task;
  EXPECT_NE(task.find("\"Output\":"), std::string::npos) << task;
  // Index -1 is the batch's terminate event, and it must match exactly, including an empty
  // Message.
  EXPECT_EQ(run.Lines.back(),
            "{\"Event\":\"terminate\",\"Index\":-1,\"Finished\":true,\"Exception\":false,"
            "\"Message\":\"\"}");
}

// The listing has 16 lines, and the nine numbered profiles come first. The number is right-aligned
// in two columns and the short name is padded to a fixed width.
TEST(CliConvert, ProfilesListsTheNineFirst) {
  const TRun run = Convert("profiles");
  ASSERT_EQ(run.Status, 0);
  ASSERT_EQ(run.Lines.size(), 16u);
  EXPECT_EQ(run.Lines[0], " 1  xbox-h264-480    Xbox360 H.264 640*480 (*.mp4)");
  EXPECT_EQ(run.Lines[8], " 9  mp3              MP3 MPEG Layer-3 (*.mp3)");
}

// A 60-second clip keeps the first task running when its first progress event arrives. The same
// source is given twice, so there are two tasks, indexed 0 and 1. SIGINT must end the batch with
// status 130, leave both tasks unfinished and still send the batch's own event.
TEST(CliConvert, CtrlCStopsTheBatchAndExits130) {
  TMediaOptions longClip;
  longClip.DurationSec = 60;
  const std::string source = Media().Clip("long.avi", TMediaKind::Avi, longClip);
  const std::string out = OutFolder("interrupt");
  int fromChild[2];
  ASSERT_EQ(pipe(fromChild), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's stdout goes into the pipe, while its stderr stays the test's own. The child
    // closes the read end it never uses.
    dup2(fromChild[1], STDOUT_FILENO);
    close(fromChild[0]);
    execl(Cli().c_str(), "tavrelle-cli", "convert", "--profile", "4", "--json", "--out",
          out.c_str(), source.c_str(), source.c_str(), static_cast<char*>(nullptr));
    // This is reached only if execl fails. _exit skips the forked copy's exit handlers and test
    // teardown.
    _exit(127);
  }
  // The parent must close its copy of the write end. Otherwise fgets would never see end of file,
  // even after the child exits.
  close(fromChild[1]);
  FILE* events = fdopen(fromChild[0], "r");
  std::string output;
  // A line longer than the buffer arrives in several pieces; output still gets all of them.
  char line[4096];
  bool interrupted = false;
  while (std::fgets(line, sizeof line, events)) {
    output += line;
    // The flag makes sure only one SIGINT is sent, at the first progress event.
    if (!interrupted && std::string(line).find("\"Event\":\"progress\"") != std::string::npos) {
      kill(child, SIGINT);
      interrupted = true;
    }
  }
  fclose(events);
  int status = 0;
  // The read loop ends once the child has closed its stdout, and waitpid then collects its exit
  // status.
  waitpid(child, &status, 0);
  ASSERT_TRUE(interrupted);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  // The second task is expected as unfinished too: the batch stops rather than moving on to it.
  EXPECT_NE(output.find("\"Index\":0,\"Finished\":false"), std::string::npos) << output;
  EXPECT_NE(output.find("\"Index\":1,\"Finished\":false"), std::string::npos) << output;
  EXPECT_NE(output.find("\"Index\":-1"), std::string::npos) << output;
  // The stopped output never took its name, and its partial file is gone:
  // a run with --skip-existing converts that source again.
  EXPECT_EQ(FileCount(out), 0u);
}

namespace {
// Sound only, encoded from a generated tone with the engine: for sources
// of a bit rate the generator does not choose.
std::string EncodedSound(const std::string& name, const std::string& source,
                         const std::string& options) {
  // An existing output is returned as it is, so each encoded source is made once per media folder.
  // The options are newline-separated key=value lines for TTranscodeJob.
  const std::string output = Media().FilePath(name);
  if (fs::exists(output)) return output;
  TTranscodeJob job;
  // EXPECT is used rather than ASSERT because this function returns a value. A failed encode is
  // reported, and the test goes on with whatever path it gets.
  EXPECT_TRUE(job.Prepare(source, options, output));
  EXPECT_TRUE(job.RunInline());
  return output;
}
}  // namespace

// Sources whose sound the WMA and MP3 encoders do not take as it is: their
// values are fitted, surround sound mixed down, and all of it arrives.
TEST(CliConvert, SoundTheEncodersRefuseIsFittedToThem) {
  // Each source is paired with what the output must have. Six channels become 2, and 96000 Hz
  // becomes 48000 Hz. Mono at 8000 or 22050 Hz is kept, AC-3 surround becomes stereo at 48000 Hz,
  // and low-bit-rate AAC keeps its channels and rate.
  TMediaOptions surround;
  surround.Channels = 6;
  surround.SampleRate = 48000;
  TMediaOptions high;
  high.SampleRate = 96000;
  TMediaOptions speech;
  speech.Channels = 1;
  speech.SampleRate = 8000;
  TMediaOptions narrow;
  narrow.Channels = 1;
  narrow.SampleRate = 22050;
  const struct {
    std::string Source;
    int Channels;
    int Rate;
  } sources[] = {
      {Media().Clip("surround.mp4", TMediaKind::Mp4, surround), 2, 48000},
      {Media().Clip("high.wav", TMediaKind::Wav, high), 2, 48000},
      {Media().Clip("speech.mp3", TMediaKind::Mp3, speech), 1, 8000},
      {Media().Clip("narrow.mp3", TMediaKind::Mp3, narrow), 1, 22050},
      {EncodedSound("surround.ac3", Media().Clip("surround.wav", TMediaKind::Wav, surround),
                    "acodec=ac3\nab=384k"),
       2, 48000},
      {EncodedSound("thin.m4a", Media().Clip(TMediaKind::Wav), "acodec=aac\nab=12000"), 2, 44100},
      {EncodedSound("thinner.m4a", Media().Clip("speech.wav", TMediaKind::Wav, speech),
                    "acodec=aac\nab=8000"),
       1, 8000},
  };
  // The same expectations hold for both WMA profiles and for MP3.
  for (int profile : {7, 8, 9}) {
    const std::string out = OutFolder("fitted-" + std::to_string(profile));
    std::string arguments =
        "convert --profile " + std::to_string(profile) + " --out " + Quoted(out);
    for (const auto& source : sources) arguments += " " + Quoted(source.Source);
    const TRun run = Convert(arguments);
    EXPECT_EQ(run.Status, 0) << run.Errors;
    // Results are matched to sources by position, so stdout must list the outputs in the order the
    // sources were given.
    ASSERT_EQ(run.Lines.size(), std::size(sources)) << run.Errors;
    for (size_t index = 0; index < std::size(sources); ++index) {
      const std::string label = run.Lines[index];
      const TFileSummary summary = Summarise(run.Lines[index]);
      const TStreamSummary* audio = summary.First(AVMEDIA_TYPE_AUDIO);
      ASSERT_TRUE(audio) << label;
      EXPECT_EQ(audio->CodecId, profile == 9 ? AV_CODEC_ID_MP3 : AV_CODEC_ID_WMAV2) << label;
      EXPECT_EQ(audio->Channels, sources[index].Channels) << label;
      EXPECT_EQ(audio->SampleRate, sources[index].Rate) << label;
      // Decoded samples divided by the rate give the length in seconds. About one second shows the
      // whole tone arrived after resampling and mixing down.
      EXPECT_NEAR(static_cast<double>(audio->Samples) / audio->SampleRate, 1.0, 0.3) << label;
    }
  }
}

// The "failed:" line carries the whole reason: a value the user asked for
// that the encoder does not take, or a library's refusal with its own words.
TEST(CliConvert, FailedLinesSayWhy) {
  const std::string source = Media().Clip(TMediaKind::Wav);
  const struct {
    const char* Arguments;
    const char* Message;
  } cases[] = {
      {"--profile 8 --option ac=6", "The wmav2 encoder takes at most 2 channels; 6 were asked for"},
      {"--profile 9 --option ar=96000",
       "The libmp3lame encoder takes the sample rates 8000, 11025, 12000, 16000, 22050, 24000, "
       "32000, 44100 and 48000 Hz; 96000 Hz was asked for"},
      {"--profile 9 --option id3v2_version=2",
       "Could not write header for output file #0 (incorrect codec parameters ?): Invalid "
       "argument (Invalid ID3v2 version requested: 2. Only 3, 4 or 0 (disabled) are allowed.)"},
  };
  // Each message is matched up to its newline, so the reason must be the whole rest of the
  // "failed:" line. The ID3v2 case fails only when the header is written, and its text comes from
  // the library. No file may stay behind after the failure.
  for (const auto& failure : cases) {
    const std::string out = OutFolder("why");
    const TRun run = Convert(std::string("convert ") + failure.Arguments + " --out " + Quoted(out) +
                             " " + Quoted(source));
    EXPECT_EQ(run.Status, 1) << failure.Arguments;
    EXPECT_NE(run.Errors.find("failed: " + source + ": " + failure.Message + "\n"),
              std::string::npos)
        << run.Errors;
    EXPECT_EQ(FileCount(out), 0u) << failure.Arguments;
  }
}

// Messages of the set-up (adding the input and the output) reach the user.
TEST(CliConvert, SetUpMessagesAreRelayed) {
  const std::string out = OutFolder("setup-messages");
  // The benchmark option is accepted but does nothing; its notice, given during set-up, must reach
  // stderr at --log-level info, and the run still succeeds.
  const TRun run = Convert("convert --profile 4 --log-level info --option benchmark=1 --out " +
                           Quoted(out) + " " + Quoted(Media().Clip(TMediaKind::Avi)));
  EXPECT_EQ(run.Status, 0) << run.Errors;
  EXPECT_NE(run.Errors.find("Do nothing: option - benchmark"), std::string::npos) << run.Errors;
}

// An unknown codec, an unknown option and a value no parser takes fail the
// file when it is set up, with a message naming the option; nothing of it
// starts or stays on disk, and the other files are converted.
TEST(CliConvert, UnknownCodecsOptionsAndValuesFailTheFileBeforeItStarts) {
  // The video clip and the sound-only clip are converted together, so each case shows whether a
  // refusal fails one file or both.
  const std::string video = Media().Clip(TMediaKind::Avi);
  const std::string sound = Media().Clip(TMediaKind::Wav);  // gets no video stream
  const struct {
    const char* Option;
    const char* Message;
    // A video-only option cannot fail the WAV file, because no video stream is made for it.
    bool SoundConverts;  // the option concerns video only
  } cases[] = {
      {"vcodec=bogus", "new_video_stream fail: Unknown encoder 'bogus'", true},
      {"vcodec=libmp3lame", "new_video_stream fail: Invalid encoder type 'libmp3lame'", true},
      {"acodec=bogus", "new_audio_stream fail: Unknown encoder 'bogus'", false},
      {"bogusname=1", "Unrecognized option 'bogusname'", false},
      {"g=abc", "Invalid value 'abc' for option 'g'", false},
      {"crf=abc", "Invalid value 'abc' for option 'crf'", false},
      {"croptop=abc", "'abc' is not a valid integer value", false},
      {"pix_fmt=nosuch", "Unknown pixel format 'nosuch'", false},
      {"tonemap=filmic",
       "Unknown tone-mapping operator 'filmic' (known: hable, mobius, reinhard, clip)", false},
      {"f=bogus", "Unknown input or output format: bogus", false},
      {"vbsf=bogus", "Unknown bitstream filter bogus", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Option);
    const std::string out = OutFolder("refused");
    const TRun run = Convert("convert --profile 1 --option " + Quoted(c.Option) + " --out " +
                             Quoted(out) + " " + Quoted(video) + " " + Quoted(sound));
    EXPECT_EQ(run.Status, 1) << run.Errors;
    EXPECT_NE(run.Errors.find("failed: " + video + ": " + c.Message + "\n"), std::string::npos)
        << run.Errors;
    // No "converting:" line for the video shows that its refusal came at set-up, before the
    // transcode began.
    EXPECT_EQ(run.Errors.find("converting: " + video), std::string::npos) << run.Errors;
    const bool soundFailed =
        run.Errors.find("failed: " + sound + ": " + c.Message + "\n") != std::string::npos;
    EXPECT_EQ(soundFailed, !c.SoundConverts) << run.Errors;
    ASSERT_EQ(run.Lines.size(), c.SoundConverts ? 1u : 0u);
    // The folder must hold exactly the printed outputs; a refused file leaves no partial file
    // behind.
    EXPECT_EQ(FileCount(out), run.Lines.size()) << "no partial output is left";
    if (c.SoundConverts) {
      EXPECT_NE(Summarise(run.Lines[0]).First(AVMEDIA_TYPE_AUDIO), nullptr);
    }
  }
  // In JSON mode the set-up refusal comes first, as an error event carrying the file and the same
  // message.
  const TRun json = Convert("convert --profile 1 --json --option bogusname=1 --out " +
                            Quoted(OutFolder("refused-json")) + " " + Quoted(video));
  EXPECT_EQ(json.Status, 1);
  ASSERT_FALSE(json.Lines.empty());
  EXPECT_EQ(json.Lines[0], "{\"Event\":\"error\",\"File\":\"" + video +
                               "\",\"Message\":\"Unrecognized option 'bogusname'\"}");
}

// The codec an --option line names is the one the output gets, over the
// profile's own.
TEST(CliConvert, TheOptionsCodecIsTheOneUsed) {
  // Profile 1 normally gives H.264 with AAC, as the profile test shows. Here the --option codecs,
  // MPEG-4 video and MP3 sound, must be the ones written, and the whole clip must arrive.
  const std::string out = OutFolder("option-codec");
  const TRun run =
      Convert("convert --profile 1 --option vcodec=mpeg4 --option acodec=libmp3lame --out " +
              Quoted(out) + " " + Quoted(Media().Clip(TMediaKind::Avi)));
  ASSERT_EQ(run.Status, 0) << run.Errors;
  ASSERT_EQ(run.Lines.size(), 1u);
  const TFileSummary summary = Summarise(run.Lines[0]);
  const TStreamSummary* video = summary.First(AVMEDIA_TYPE_VIDEO);
  const TStreamSummary* audio = summary.First(AVMEDIA_TYPE_AUDIO);
  ASSERT_TRUE(video && audio);
  EXPECT_EQ(video->CodecId, AV_CODEC_ID_MPEG4);
  EXPECT_GT(video->Frames, 20);
  EXPECT_EQ(audio->CodecId, AV_CODEC_ID_MP3);
  EXPECT_NEAR(audio->Duration(), 1.0, 0.15);
}

// The set-up of a transcode: its failures with their messages, the choice of
// source streams, the mapping report and two-pass log files.
#include "TranscodeTestSupport.h"
#include "platform/Files.h"

namespace {
// Built on its first call and shared by every test in this file; its name differs from the folder
// used by TranscodeTest.cpp.
TMediaFolder& Media() {
  static TMediaFolder folder("tavrelle-setup");
  return folder;
}
}  // namespace

// One failing set-up: the kind of clip to open, option text with one name=value per line, the
// output's extension, and the exact message the job must end with; Name also names the
// instantiated test and the output file.
struct TSetupFailureCase {
  const char* Name;
  TMediaKind Input;
  std::string Options;
  const char* Output;
  std::string Message;
};

class SetupFailureTest : public ::testing::TestWithParam<TSetupFailureCase> {};

// Prepare must succeed, because each of these errors comes only once Start runs the job; the job
// must then fire its terminate event exactly once, leave no codec open and count no input or
// output file.
TEST_P(SetupFailureTest, FailsWithItsMessageAndReleasesEverything) {
  const TSetupFailureCase& param = GetParam();
  TTranscodeJob job;
  const std::string output = Media().FilePath(std::string("fail-") + param.Name + param.Output);
  ASSERT_TRUE(job.Prepare(Media().Clip(param.Input), param.Options, output));
  job.Start(false, tpNormal);
  EXPECT_TRUE(job.HasError);
  EXPECT_EQ(job.ErrorMessage, param.Message);
  EXPECT_EQ(job.TerminateCount, 1);
  EXPECT_EQ(job.OpenCodecCount(), 0);
  EXPECT_EQ(job.Files.OutputFileCount + job.Files.InputFileCount, 0);
}

// In the Mp4 clip stream 0 is video and stream 1 audio, so KindMismatch sends audio to the first
// output stream, which is video, and MapStream asks for a stream #0.2 that is absent; a fourth map
// field, as in 0:1:0:5, names the sync stream. PassTwoWithoutLog runs pass 2 with no pass 1, so
// the log it reads, the passlogfile name plus "-0.log", is missing. "320k" reaches the message as
// 320000 bit/s.
INSTANTIATE_TEST_SUITE_P(
    Failures, SetupFailureTest,
    ::testing::Values(
        TSetupFailureCase{"MapCount", TMediaKind::Mp4, "map=0:0\nmap=0:1\nmap=0:1", ".mp4",
                          "Number of stream maps must match number of output streams"},
        TSetupFailureCase{"MapStream", TMediaKind::Mp4, "map=0:0\nmap=0:2", ".mp4",
                          "Could not find input stream #0.2"},
        TSetupFailureCase{"SyncStream", TMediaKind::Mp4, "map=0:0\nmap=0:1:0:5", ".mp4",
                          "Could not find sync stream #0.5"},
        TSetupFailureCase{"KindMismatch", TMediaKind::Mp4, "map=0:1\nmap=0:0", ".mp4",
                          "Codec type mismatch for mapping #0.1 -> #0.0"},
        TSetupFailureCase{"CopyWithVolume", TMediaKind::Mp4, "acodec=copy\nvol=512", ".mp4",
                          "-acodec copy and -vol are incompatible (frames are not decoded)"},
        TSetupFailureCase{"MetaDataOutput", TMediaKind::Mp4, "map_meta_data=3:0", ".mp4",
                          "Invalid output file index 3 map_meta_data(3,0)"},
        TSetupFailureCase{"MetaDataInput", TMediaKind::Mp4, "map_meta_data=0:4", ".mp4",
                          "Invalid input file index 4 map_meta_data(0,4)"},
        TSetupFailureCase{"NoSuchProgram", TMediaKind::TransportStream, "programid=9", ".ts",
                          "Could not find input stream matching output stream #0.0"},
        TSetupFailureCase{"PassTwoWithoutLog", TMediaKind::Avi,
                          "vcodec=mpeg4\npass=2\npasslogfile=" + Media().FilePath("missing-log"),
                          ".avi", "creat open fail: " + Media().FilePath("missing-log") + "-0.log"},
        // Values the user asked for that the audio encoder does not take are
        // named before it opens.
        TSetupFailureCase{"WmaChannels", TMediaKind::Wav, "acodec=wmav2\nac=6", ".wma",
                          "The wmav2 encoder takes at most 2 channels; 6 were asked for"},
        TSetupFailureCase{"Mp3SampleRate", TMediaKind::Wav, "acodec=libmp3lame\nar=96000", ".mp3",
                          "The libmp3lame encoder takes the sample rates 8000, 11025, 12000, "
                          "16000, 22050, 24000, 32000, 44100 and 48000 Hz; 96000 Hz was asked "
                          "for"},
        TSetupFailureCase{"WmaBitRate", TMediaKind::Wav, "acodec=wmav2\nab=16000", ".wma",
                          "The wmav2 encoder takes audio bit rates of at least 24000 bit/s for 2 "
                          "channels at 44100 Hz; 16000 bit/s were asked for"},
        TSetupFailureCase{"Mp3BitRate", TMediaKind::Wav, "acodec=libmp3lame\nar=8000\nab=320k",
                          ".mp3",
                          "The libmp3lame encoder takes audio bit rates from 8000 to 64000 bit/s "
                          "for 2 channels at 8000 Hz; 320000 bit/s were asked for"},
        TSetupFailureCase{"AacSampleFormat", TMediaKind::Wav, "acodec=aac\nsample_fmt=s16", ".m4a",
                          "The aac encoder takes the sample format fltp; s16 was asked for"},
        // A library's refusal keeps the engine's message and adds the
        // library's reason: the error code's text and its last error line.
        TSetupFailureCase{"EncoderRefusal", TMediaKind::Wav, "acodec=libvorbis\nab=8000", ".ogg",
                          "Error while opening codec for output stream #0.0 - maybe incorrect "
                          "parameters such as bit_rate, rate, width or height: Invalid argument "
                          "(encoder setup failed)"},
        TSetupFailureCase{"FilterRefusal", TMediaKind::VideoOnly,
                          "vcodec=mpeg4\nvfilters=nosuchfilter", ".avi",
                          "Error opening filters: No such filter: 'nosuchfilter'"},
        TSetupFailureCase{"MuxerRefusal", TMediaKind::Wav, "acodec=libmp3lame\nid3v2_version=2",
                          ".mp3",
                          "Could not write header for output file #0 (incorrect codec parameters "
                          "?): Invalid argument (Invalid ID3v2 version requested: 2. Only 3, 4 or "
                          "0 (disabled) are allowed.)"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A fourth map field names the sync stream: "0:0:0:1" maps stream 0 and syncs it to stream 1,
// which the report prints as its own " [sync #0.1]" line right after that mapping line.
TEST(TranscodeSetup, ReportsTheMappingWithSyncStreams) {
  TTranscodeJob job;
  ASSERT_TRUE(job.Prepare(Media().Clip(TMediaKind::Mp4), "map=0:0:0:1\nmap=0:1",
                          Media().FilePath("mapping.mp4")));
  ASSERT_TRUE(job.RunInline());
  const std::vector<TLogLine> expected{{1, "Stream mapping:"},
                                       {1, "  Stream #0.0 -> #0.0"},
                                       {1, " [sync #0.1]"},
                                       {1, "  Stream #0.1 -> #0.1"}};
  // The mapping report may follow other log lines, so the header is found first and the four lines
  // are compared from there.
  auto first = std::find(job.Lines.begin(), job.Lines.end(), expected[0]);
  ASSERT_NE(first, job.Lines.end());
  // Keeps the four-line comparison below from reading past the end of the log.
  ASSERT_GE(job.Lines.end() - first, 4);
  EXPECT_EQ(std::vector<TLogLine>(first, first + 4), expected);
}

// Each output gets its own option text before it is opened; both audio outputs must take stream
// #0.0 of the single WAV input, and each file must hold 44100 samples, within 100.
TEST(TranscodeSetup, TwoOutputsOfOneKindShareTheOnlyInputStream) {
  TTranscodeJob job;
  ASSERT_TRUE(job.OpenInputFile(Media().Clip(TMediaKind::Wav)));
  job.ApplyOptionText("acodec=pcm_s16le");
  ASSERT_TRUE(job.OpenOutputFile(Media().FilePath("first.wav")));
  job.ApplyOptionText("acodec=pcm_s16le");
  ASSERT_TRUE(job.OpenOutputFile(Media().FilePath("second.wav")));
  ASSERT_TRUE(job.RunInline());
  EXPECT_TRUE(job.Logged("  Stream #0.0 -> #0.0"));
  EXPECT_TRUE(job.Logged("  Stream #0.0 -> #1.0"));
  for (const char* name : {"first.wav", "second.wav"}) {
    const TFileSummary summary = Summarise(Media().FilePath(name));
    ASSERT_TRUE(summary.First(AVMEDIA_TYPE_AUDIO)) << name;
    EXPECT_NEAR(summary.First(AVMEDIA_TYPE_AUDIO)->Samples, 44100, 100) << name;
  }
}

// Each pass is a fresh job, so the log file is all the two share: pass 1 writes it under the
// passlogfile name plus "-0.log" and pass 2 reads it back.
TEST(TranscodeSetup, TwoPassesShareTheirLogFile) {
  const std::string log = Media().FilePath("two-pass");
  for (int pass = 1; pass <= 2; ++pass) {
    TTranscodeJob job;
    ASSERT_TRUE(
        job.Prepare(Media().Clip(TMediaKind::VideoOnly),
                    "vcodec=mpeg4\nb=200k\npass=" + std::to_string(pass) + "\npasslogfile=" + log,
                    Media().FilePath("pass-" + std::to_string(pass) + ".avi")));
    ASSERT_TRUE(job.RunInline()) << "pass " << pass;
    if (pass == 1) {
      // Only pass 1 checks the log, since it is the pass that writes it.
      EXPECT_GT(FileSizeOf(log + "-0.log"), 0);
    }
  }
  // The second pass must still give all 25 pictures of the clip, within one.
  const TFileSummary summary = Summarise(Media().FilePath("pass-2.avi"));
  ASSERT_TRUE(summary.First(AVMEDIA_TYPE_VIDEO));
  EXPECT_NEAR(summary.First(AVMEDIA_TYPE_VIDEO)->Frames, 25, 1);
}

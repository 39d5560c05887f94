// End-to-end conversions of generated clips, checked by decoding the output.
#include <filesystem>
#include "TranscodeTestSupport.h"

#include "platform/Files.h"

namespace {
// Built on its first call and shared by the tests in this file, under a name apart from the set-up
// tests' folder.
TMediaFolder& Media() {
  static TMediaFolder folder("tavrelle-transcode");
  return folder;
}

// One output choice: Name goes into the test and file names, Extension ends the output file name,
// Options is the option text applied before the output opens, and the two ids are the codecs the
// decoded output must show.
struct TCodecSet {
  const char* Name;
  const char* Extension;
  const char* Options;
  AVCodecID Video;  // AV_CODEC_ID_NONE: no video stream expected
  AVCodecID Audio;
};

// The last two sets pass vn=1, so their outputs must carry audio only.
const TCodecSet CodecSets[] = {
    {"H264Aac", ".mp4", "vcodec=libx264\nacodec=aac\nab=96k", AV_CODEC_ID_H264, AV_CODEC_ID_AAC},
    {"MsMpeg4Pcm", ".avi", "vcodec=msmpeg4v2\nacodec=pcm_s16le", AV_CODEC_ID_MSMPEG4V2,
     AV_CODEC_ID_PCM_S16LE},
    {"Wmv2Wma2", ".wmv", "vcodec=wmv2\nacodec=wmav2\nab=64k", AV_CODEC_ID_WMV2, AV_CODEC_ID_WMAV2},
    {"Wma2Only", ".wma", "vn=1\nacodec=wmav2\nab=64k", AV_CODEC_ID_NONE, AV_CODEC_ID_WMAV2},
    {"Mp3Only", ".mp3", "vn=1\nacodec=libmp3lame\nab=128k", AV_CODEC_ID_NONE, AV_CODEC_ID_MP3},
};

struct TConversionCase {
  TMediaKind Input;
  TCodecSet Set;
};

// Pairs each of three source containers with each of the five codec sets, giving fifteen cases.
std::vector<TConversionCase> ConversionCases() {
  std::vector<TConversionCase> cases;
  for (TMediaKind input : {TMediaKind::Mp4, TMediaKind::Avi, TMediaKind::Matroska})
    for (const TCodecSet& set : CodecSets) cases.push_back({input, set});
  return cases;
}

class ConversionTest : public ::testing::TestWithParam<TConversionCase> {};

// The length of the generated clips and of one picture at 25 frames per second; FrameSeconds
// bounds how far the video duration may differ.
constexpr double ClipSeconds = 1.0;
constexpr double FrameSeconds = 1.0 / 25;
}  // namespace

TEST_P(ConversionTest, ConvertsWithStreamsDurationAndSync) {
  const TConversionCase& param = GetParam();
  const std::string input = Media().Clip(param.Input);
  // Gives each case its own file: "out-", the kind's name, a dash, then the set's name and
  // extension.
  const std::string output =
      Media().FilePath(std::string("out-") + MediaKindInfo(param.Input).Name + "-" +
                       param.Set.Name + param.Set.Extension);
  TTranscodeJob job;
  ASSERT_TRUE(job.Prepare(input, param.Set.Options, output));
  ASSERT_TRUE(job.RunInline());
  EXPECT_TRUE(job.Finished);
  EXPECT_EQ(job.TerminateCount, 1);

  const TFileSummary summary = Summarise(output);
  ASSERT_TRUE(summary.Opened);
  const TStreamSummary* audio = summary.First(AVMEDIA_TYPE_AUDIO);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->CodecId, param.Set.Audio);
  EXPECT_EQ(audio->SampleRate, 44100);
  EXPECT_EQ(audio->Channels, 2);
  // Samples over sample rate gives seconds: 44100 samples at 44100 Hz is 1.0, which must lie
  // within 0.1 of the clip length.
  EXPECT_NEAR(static_cast<double>(audio->Samples) / audio->SampleRate, ClipSeconds, 0.1);
  // Audio-only sets end here once no video stream is found.
  if (param.Set.Video == AV_CODEC_ID_NONE) {
    EXPECT_EQ(summary.Count(AVMEDIA_TYPE_VIDEO), 0);
    return;
  }
  const TStreamSummary* video = summary.First(AVMEDIA_TYPE_VIDEO);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->CodecId, param.Set.Video);
  EXPECT_EQ(video->Width, 160);
  EXPECT_EQ(video->Height, 120);
  const TFileSummary source = Summarise(input);
  // The output must keep the source's picture count within one and its video duration within one
  // picture plus a millisecond, and its audio must end within 0.1 s of its video.
  EXPECT_NEAR(video->Frames, source.First(AVMEDIA_TYPE_VIDEO)->Frames, 1);
  EXPECT_NEAR(video->Duration(), source.First(AVMEDIA_TYPE_VIDEO)->Duration(), FrameSeconds + 1e-3);
  EXPECT_NEAR(audio->EndSec, video->EndSec, 0.1) << "audio and video end together";
}

INSTANTIATE_TEST_SUITE_P(CodecSets, ConversionTest, ::testing::ValuesIn(ConversionCases()),
                         [](const auto& info) {
                           // Test names join the input kind and the set, as "<kind>To<set>".
                           return std::string(MediaKindInfo(info.param.Input).Name) + "To" +
                                  info.param.Set.Name;
                         });

// Copying both streams re-encodes nothing, so the output must start on a key frame, keep the
// source's counts and report no duplicated or dropped picture.
TEST(Transcode, StreamCopyStartsAtKeyFrameAndKeepsEveryPacket) {
  const std::string input = Media().Clip(TMediaKind::Mp4);
  const std::string output = Media().FilePath("copy.mkv");
  TTranscodeJob job;
  ASSERT_TRUE(job.Prepare(input, "vcodec=copy\nacodec=copy", output));
  ASSERT_TRUE(job.RunInline());
  const TFileSummary source = Summarise(input);
  const TFileSummary copied = Summarise(output);
  ASSERT_TRUE(copied.First(AVMEDIA_TYPE_VIDEO) && copied.First(AVMEDIA_TYPE_AUDIO));
  EXPECT_TRUE(copied.First(AVMEDIA_TYPE_VIDEO)->FirstPacketKey);
  // The source's edit list hides its priming samples and last picture; the
  // copy carries every packet.
  EXPECT_NEAR(copied.First(AVMEDIA_TYPE_VIDEO)->Frames, source.First(AVMEDIA_TYPE_VIDEO)->Frames,
              1);
  EXPECT_NEAR(copied.First(AVMEDIA_TYPE_AUDIO)->Samples, source.First(AVMEDIA_TYPE_AUDIO)->Samples,
              1024);
  EXPECT_EQ(job.Stats.FramesDup + job.Stats.FramesDrop, 0);
}

TEST(Transcode, BitstreamFilterChainPassesEveryPacketOn) {
  const std::string input = Media().Clip(TMediaKind::Mp4);
  const std::string output = Media().FilePath("filtered.ts");
  TTranscodeJob job;
  ASSERT_TRUE(
      job.Prepare(input, "vcodec=copy\nvbsf=h264_mp4toannexb\nvbsf=null\nacodec=copy", output));
  ASSERT_TRUE(job.RunInline());
  const TFileSummary source = Summarise(input);
  const TFileSummary filtered = Summarise(output);
  ASSERT_TRUE(filtered.First(AVMEDIA_TYPE_VIDEO));
  EXPECT_TRUE(filtered.First(AVMEDIA_TYPE_VIDEO)->FirstPacketKey);
  EXPECT_NEAR(filtered.First(AVMEDIA_TYPE_VIDEO)->Frames, source.First(AVMEDIA_TYPE_VIDEO)->Frames,
              1);
}

// One limit option, the video length it should leave and how far the result may stray from it.
struct TLimitCase {
  const char* Name;
  const char* Options;
  double VideoSeconds;  // expected length of the video output
  double Tolerance;
};

class LimitTest : public ::testing::TestWithParam<TLimitCase> {};

TEST_P(LimitTest, EndsTheConversionWhereTheLimitSays) {
  TMediaOptions options;
  options.DurationSec = 2;
  const std::string input = Media().Clip("two-seconds.avi", TMediaKind::Avi, options);
  const std::string output = Media().FilePath(std::string("limit-") + GetParam().Name + ".avi");
  TTranscodeJob job;
  ASSERT_TRUE(job.Prepare(
      input, std::string("vcodec=mpeg4\nacodec=pcm_s16le\n") + GetParam().Options, output));
  ASSERT_TRUE(job.RunInline());
  const TFileSummary summary = Summarise(output);
  const TStreamSummary* video = summary.First(AVMEDIA_TYPE_VIDEO);
  ASSERT_TRUE(video);
  EXPECT_NEAR(video->Frames * 0.04, GetParam().VideoSeconds, GetParam().Tolerance);
}

INSTANTIATE_TEST_SUITE_P(Limits, LimitTest,
                         ::testing::Values(TLimitCase{"Duration", "t=0.8", 0.8, 0.08},
                                           TLimitCase{"VideoFrames", "vframes=10", 0.4, 0.001},
                                           TLimitCase{"Seek", "ss=1.2", 0.8, 0.08}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The output may pass the 60000-byte limit but must stop well before the two-second clip ends,
// with fewer than 45 pictures.
TEST(Transcode, FileSizeLimitStopsSoonAfterTheLimit) {
  TMediaOptions options;
  options.DurationSec = 2;
  const std::string input = Media().Clip("two-seconds.avi", TMediaKind::Avi, options);
  const std::string output = Media().FilePath("size-limit.avi");
  TTranscodeJob job;
  ASSERT_TRUE(job.Prepare(input, "vcodec=mpeg4\nacodec=pcm_s16le\nfs=60000", output));
  ASSERT_TRUE(job.RunInline());
  const TFileSummary summary = Summarise(output);
  EXPECT_GT(summary.Size, 60000);
  EXPECT_LT(summary.First(AVMEDIA_TYPE_VIDEO)->Frames, 45);
}

// One frame-rate change: the input and output rates in frames per second, the vsync method, and
// the pictures, duplicates and drops the conversion should give.
struct TRateCase {
  const char* Name;
  int InputRate;
  int OutputRate;
  int SyncMethod;  // -1: automatic
  int Frames;      // of one second
  int Duplicates;
  int Drops;
};

class FrameRateTest : public ::testing::TestWithParam<TRateCase> {};

TEST_P(FrameRateTest, DuplicatesOrDropsToTheOutputRate) {
  const TRateCase& rates = GetParam();
  TMediaOptions options;
  options.FrameRateNum = rates.InputRate;
  // The clip's name carries the input rate, so each rate gets its own file.
  const std::string input = Media().Clip("rate-" + std::to_string(rates.InputRate) + ".avi",
                                         TMediaKind::VideoOnly, options);
  const std::string output = Media().FilePath(std::string("rate-") + rates.Name + ".avi");
  TTranscodeJob job;
  ASSERT_TRUE(job.Prepare(input,
                          "vcodec=mpeg4\nr=" + std::to_string(rates.OutputRate) +
                              "\nvsync=" + std::to_string(rates.SyncMethod),
                          output));
  ASSERT_TRUE(job.RunInline());
  const TFileSummary summary = Summarise(output);
  const TStreamSummary* video = summary.First(AVMEDIA_TYPE_VIDEO);
  ASSERT_TRUE(video);
  EXPECT_NEAR(video->Frames, rates.Frames, 2);
  EXPECT_NEAR(job.Stats.FramesDup, rates.Duplicates, 2);
  EXPECT_NEAR(job.Stats.FramesDrop, rates.Drops, 2);
}

// With the automatic method, 25 to 50 duplicates each of the 25 pictures and 50 to 25 drops 25;
// method 0 passes pictures through, so 25 stay 25 despite r=50, and method 2 adds no duplicates
// but still drops from 50 to 25. Each count may stray by two.
INSTANTIATE_TEST_SUITE_P(Rates, FrameRateTest,
                         ::testing::Values(TRateCase{"25To50", 25, 50, -1, 50, 25, 0},
                                           TRateCase{"50To25", 50, 25, -1, 25, 0, 25},
                                           TRateCase{"25To50Passthrough", 25, 50, 0, 25, 0, 0},
                                           TRateCase{"25To50NoDuplicates", 25, 50, 2, 25, 0, 0},
                                           TRateCase{"50To25DropsOnly", 50, 25, 2, 25, 0, 25}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Raw pictures make the geometry exact: the inside is the cropped input, the
// borders carry the pad colour.
TEST(Transcode, CropAndPadPlaceThePictureInsideThePadColour) {
  const std::string input = Media().Clip(TMediaKind::VideoOnly);
  const std::string output = Media().FilePath("crop-pad.avi");
  TTranscodeJob job;
  ASSERT_TRUE(job.Prepare(input,
                          "vcodec=rawvideo\npix_fmt=yuv420p\ncroptop=8\ncropleft=16\n"
                          "padtop=16\npadbottom=16\npadleft=32\npadright=32",
                          output));
  ASSERT_TRUE(job.RunInline());
  std::vector<uint8_t> sourceLuma;
  int sourceStride = 0;
  // Keeps the luma plane of the source's fourth picture, stride times height bytes, to compare
  // against the output.
  Summarise(input, [&](const AVFrame* picture, int index) {
    if (index != 3) return;
    sourceStride = picture->linesize[0];
    sourceLuma.assign(picture->data[0], picture->data[0] + sourceStride * picture->height);
  });
  int checked = 0;
  const TFileSummary summary = Summarise(output, [&](const AVFrame* picture, int index) {
    if (index != 3) return;
    // 160 less 16 cropped plus 32 and 32 padded gives 208; 120 less 8 plus 16 and 16 gives 144.
    ASSERT_EQ(picture->width, 160 - 16 + 64);
    ASSERT_EQ(picture->height, 120 - 8 + 32);
    // The top-left and bottom-right pixels lie in the border, which must be 16 in luma and 128 in
    // both chroma planes.
    EXPECT_EQ(picture->data[0][0], 16);
    EXPECT_EQ(picture->data[1][0], 128);
    EXPECT_EQ(picture->data[2][0], 128);
    EXPECT_EQ(picture->data[0][picture->linesize[0] * (picture->height - 1) + picture->width - 1],
              16);
    // Samples every 9th column and 7th row of the 144 by 112 inside: output pixel (32+x, 16+y)
    // must equal source pixel (16+x, 8+y), the pad and crop offsets.
    for (int y = 0; y < 112; y += 7)
      for (int x = 0; x < 144; x += 9) {
        ASSERT_EQ(picture->data[0][(16 + y) * picture->linesize[0] + 32 + x],
                  sourceLuma[(8 + y) * sourceStride + 16 + x])
            << "at " << x << "," << y;
        ++checked;
      }
  });
  // An ASSERT inside a visitor leaves only the visitor, so these checks show that both fourth
  // pictures were reached at all.
  ASSERT_FALSE(sourceLuma.empty());
  EXPECT_GT(checked, 0);
}

// Cuts the clip to two thirds of its bytes; Start is called directly because the run may or may
// not report an error, and only a single end and more than 5 output pictures are required.
TEST(Transcode, TruncatedInputConvertsWhatCanBeDecoded) {
  const std::string source = Media().Clip(TMediaKind::Avi);
  const int64_t size = FileSizeOf(source);
  const std::string input = Media().Truncated("truncated.avi", source, size * 2 / 3);
  const std::string output = Media().FilePath("from-truncated.mp4");
  TTranscodeJob job;
  ASSERT_TRUE(job.Prepare(input, "vcodec=libx264\nacodec=aac", output));
  job.Start(false, tpNormal);
  EXPECT_EQ(job.TerminateCount, 1);
  const TFileSummary summary = Summarise(output);
  ASSERT_TRUE(summary.First(AVMEDIA_TYPE_VIDEO));
  EXPECT_GT(summary.First(AVMEDIA_TYPE_VIDEO)->Frames, 5);
}

// Options applied before each OpenOutputFile go to that output, so one input stream feeds a copy
// and an encode; both must hold every picture within one, and their audio may differ by at most
// 2048 samples.
TEST(Transcode, OneStreamFeedsACopiedAndAnEncodedOutput) {
  const std::string input = Media().Clip(TMediaKind::Mp4);
  TTranscodeJob job;
  ASSERT_TRUE(job.OpenInputFile(input));
  job.ApplyOptionText("vcodec=copy\nacodec=copy");
  ASSERT_TRUE(job.OpenOutputFile(Media().FilePath("both-copied.mkv")));
  job.ApplyOptionText("vcodec=mpeg4\nacodec=mp2");
  ASSERT_TRUE(job.OpenOutputFile(Media().FilePath("both-encoded.avi")));
  ASSERT_TRUE(job.RunInline());
  const int sourceFrames = Summarise(input).First(AVMEDIA_TYPE_VIDEO)->Frames;
  const TFileSummary copied = Summarise(Media().FilePath("both-copied.mkv"));
  const TFileSummary encoded = Summarise(Media().FilePath("both-encoded.avi"));
  ASSERT_TRUE(copied.First(AVMEDIA_TYPE_VIDEO) && encoded.First(AVMEDIA_TYPE_VIDEO));
  EXPECT_NEAR(copied.First(AVMEDIA_TYPE_VIDEO)->Frames, sourceFrames, 1);
  EXPECT_NEAR(encoded.First(AVMEDIA_TYPE_VIDEO)->Frames, sourceFrames, 1);
  EXPECT_NEAR(copied.First(AVMEDIA_TYPE_AUDIO)->Samples, encoded.First(AVMEDIA_TYPE_AUDIO)->Samples,
              2048);
}

// Deinterlacing must not be reported as failed and must keep the 160-pixel width and the 25
// pictures, within one.
TEST(Transcode, DeinterlacingKeepsThePictureSizeAndCount) {
  const std::string output = Media().FilePath("deinterlaced.avi");
  TTranscodeJob job;
  ASSERT_TRUE(
      job.Prepare(Media().Clip(TMediaKind::VideoOnly), "vcodec=mpeg4\ndeinterlace=1", output));
  ASSERT_TRUE(job.RunInline());
  EXPECT_FALSE(job.Logged("Deinterlacing failed."));
  const TFileSummary summary = Summarise(output);
  ASSERT_TRUE(summary.First(AVMEDIA_TYPE_VIDEO));
  EXPECT_EQ(summary.First(AVMEDIA_TYPE_VIDEO)->Width, 160);
  EXPECT_NEAR(summary.First(AVMEDIA_TYPE_VIDEO)->Frames, 25, 1);
}

TEST(Transcode, WriteFailureEndsTheJobWithTheMuxerMessage) {
  // Writes to /dev/full fail for lack of space; the skip covers systems without that device.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TTranscodeJob job;
  ASSERT_TRUE(job.OpenInputFile(Media().Clip(TMediaKind::Avi)));
  // f=avi names the format, as the path has no extension to choose one.
  job.ApplyOptionText("f=avi\nvcodec=mpeg4\nacodec=pcm_s16le");
  ASSERT_TRUE(job.OpenOutputFile("/dev/full"));
  job.Start(false, tpNormal);
  EXPECT_TRUE(job.HasError);
  // rfind from position 0 can match only at the start, so this checks that the message begins with
  // the muxer call's name.
  EXPECT_EQ(job.ErrorMessage.rfind("av_interleaved_write_frame(): ", 0), 0u) << job.ErrorMessage;
  EXPECT_EQ(job.TerminateCount, 1);
  EXPECT_EQ(job.OpenCodecCount(), 0);
}

// Thread count 0 lets the libraries choose; frame threads delay the pictures.
TEST(Transcode, LibraryChosenCodecThreadsKeepEveryPicture) {
  const std::string input = Media().Clip(TMediaKind::Mp4);
  const std::string output = Media().FilePath("auto-threads.mp4");
  TTranscodeJob job;
  // Set before the job starts, so the codecs open with the count of 0.
  job.Runtime.ThreadCount = 0;
  ASSERT_TRUE(job.Prepare(input, "vcodec=libx264\nacodec=aac", output));
  ASSERT_TRUE(job.RunInline());
  // Delayed pictures must still come out by the end, with none duplicated or dropped and the
  // source's count kept within one.
  EXPECT_EQ(job.Stats.FramesDup + job.Stats.FramesDrop, 0);
  const TFileSummary summary = Summarise(output);
  ASSERT_TRUE(summary.First(AVMEDIA_TYPE_VIDEO));
  EXPECT_NEAR(summary.First(AVMEDIA_TYPE_VIDEO)->Frames,
              Summarise(input).First(AVMEDIA_TYPE_VIDEO)->Frames, 1);
}

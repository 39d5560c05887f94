// Timing, option routing and failure paths of the engine, each checked on
// what the program wrote: sync clips for the clocks, encoder contexts for
// the option routing, metadata and subtitle streams read back.
#include <cmath>
#include <filesystem>

#include "Src/engine/FFMpegException.h"
#include "Src/engine/FFmpegTranscode.h"
#include "SyncCheck.h"
#include "TranscodeTestSupport.h"
#include "tests/media/SyncClips.h"

namespace {
TMediaFolder& Media() {
  static TMediaFolder folder("tavrelle-timing");
  return folder;
}

constexpr double FrameSec = 1.0 / SyncClipFrameRate;

std::string SyncClip(const char* name) {
  for (const TSyncClip& clip : SyncClips()) {
    if (std::string(clip.Name) != name) continue;
    const std::string file = Media().FilePath(std::string(clip.Name) + clip.Extension);
    std::string error;
    if (!std::filesystem::exists(file) && !MakeSyncClip(clip, file, error)) ADD_FAILURE() << error;
    return file;
  }
  ADD_FAILURE() << "no sync clip " << name;
  return {};
}

std::string Metadata(const std::string& file, const char* key) {
  AVFormatContext* input = nullptr;
  if (AVFormatApi.avformat_open_input(&input, file.c_str(), nullptr, nullptr) < 0) return "(none)";
  const AVDictionaryEntry* entry = AVUtilApi.av_dict_get(input->metadata, key, nullptr, 0);
  std::string value = entry ? entry->value : "(none)";
  AVFormatApi.avformat_close_input(&input);
  return value;
}

const AVCodecContext* OutputEncoder(TCustomFFmpeg& job, AVMediaType kind) {
  for (const auto& stream : job.FileStreams.Outputs[0].Streams)
    if (stream.Encoder && stream.Encoder->codec_type == kind) return stream.Encoder.get();
  return nullptr;
}
}  // namespace

// "b" and "vb" are the video bit rate, "ab" the audio one, in whatever order.
TEST(OptionRouting, BitRatesReachOnlyTheirOwnKind) {
  const struct {
    const char* Options;
    int64_t Video, Audio;
  } cases[] = {
      {"ab=64000\nb=300000", 300000, 64000},
      {"b=300000\nab=64000", 300000, 64000},
      {"ab=96000\nvb=500000", 500000, 96000},
      {"vb=500000\nab=96000\nb=700000", 700000, 96000},
  };
  for (const auto& c : cases) {
    TTranscodeJob job;
    ASSERT_TRUE(job.Prepare(Media().Clip(TMediaKind::Avi),
                            std::string("vcodec=mpeg4\nacodec=libmp3lame\n") + c.Options,
                            Media().FilePath("rates.avi")));
    const AVCodecContext* video = OutputEncoder(job, AVMEDIA_TYPE_VIDEO);
    const AVCodecContext* audio = OutputEncoder(job, AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    EXPECT_EQ(video->bit_rate, c.Video) << c.Options;
    EXPECT_EQ(audio->bit_rate, c.Audio) << c.Options;
  }
}

TEST(Metadata, AuthorAndYearReachAviAndMp4) {
  for (const char* extension : {".avi", ".mp4"}) {
    const std::string output = Media().FilePath(std::string("tags") + extension);
    TTranscodeJob job;
    job.SetYear(1843);  // a record field only
    ASSERT_TRUE(job.Prepare(Media().Clip(TMediaKind::Avi), "author=Ada Lovelace\nvn=1", output));
    ASSERT_TRUE(job.RunInline());
    EXPECT_EQ(Metadata(output, "artist"), "Ada Lovelace") << extension;
    EXPECT_EQ(Metadata(output, "date").substr(0, 4), "1843") << extension;
  }
}

// Text subtitle encoders open with the decoder's styles.
TEST(Subtitles, TextEncodersOpenWithTheDecodersHeader) {
  const struct {
    const char* Codec;
    const char* Extension;
    AVCodecID Id;
  } cases[] = {{"srt", ".mkv", AV_CODEC_ID_SUBRIP}, {"mov_text", ".mp4", AV_CODEC_ID_MOV_TEXT}};
  for (const auto& c : cases) {
    const std::string output = Media().FilePath(std::string("captions-") + c.Codec + c.Extension);
    TTranscodeJob job;
    ASSERT_TRUE(job.Prepare(Media().Clip(TMediaKind::Matroska),
                            std::string("vcodec=mpeg4\nacodec=aac\nscodec=") + c.Codec, output));
    ASSERT_TRUE(job.RunInline()) << c.Codec;
    const TFileSummary summary = Summarise(output);
    ASSERT_EQ(summary.Count(AVMEDIA_TYPE_SUBTITLE), 1) << c.Codec;
  }
}

// "sameq" follows the source's quantiser: pictures of a coarse source are
// coded coarsely, not at the encoder's finest quantiser.
TEST(SameQuality, FollowsTheSourcesQuantiser) {
  TMediaOptions options;
  options.DurationSec = 1;
  const std::string source = Media().Clip("detail.avi", TMediaKind::VideoOnly, options);
  const std::string coarse = Media().FilePath("coarse-source.avi");
  {
    TTranscodeJob job;
    ASSERT_TRUE(job.Prepare(source, "vcodec=mpeg4\nqscale=20", coarse));
    ASSERT_TRUE(job.RunInline());
  }
  TTranscodeJob job;
  job.RecordProgress();
  job.ReportInterval = 0;
  ASSERT_TRUE(job.Prepare(coarse, "vcodec=mpeg4\nsameq=1", Media().FilePath("sameq.avi")));
  ASSERT_TRUE(job.RunInline());
  ASSERT_FALSE(job.Progress.empty());
  EXPECT_NEAR(job.Progress.back().Quality, 20, 3);
}

// Copied and encoded streams share the clock that starts at "ss".
TEST(StreamCopy, SeekKeepsCopiedSoundWithTheEncodedPicture) {
  const std::string output = Media().FilePath("seek-copy.mkv");
  TTranscodeJob job;
  ASSERT_TRUE(job.Prepare(SyncClip("flac_mkv"), "vcodec=mpeg4\nacodec=copy\nss=0.8", output));
  ASSERT_TRUE(job.RunInline());
  const TSyncMeasure measure = MeasureSync(output);
  ASSERT_EQ(measure.Flashes.size(), 2u);
  EXPECT_NEAR(measure.Flashes[0], 1.08 - 0.8, FrameSec);
  for (double offset : measure.Offsets) EXPECT_NEAR(offset, 0, 0.045);
}

// A slower picture clock from the chain, with threaded decoding: every
// picture at twice its time, none frozen or skipped by false corrections.
TEST(FilterChain, SlowerClockWithThreadedDecodingKeepsEveryPicture) {
  const std::string output = Media().FilePath("setpts.avi");
  TTranscodeJob job;
  job.Runtime.ThreadCount = 4;
  ASSERT_TRUE(
      job.Prepare(SyncClip("flac_mkv"), "vcodec=mpeg4\nan=1\nvfilters=setpts=2*PTS", output));
  ASSERT_TRUE(job.RunInline());
  std::vector<int> flashes;
  bool bright = false;
  const TFileSummary summary = Summarise(output, [&](const AVFrame* picture, int index) {
    const bool isBright = sync_check::PictureLuma(picture) > sync_check::BrightLuma;
    if (isBright && !bright) flashes.push_back(index);
    bright = isBright;
  });
  const TStreamSummary* video = summary.First(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(video, nullptr);
  EXPECT_NEAR(video->Frames, 2 * SyncClipDurationSec * SyncClipFrameRate, 2);
  ASSERT_EQ(flashes.size(), SyncFlashTimes().size());
  for (size_t i = 0; i < flashes.size(); ++i)
    EXPECT_EQ(flashes[i], std::lround(2 * SyncFlashTimes()[i] * SyncClipFrameRate)) << i;
}

// Outputs that used to end with "Error while parsing header" and an
// unplayable file.
TEST(VideoSync, PassthroughBelowTheInputRateAndDvWithDurationWriteValidFiles) {
  const struct {
    const char* Name;
    const char* Options;
    const char* Extension;
  } cases[] = {
      {"vsync0", "vcodec=mpeg4\nvsync=0\nr=10", ".avi"},
      {"vsync0-mp4", "vcodec=libx264\nvsync=0\nr=10", ".mp4"},
      {"dv", "target=pal-dv\nt=1", ".dv"},
  };
  for (const auto& c : cases) {
    const std::string output = Media().FilePath(std::string(c.Name) + c.Extension);
    TTranscodeJob job;
    ASSERT_TRUE(job.Prepare(SyncClip("pcm_mov"), c.Options, output)) << c.Name;
    ASSERT_TRUE(job.RunInline()) << c.Name;
    const TFileSummary summary = Summarise(output);
    ASSERT_TRUE(summary.Opened) << c.Name;
    const TStreamSummary* video = summary.First(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr) << c.Name;
    EXPECT_GT(video->Frames, 5) << c.Name;
    EXPECT_GT(video->Duration(), 0.9) << c.Name;
  }
}

// "t" ends every stream at the time, whatever the decoders still held.
TEST(RecordingTime, DoesNotOvershootByTheDecodersDelay) {
  for (int threads : {1, 4}) {
    const std::string output = Media().FilePath("t1-" + std::to_string(threads) + ".mkv");
    TTranscodeJob job;
    job.Runtime.ThreadCount = threads;
    ASSERT_TRUE(job.Prepare(SyncClip("mp3_avi"), "vcodec=mpeg4\nacodec=pcm_s16le\nt=1", output));
    ASSERT_TRUE(job.RunInline());
    const TFileSummary summary = Summarise(output);
    const TStreamSummary* audio = summary.First(AVMEDIA_TYPE_AUDIO);
    const TStreamSummary* video = summary.First(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(audio && video);
    EXPECT_LE(audio->EndSec, 1.0 + 0.005) << threads;
    EXPECT_LE(video->EndSec, 1.0 + FrameSec + 0.001) << threads;
    EXPECT_GE(audio->EndSec, 1.0 - FrameSec) << threads;
  }
}

// WMA output keeps the whole sound.
TEST(AudioOutput, WmaKeepsTheWholeSound) {
  const std::string output = Media().FilePath("whole.wma");
  TTranscodeJob job;
  ASSERT_TRUE(job.Prepare(SyncClip("pcm_mov"), "vn=1\nacodec=wmav2\nab=128000", output));
  ASSERT_TRUE(job.RunInline());
  const TFileSummary summary = Summarise(output);
  const TStreamSummary* audio = summary.First(AVMEDIA_TYPE_AUDIO);
  ASSERT_NE(audio, nullptr);
  EXPECT_GE(audio->EndSec, SyncClipDurationSec - 0.005);
}

// Progress: bytes written so far, a time that never goes back.
TEST(Progress, SizeCountsWhatWasWrittenAndTimeNeverGoesBack) {
  const std::string output = Media().FilePath("progress.mp4");
  TTranscodeJob job;
  job.RecordProgress();
  job.ReportInterval = 0;
  ASSERT_TRUE(job.Prepare(SyncClip("offset_mkv"), "vcodec=mpeg4\nacodec=aac", output));
  ASSERT_TRUE(job.RunInline());
  ASSERT_GT(job.Progress.size(), 3u);
  int64_t largestBeforeEnd = 0;
  for (size_t i = 0; i + 1 < job.Progress.size(); ++i) {
    largestBeforeEnd = std::max(largestBeforeEnd, job.Progress[i].Size);
    EXPECT_LE(job.Progress[i].CurrentMs, job.Progress[i + 1].CurrentMs) << i;
    EXPECT_LE(job.Progress[i].Size, job.Progress[i + 1].Size) << i;
  }
  EXPECT_GT(largestBeforeEnd, 4096);
  EXPECT_GT(job.Progress[job.Progress.size() / 2].BitRate, 0);
}

// A chain that resizes keeps the picture's display aspect.
TEST(FilterChain, ResizingChainKeepsTheDisplayAspect) {
  const std::string output = Media().FilePath("narrow.mp4");
  TTranscodeJob job;
  ASSERT_TRUE(
      job.Prepare(SyncClip("pcm_mov"), "vcodec=mpeg4\nan=1\nvfilters=scale=80:120", output));
  ASSERT_TRUE(job.RunInline());
  AVFormatContext* input = nullptr;
  ASSERT_GE(AVFormatApi.avformat_open_input(&input, output.c_str(), nullptr, nullptr), 0);
  AVFormatApi.avformat_find_stream_info(input, nullptr);
  const AVCodecParameters* video = input->streams[0]->codecpar;
  const double display = av_q2d(video->sample_aspect_ratio) * video->width / video->height;
  EXPECT_EQ(video->width, 80);
  EXPECT_NEAR(display, 4.0 / 3, 0.01);
  AVFormatApi.avformat_close_input(&input);
}

// A stream that changes its rate half-way is resampled from then on: the
// second half keeps its length instead of playing 8.8 % fast.
TEST(AudioOutput, RateChangeMidStreamIsResampled) {
  const std::string source = Media().FilePath("rate-change.aac");
  std::string error;
  ASSERT_TRUE(MakeRateChangeClip(source, error)) << error;
  double sourceSeconds = 0;
  Summarise(source, {}, [&](const AVFrame* frame) {
    sourceSeconds += static_cast<double>(frame->nb_samples) / frame->sample_rate;
  });
  ASSERT_GT(sourceSeconds, 2.0);
  // Sample-based, short last frame taken, whole frames only.
  const std::pair<const char*, const char*> outputs[] = {
      {".wav", "pcm_s16le"}, {".mp4", "aac"}, {".mp2", "mp2"}};
  for (const auto& [extension, codec] : outputs) {
    const std::string output = Media().FilePath(std::string("rate-change") + extension);
    TTranscodeJob job;
    ASSERT_TRUE(job.Prepare(source, std::string("ar=48000\nacodec=") + codec, output));
    ASSERT_TRUE(job.RunInline());
    const TFileSummary summary = Summarise(output);
    const TStreamSummary* audio = summary.First(AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->SampleRate, 48000);
    EXPECT_NEAR(static_cast<double>(audio->Samples) / 48000, sourceSeconds, 0.03) << extension;
    EXPECT_NEAR(audio->Duration(), sourceSeconds, 0.03) << extension;
  }
}

// Running out of memory for a buffer ends the job with the engine's text,
// not the language's.
TEST(Allocation, BuffersThatCannotGrowGiveTheEnginesText) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers stop the process on such a request";
#endif
  std::vector<uint8_t> buffer;
  try {
    GrowBuffer(buffer, size_t{1} << 60, "av_malloc failed");
    ADD_FAILURE() << "an exabyte was granted";
  } catch (const FFMpegException& error) {
    EXPECT_STREQ(error.what(), "av_malloc failed");
  }
  EXPECT_TRUE(buffer.empty());
}

// Sound that starts before the output's zero keeps its place instead of
// being pushed to zero.
TEST(AudioOutput, NegativeStartKeepsTheSoundWithThePicture) {
  for (const char* clip : {"flac_mkv", "aac_mp4"}) {
    const std::string source = SyncClip(clip);
    const TSyncMeasure original = MeasureSync(source);
    const std::string output = Media().FilePath(std::string("early-") + clip + ".mov");
    TTranscodeJob job;
    job.ApplyOptionText("itsoffset=-0.1");
    ASSERT_TRUE(job.Prepare(source, "vcodec=mpeg4\nacodec=pcm_s16le", output));
    ASSERT_TRUE(job.RunInline());
    const TSyncMeasure measure = MeasureSync(output);
    ASSERT_EQ(measure.Flashes.size(), original.Flashes.size()) << clip;
    for (size_t i = 0; i < measure.Offsets.size(); ++i)
      // Pictures between the output's slots may move by half a frame.
      EXPECT_NEAR(measure.Offsets[i], original.Offsets[i], FrameSec / 2 + 0.005)
          << clip << " flash " << i;
  }
}

// Beside a picture the sound keeps its start offset (AVI has no audio time
// of its own, so the offset becomes silence); alone it starts at once.
TEST(AudioOutput, StartOffsetIsKeptBesideAPictureOnly) {
  const std::string source = SyncClip("offset_mkv");
  const std::string withPicture = Media().FilePath("offset.avi");
  const std::string alone = Media().FilePath("offset.wav");
  TTranscodeJob pictureJob;
  ASSERT_TRUE(pictureJob.Prepare(source, "vcodec=mpeg4\nacodec=pcm_s16le", withPicture));
  ASSERT_TRUE(pictureJob.RunInline());
  TTranscodeJob aloneJob;
  ASSERT_TRUE(aloneJob.Prepare(source, "vn=1\nacodec=pcm_s16le", alone));
  ASSERT_TRUE(aloneJob.RunInline());
  const auto soundSeconds = [](const std::string& file) {
    double seconds = 0;
    Summarise(file, {}, [&](const AVFrame* frame) {
      seconds += static_cast<double>(frame->nb_samples) / frame->sample_rate;
    });
    return seconds;
  };
  EXPECT_NEAR(soundSeconds(withPicture), SyncClipDurationSec + 0.3, 0.01);
  EXPECT_NEAR(soundSeconds(alone), SyncClipDurationSec, 0.01);
}

namespace {
// The encoder refuses the empty frame that starts its drain; everything
// else goes to the library's own call.
decltype(AVCodecApi.avcodec_send_frame) LibrarySendFrame = nullptr;
AVMediaType RefusedDrainKind = AVMEDIA_TYPE_UNKNOWN;

int SendFrameRefusingDrain(AVCodecContext* encoder, const AVFrame* frame) {
  if (!frame && encoder->codec_type == RefusedDrainKind) return AVERROR(EIO);
  return LibrarySendFrame(encoder, frame);
}

class TRefusedDrain {
 public:
  explicit TRefusedDrain(AVMediaType kind) {
    LibrarySendFrame = AVCodecApi.avcodec_send_frame;
    RefusedDrainKind = kind;
    AVCodecApi.avcodec_send_frame = SendFrameRefusingDrain;
  }
  ~TRefusedDrain() { AVCodecApi.avcodec_send_frame = LibrarySendFrame; }
  TRefusedDrain(const TRefusedDrain&) = delete;
  TRefusedDrain& operator=(const TRefusedDrain&) = delete;
};
}  // namespace

// A refused final flush fails the job with the library's reason instead of
// leaving a file that lacks its last frames.
TEST(EncoderDrain, RefusedFlushFailsTheJob) {
  const struct {
    AVMediaType Kind;
    const char* Options;
    const char* Message;
  } cases[] = {
      {AVMEDIA_TYPE_VIDEO, "vcodec=mpeg4\nbf=2\nan=1", "Video encoding failed: Input/output error"},
      {AVMEDIA_TYPE_AUDIO, "acodec=libmp3lame\nvn=1", "Audio encoding failed: Input/output error"},
  };
  const std::string source = Media().Clip(TMediaKind::Avi);  // made before the refusal
  for (const auto& c : cases) {
    TRefusedDrain refused(c.Kind);
    TTranscodeJob job;
    ASSERT_TRUE(job.Prepare(source, c.Options,
                            Media().FilePath(std::string("drain-") + c.Options[0] + ".avi")));
    const auto result = job.RunInline();
    ASSERT_FALSE(result) << c.Message;
    EXPECT_EQ(job.ErrorMessage.rfind(c.Message, 0), 0u) << job.ErrorMessage;
  }
}

// Creating outputs: the streams an output gets, the encoder settings that
// the options give, the muxer settings, the target file, the release at
// cleanup, and every failure with its message.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "binding/AVFormatHlpr.h"
#include "platform/Files.h"
#include "tests/media/MediaGen.h"

namespace fs = std::filesystem;

namespace {
// A function-local static, so every test shares one media folder that is built on the first call;
// the clips and the target paths all come from it.
TMediaFolder& Media() {
  static TMediaFolder folder("tavrelle-output");
  return folder;
}

// A job with the clip of that kind opened.
class TOpenedJob : public TRecordingJob {
 public:
  // A constructor cannot return from the test, so a failed open is recorded with EXPECT rather
  // than ASSERT: LastError is printed and the test goes on with the job as it is.
  explicit TOpenedJob(TMediaKind kind) {
    const bool opened = OpenInputFile(Media().Clip(kind));
    EXPECT_TRUE(opened) << LastError;
  }
};

// Each test writes its own targets.
std::string Target(const std::string& name) {
  // Removing a file left by an earlier run lets tests check that OpenOutputFile created the target
  // and that it starts at size zero. fs::remove returns false, without throwing, when nothing is
  // there.
  const std::string fileName = Media().FilePath(name);
  fs::remove(fileName);
  return fileName;
}

// Always reads output file 0. The stream index follows the order in which that output's streams
// were created.
const AVCodecContext* Encoder(const TCustomFFmpeg& job, int stream) {
  return job.OutputEncoderContext(0, stream);
}

// Collects the media type of each created stream of output 0, in creation order, so a case can
// compare the whole list in one EXPECT_EQ.
std::vector<AVMediaType> StreamKinds(const TCustomFFmpeg& job) {
  std::vector<AVMediaType> kinds;
  for (const TOutputStreamState& stream : job.FileStreams.Outputs[0].Streams)
    kinds.push_back(stream.Encoder->codec_type);
  return kinds;
}

// Returns the empty string when the key is absent, so a test cannot tell a missing entry from an
// empty value. A null previous entry with flags 0 asks for the first match.
std::string MetadataText(AVDictionary* metadata, const char* key) {
  const AVDictionaryEntry* entry = AVUtilApi.av_dict_get(metadata, key, nullptr, 0);
  return entry ? entry->value : "";
}

// Overload for options held in an owning dictionary pointer. A null pointer goes through as a null
// dictionary.
std::string MetadataText(const TDictionaryPtr& options, const char* key) {
  return MetadataText(options.get(), key);
}

// 64 equal coefficients.
std::string MatrixText(int coefficient) {
  std::string text = std::to_string(coefficient);
  for (int i = 1; i < 64; ++i) text += "," + std::to_string(coefficient);
  return text;
}

int64_t PrivateNumber(void* object, const char* name) {
  // The value stays -12345 when av_opt_get_int fails, for example when the object has no option of
  // that name. The return code is not checked, so this sentinel is what the expectations see
  // instead.
  int64_t value = -12345;
  AVUtilApi.av_opt_get_int(object, name, 0, &value);
  return value;
}
}  // namespace

// With no options, the output copies the input's stream layout and size, while the codecs are the
// AVI format's defaults rather than the input's.
TEST(OutputCreation, AviGetsTheFormatsDefaultStreamsFromTheInput) {
  TOpenedJob job(TMediaKind::Avi);
  const std::string target = Target("default.avi");
  ASSERT_TRUE(job.OpenOutputFile(target)) << job.LastError;
  EXPECT_EQ(job.Files.OutputFileCount, 1);
  const AVFormatContext* output = job.Files.OutputFiles[0].get();
  ASSERT_EQ(output->nb_streams, 2u);
  const AVCodecContext* video = Encoder(job, 0);
  const AVCodecContext* audio = Encoder(job, 1);
  EXPECT_EQ(video->codec_type, AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(video->codec_id, AV_CODEC_ID_MPEG4);
  EXPECT_EQ(video->width, 160);
  EXPECT_EQ(video->height, 120);
  EXPECT_EQ(video->time_base.num, 1);
  EXPECT_EQ(video->time_base.den, 25);
  EXPECT_EQ(video->pix_fmt, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(audio->codec_id, AV_CODEC_ID_MP3);
  EXPECT_EQ(audio->sample_rate, 44100);
  EXPECT_EQ(audio->ch_layout.nb_channels, 2);
  EXPECT_EQ(audio->time_base.den, 44100);
  EXPECT_EQ(audio->sample_fmt, AV_SAMPLE_FMT_FLTP) << "the input's format, which the encoder takes";
  // Neither stream is a copy, because no codec=copy option was set.
  EXPECT_FALSE(job.OutputIsStreamCopy(0, 0) || job.OutputIsStreamCopy(0, 1));
  // No format option was given, so the forced output format stays null.
  EXPECT_EQ(job.Formats.ForcedOutputFormat, nullptr);
  EXPECT_TRUE(output->pb) << "the target file is open";
  // Size 0 shows that creating the output opens the file but writes no header yet.
  EXPECT_EQ(FileSizeOf(target), 0);
}

TEST(OutputCreation, KindsFollowTheInputsAndTheDisableOptions) {
  struct TCase {
    TMediaKind Input;
    const char* Options;
    std::vector<AVMediaType> Kinds;
  };
  // The Matroska clip has a subtitle stream; it is kept only because scodec=copy asks for it, and
  // it follows the video and audio streams.
  const TCase cases[] = {
      {TMediaKind::Wav, "", {AVMEDIA_TYPE_AUDIO}},
      {TMediaKind::VideoOnly, "", {AVMEDIA_TYPE_VIDEO}},
      {TMediaKind::Avi, "vn", {AVMEDIA_TYPE_AUDIO}},
      {TMediaKind::Avi, "an", {AVMEDIA_TYPE_VIDEO}},
      {TMediaKind::Matroska,
       "scodec=copy",
       {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_SUBTITLE}},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Options);
    TOpenedJob job(test.Input);
    // An empty option text is skipped, so ApplyOptionText sees only real options.
    if (*test.Options) job.ApplyOptionText(test.Options);
    ASSERT_TRUE(job.OpenOutputFile(Target("kinds.avi"))) << job.LastError;
    EXPECT_EQ(StreamKinds(job), test.Kinds);
  }
  // With vn set, no video stream is made, so VideoDisable is still 1 after the call. AudioDisable
  // reads 0 after the audio stream has been created.
  TOpenedJob disabled(TMediaKind::Avi);
  disabled.SetOption("vn", "");
  ASSERT_TRUE(disabled.OpenOutputFile(Target("disabled.avi")));
  EXPECT_EQ(disabled.Video.VideoDisable, 1) << "only a created video stream clears it";
  EXPECT_EQ(disabled.Audio.AudioDisable, 0);
}

// Crop options are refused together with any filter. Pad options are refused only together with a
// resizing filter, and that filter is found whatever its case (Transpose). Because cropdetect
// passes, filter names are matched whole, not by prefix.
TEST(OutputCreation, PictureOptionsThatConflictWithTheFilterChain) {
  const std::string crop = "Cannot enable crop options and filters at the same time.";
  const std::string pad =
      "Cannot enable pad options and the filters which resize frame at the same time. (crop, "
      "rotate, scale, transpose, etc.)";
  struct TCase {
    const char* Options;
    // An empty Expected marks a case that should open.
    std::string Expected;  // empty: accepted
  };
  const TCase cases[] = {
      {"vfilters=hflip\ncroptop=8", crop},
      {"vfilters=scale=320:240\npadtop=8", pad},
      {"vfilters=hflip,Transpose=1\npadleft=8", pad},
      {"vfilters=hflip,cropdetect\npadtop=8", ""},
      {"croptop=8\npadtop=8", ""},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Options);
    TOpenedJob job(TMediaKind::Avi);
    job.ApplyOptionText(test.Options);
    // OpenOutputFile should succeed exactly when no error is expected.
    EXPECT_EQ(job.OpenOutputFile(Target("filters.avi")), test.Expected.empty());
    // A refused output is not counted.
    EXPECT_EQ(job.Files.OutputFileCount, test.Expected.empty() ? 1 : 0);
    if (!test.Expected.empty()) {
      EXPECT_EQ(job.LastError, test.Expected);
    }
    // UseFilters is set only when the output was accepted and a filter chain was given. The last
    // case has no vfilters, so it stays false there.
    EXPECT_EQ(job.Video.UseFilters, test.Expected.empty() && job.Video.VideoFilters.size() > 0);
  }
  // true means the chain has no resizing filter and may be combined with pad options. An empty
  // chain passes.
  EXPECT_TRUE(TCustomFFmpeg::ResizingFilterCheck(""));
  // The match ignores case and what follows '=', so ROTATE=PI/2 counts as rotate.
  EXPECT_FALSE(TCustomFFmpeg::ResizingFilterCheck("hflip,ROTATE=PI/2"));
}

TEST(OutputCreation, FrameRateIsTheClosestTheEncoderSupports) {
  // A {0, 0} entry ends each list.
  const AVRational only24And25[] = {{24, 1}, {25, 1}, {0, 0}};
  const AVRational only25And24[] = {{25, 1}, {24, 1}, {0, 0}};
  struct TCase {
    AVRational Rate;
    const AVRational* Supported;
    AVRational Expected;
  };
  // The nearest listed rate wins, and a tie goes to the one listed first. 24000/1001 ≈ 23.976
  // gives 24. 49/2 = 24.5 is equally far from 24 and 25, so it follows the list order. 30 gives
  // 25.
  const TCase cases[] = {
      {{24000, 1001}, only24And25, {24, 1}},
      {{49, 2}, only24And25, {24, 1}},
      {{49, 2}, only25And24, {25, 1}},
      {{30, 1}, only24And25, {25, 1}},
  };
  for (const TCase& test : cases) {
    const AVRational chosen = TCustomFFmpeg::ClosestSupportedFrameRate(test.Rate, test.Supported);
    EXPECT_EQ(chosen.num, test.Expected.num) << test.Rate.num << "/" << test.Rate.den;
    EXPECT_EQ(chosen.den, test.Expected.den);
  }
  // The MPEG-1 encoder lists 24000/1001, 24, 25, ...: 24.5 lies halfway.
  TRecordingJob job;
  // The text holds one option per line. A bare key such as an sets a flag and drops the audio
  // stream. The encoder's time base is the inverse of the chosen rate, so the tie at 24.5 giving
  // 24 shows up as 1/24.
  job.ApplyOptionText("s=320x240\nr=24.5\nvcodec=mpeg1video\nan");
  ASSERT_TRUE(job.OpenOutputFile(Target("rate.mpg"))) << job.LastError;
  EXPECT_EQ(Encoder(job, 0)->time_base.num, 1);
  EXPECT_EQ(Encoder(job, 0)->time_base.den, 24);
}

TEST(OutputCreation, EncoderSettingsFollowTheOptions) {
  TRecordingJob job;
  job.ApplyOptionText(
      "s=640x480\naspect=1.7778\nvcodec=mpeg4\nqscale=3\nintra\npsnr\npass=1\ndc=9\nvtag=XVID\n"
      "intra_matrix=" +
      MatrixText(16) +
      "\nb=300000\nab=64000\nalang=german\n"
      "acodec=mp2\nsample_fmt=dbl\nar=22050\nac=1\npreset=ultrafast");
  ASSERT_TRUE(job.OpenOutputFile(Target("settings.avi"))) << job.LastError;
  const AVCodecContext* video = Encoder(job, 0);
  const AVStream* videoStream = job.Files.OutputFiles[0]->streams[0];
  // The display aspect 1.7778 on a 640x480 frame gives a sample aspect of 1.7778 × 480 / 640 ≈
  // 1.3333, reduced to 4/3.
  EXPECT_EQ(video->sample_aspect_ratio.num, 4);
  EXPECT_EQ(video->sample_aspect_ratio.den, 3);
  // The same sample aspect is set on the stream as well, for the muxer.
  EXPECT_EQ(videoStream->sample_aspect_ratio.num, 4);
  EXPECT_EQ(videoStream->sample_aspect_ratio.den, 3);
  EXPECT_TRUE(video->flags & AV_CODEC_FLAG_QSCALE);
  // qscale=3 sets a fixed quality, given in lambda units: 3 × FF_QP2LAMBDA. The stream state keeps
  // the same number as a float.
  EXPECT_EQ(video->global_quality, 3 * FF_QP2LAMBDA);
  EXPECT_FLOAT_EQ(job.FileStreams.Outputs[0].Streams[0].Quality, 3 * FF_QP2LAMBDA);
  // The intra option makes every frame a keyframe, which the encoder sees as a GOP size of 0.
  EXPECT_EQ(video->gop_size, 0);
  EXPECT_TRUE(video->flags & AV_CODEC_FLAG_PSNR);
  EXPECT_TRUE(video->flags & AV_CODEC_FLAG_PASS1);
  // dc=9 gives 1, since intra_dc_precision counts the bits beyond 8: 9 − 8 = 1.
  EXPECT_EQ(video->intra_dc_precision, 1);
  EXPECT_EQ(video->codec_tag, 0x44495658u);
  EXPECT_EQ(video->bit_rate, 300000);
  // Only the presence of the intra matrix is checked. inter_matrix stays null because only
  // intra_matrix was given.
  ASSERT_TRUE(video->intra_matrix);
  EXPECT_EQ(video->inter_matrix, nullptr);

  const AVCodecContext* audio = Encoder(job, 1);
  EXPECT_EQ(audio->codec_id, AV_CODEC_ID_MP2);
  EXPECT_EQ(audio->bit_rate, 64000);
  EXPECT_EQ(audio->sample_rate, 22050);
  EXPECT_EQ(audio->time_base.den, 22050);
  EXPECT_EQ(audio->ch_layout.nb_channels, 1);
  EXPECT_EQ(audio->sample_fmt, AV_SAMPLE_FMT_S16) << "the encoder's first, as it lacks dbl";
  // alang=german is stored on the stream as the three-letter code.
  EXPECT_EQ(MetadataText(job.Files.OutputFiles[0]->streams[1]->metadata, "language"), "ger");
  // Once a stream takes the language, the pending option is cleared.
  EXPECT_TRUE(job.Audio.AudioLanguage.empty());
  EXPECT_EQ(job.FileStreams.Outputs[0].Streams[0].EncoderOptions, nullptr)
      << "mpeg4 has no preset; the option is kept for the encoders that do";
}

// Values taken from the source are fitted to what the encoder takes; values
// the options ask for are used as they are or refused with what the encoder
// takes.
TEST(OutputCreation, EncodersGetPictureValuesTheyTake) {
  // Source values are written straight into job.Video before the options are applied, in place of
  // opening a clip. An empty Error means the output must open with the listed encoder values.
  const struct {
    const char* Name;
    const char* Options;
    int Width, Height;  // from the source
    AVPixelFormat PixFmt;
    AVRational Rate;
    const char* Error;  // empty: created
    int EncoderWidth, EncoderHeight;
    AVPixelFormat EncoderPixFmt;
  } cases[] = {
      {"10-bit 4:2:2 into 4:2:0 only",
       "vcodec=msmpeg4v2",
       320,
       240,
       AV_PIX_FMT_YUV422P10LE,
       {25, 1},
       "",
       320,
       240,
       AV_PIX_FMT_YUV420P},
      {"10-bit 4:2:2 kept where taken",
       "vcodec=libx264",
       320,
       240,
       AV_PIX_FMT_YUV422P10LE,
       {25, 1},
       "",
       320,
       240,
       AV_PIX_FMT_YUV422P10LE},
      {"4:4:4 into 4:2:0 only",
       "vcodec=wmv2",
       320,
       240,
       AV_PIX_FMT_YUV444P,
       {25, 1},
       "",
       320,
       240,
       AV_PIX_FMT_YUV420P},
      {"odd source size",
       "vcodec=wmv2",
       175,
       99,
       AV_PIX_FMT_YUV420P,
       {25, 1},
       "",
       174,
       98,
       AV_PIX_FMT_YUV420P},
      {"odd source size with pads",
       "vcodec=libx264\npadleft=2",
       175,
       99,
       AV_PIX_FMT_YUV420P,
       {25, 1},
       "",
       176,
       98,
       AV_PIX_FMT_YUV420P},
      {"asked-for format refused",
       "vcodec=wmv2\npix_fmt=yuv444p",
       320,
       240,
       AV_PIX_FMT_YUV420P,
       {25, 1},
       "new_video_stream fail: The wmv2 encoder takes the pixel formats yuv420p; yuv444p was "
       "asked for",
       0,
       0,
       AV_PIX_FMT_NONE},
      {"asked-for size refused",
       "vcodec=dvvideo\npix_fmt=yuv411p\ns=350x240",
       320,
       240,
       AV_PIX_FMT_YUV420P,
       {25, 1},
       "new_video_stream fail: The dvvideo encoder takes frame sizes in multiples of 4x1 for "
       "yuv411p; 350x240 was asked for",
       0,
       0,
       AV_PIX_FMT_NONE},
      {"asked-for MPEG-4 clock refused",
       "vcodec=mpeg4\nr=90000",
       320,
       240,
       AV_PIX_FMT_YUV420P,
       {25, 1},
       "new_video_stream fail: The mpeg4 encoder takes frame rates of at most 65535 ticks per "
       "second; 90000/1 was asked for",
       0,
       0,
       AV_PIX_FMT_NONE},
  };
  for (const auto& test : cases) {
    TRecordingJob job;
    job.Video.FrameWidth = test.Width;
    job.Video.FrameHeight = test.Height;
    job.Video.FramePixFmt = test.PixFmt;
    job.Video.VideoFrameRate = test.Rate;
    // an is appended so that only a video stream is made, keeping Encoder(job, 0) the video
    // encoder.
    job.ApplyOptionText(std::string(test.Options) + "\nan");
    const bool created = job.OpenOutputFile(Target("fit.avi"));
    if (*test.Error) {
      EXPECT_FALSE(created) << test.Name;
      EXPECT_EQ(job.LastError, test.Error) << test.Name;
      // For a refused case only the message is compared.
      continue;
    }
    ASSERT_TRUE(created) << test.Name << ": " << job.LastError;
    EXPECT_EQ(Encoder(job, 0)->width, test.EncoderWidth) << test.Name;
    EXPECT_EQ(Encoder(job, 0)->height, test.EncoderHeight) << test.Name;
    EXPECT_EQ(Encoder(job, 0)->pix_fmt, test.EncoderPixFmt) << test.Name;
  }
  // A source clock MPEG-4 cannot store is brought to the nearest it can.
  TRecordingJob job;
  job.Video.FrameWidth = 320;
  job.Video.FrameHeight = 240;
  // The period of 2997003/100000 fps is 100000/2997003. Its denominator is above the 65535 that
  // MPEG-4 stores, so the encoder gets a nearby rational whose denominator fits, within 1e-6 of
  // the exact period.
  job.Video.VideoFrameRate = AVRational{2997003, 100000};
  job.ApplyOptionText("vcodec=mpeg4\nan");
  ASSERT_TRUE(job.OpenOutputFile(Target("clock.avi"))) << job.LastError;
  const AVRational base = Encoder(job, 0)->time_base;
  EXPECT_LE(base.den, 65535);
  EXPECT_NEAR(av_q2d(base), 100000.0 / 2997003, 1e-6);
}

TEST(OutputCreation, RateControlOverrides) {
  TRecordingJob job;
  // Override entries are separated by '/', each as start,end,q. A negative q is a quality factor
  // in percent with qscale 0 (−30 gives 0.3). A positive q is a fixed qscale with a factor of 1.0.
  job.ApplyOptionText("s=320x240\nvcodec=mpeg4\nrc_override=0,100,-30/200,300,5\nbufsize=400000");
  ASSERT_TRUE(job.OpenOutputFile(Target("overrides.avi"))) << job.LastError;
  const AVCodecContext* video = Encoder(job, 0);
  ASSERT_EQ(video->rc_override_count, 2);
  EXPECT_EQ(video->rc_override[0].start_frame, 0);
  EXPECT_EQ(video->rc_override[0].end_frame, 100);
  EXPECT_EQ(video->rc_override[0].qscale, 0);
  EXPECT_FLOAT_EQ(video->rc_override[0].quality_factor, 0.3f);
  EXPECT_EQ(video->rc_override[1].start_frame, 200);
  EXPECT_EQ(video->rc_override[1].end_frame, 300);
  EXPECT_EQ(video->rc_override[1].qscale, 5);
  EXPECT_FLOAT_EQ(video->rc_override[1].quality_factor, 1.0f);
  // The initial occupancy is three quarters of bufsize: 400000 × 3 / 4 = 300000.
  EXPECT_EQ(video->rc_initial_buffer_occupancy, 300000);
}

TEST(OutputCreation, StreamCopyAndBitstreamFilters) {
  TOpenedJob job(TMediaKind::Avi);
  job.ApplyOptionText("vcodec=copy\nacodec=copy\naspect=16:9\nvbsf=null\nabsf=null=ignored");
  ASSERT_TRUE(job.OpenOutputFile(Target("copy.avi"))) << job.LastError;
  EXPECT_TRUE(job.OutputIsStreamCopy(0, 0));
  EXPECT_TRUE(job.OutputIsStreamCopy(0, 1));
  // After creation the per-kind copy flags read 0; copy mode is kept per stream and read through
  // OutputIsStreamCopy.
  EXPECT_EQ(job.Video.VideoStreamCopy + job.Audio.AudioStreamCopy, 0);
  const AVStream* video = job.Files.OutputFiles[0]->streams[0];
  // Stream copy still takes the aspect option. 16:9 on a 4:3 frame of 160x120 gives (16/9) / (4/3)
  // = 4/3.
  EXPECT_EQ(video->sample_aspect_ratio.num, 4);
  EXPECT_EQ(video->sample_aspect_ratio.den, 3) << "16:9 on 160x120";
  EXPECT_EQ(Encoder(job, 1)->ch_layout.nb_channels, 2);
  // Bitstream filter lists are indexed [output][stream], one list per created stream. null=ignored
  // still yields the null filter, as 387 shows for audio.
  ASSERT_EQ(job.Bsf.StreamBsfLists[0][0].size(), 1u);
  EXPECT_STREQ(job.Bsf.StreamBsfLists[0][0][0]->name, "null");
  EXPECT_EQ(job.Bsf.StreamBsfLists[0][1].size(), 1u);
  // The per-kind lists are emptied once they have been handed to the streams.
  EXPECT_TRUE(job.Bsf.VideoBsfList.empty() && job.Bsf.AudioBsfList.empty());
}

TEST(OutputCreation, MetadataHeadersAndMuxerSettings) {
  TRecordingJob job;
  job.ApplyOptionText(
      "s=320x240\ntitle=Take 2\nauthor=Me\ngenre=Rock\ntimestamp=2009-03-01T12:00:00Z\n"
      "muxpreload=0.44\nmuxdelay=0.5\nmuxrate=1411200\nvcodec=libx264\npreset=veryfast\nan");
  // The year is set apart from the option text, by its own call.
  job.SetYear(2009);
  ASSERT_TRUE(job.OpenOutputFile(Target("settings.mpg"))) << job.LastError;
  AVFormatContext* output = job.Files.OutputFiles[0].get();
  EXPECT_EQ(MetadataText(output->metadata, "title"), "Take 2");
  // This generation's muxers know the author as the artist, the year as the date.
  EXPECT_EQ(MetadataText(output->metadata, "artist"), "Me");
  EXPECT_EQ(MetadataText(output->metadata, "genre"), "Rock");
  EXPECT_EQ(MetadataText(output->metadata, "date"), "2009");
  // No track was given, so none is written.
  EXPECT_EQ(MetadataText(output->metadata, "track"), "");
  // Only the date part is compared, leaving the time's formatting open.
  EXPECT_EQ(MetadataText(output->metadata, "creation_time").substr(0, 10), "2009-03-01");
  // muxdelay is in seconds and is stored in microseconds: 0.5 s is 500000.
  EXPECT_EQ(output->max_delay, 500000);
  // muxpreload 0.44 s becomes the muxer's private preload option, 440000 µs. The muxer options
  // also keep it as the text "440000".
  EXPECT_EQ(PrivateNumber(output->priv_data, "preload"), 440000);
  EXPECT_EQ(PrivateNumber(output->priv_data, "muxrate"), 1411200);
  EXPECT_EQ(MetadataText(job.FileStreams.Outputs[0].MuxerOptions, "preload"), "440000");
  uint8_t* preset = nullptr;
  // av_opt_get hands back an allocated string, which 413 frees with av_free.
  ASSERT_GE(AVUtilApi.av_opt_get(Encoder(job, 0)->priv_data, "preset", 0, &preset), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(preset), "veryfast");
  AVUtilApi.av_free(preset);
  EXPECT_EQ(MetadataText(job.FileStreams.Outputs[0].Streams[0].EncoderOptions, "preset"),
            "veryfast");

  TRecordingJob looping;
  looping.ApplyOptionText("s=32x32\nloop_output=3\nmuxrate=1411200");
  ASSERT_TRUE(looping.OpenOutputFile(Target("loop.gif"))) << looping.LastError;
  // loop_output=3 reaches the GIF muxer's private loop option as 3.
  EXPECT_EQ(PrivateNumber(looping.Files.OutputFiles[0]->priv_data, "loop"), 3);
  EXPECT_EQ(MetadataText(looping.FileStreams.Outputs[0].MuxerOptions, "muxrate"), "")
      << "a muxer without the option passes it over";

  TRecordingJob global;
  global.ApplyOptionText("s=320x240\nvcodec=mpeg4\nan");
  ASSERT_TRUE(global.OpenOutputFile(Target("global.mp4"))) << global.LastError;
  // This MP4 output sets the global-header flag on the encoder, and max_delay falls back to 0.7 s
  // when muxdelay is not given.
  EXPECT_TRUE(Encoder(global, 0)->flags & AV_CODEC_FLAG_GLOBAL_HEADER);
  EXPECT_EQ(global.Files.OutputFiles[0]->max_delay, 700000) << "0.7 s by default";
  TRecordingJob local;
  // vglobal=2 asks for local headers instead: the global flag is off and the local-header flag is
  // on.
  local.ApplyOptionText("s=320x240\nvcodec=mpeg4\nvglobal=2\nan");
  ASSERT_TRUE(local.OpenOutputFile(Target("local.mp4"))) << local.LastError;
  EXPECT_FALSE(Encoder(local, 0)->flags & AV_CODEC_FLAG_GLOBAL_HEADER);
  EXPECT_TRUE(Encoder(local, 0)->flags2 & AV_CODEC_FLAG2_LOCAL_HEADER);
}

TEST(OutputCreation, FailuresLeaveNothingAndTheJobUsable) {
  const std::string input = Media().Clip(TMediaKind::Matroska);
  // The folder does not exist, so the file cannot be created.
  const std::string noFolder = Media().FilePath("no-such-folder/out.avi");
  // An image muxer target without a %d pattern in its name is refused.
  const std::string noPattern = Target("still.jpg");
  const std::string unknown = Target("out.unknownextension");
  struct TCase {
    std::string FileName;
    const char* Options;
    std::string Expected;
  };
  const TCase cases[] = {
      {unknown, "", "Unable to find a suitable output format for '" + unknown + "'"},
      {noFolder, "", "Could not open '" + noFolder + "'"},
      {input, "", "Could not open '" + input + "'"},
      {noPattern, "",
       noPattern + ": Incorrect image filename syntax.\r\nUse '%d' to specify the image number:"
                   "\r\n  for img1.jpg, img2.jpg, ..., use 'img%d.jpg';\r\n  for img001.jpg, "
                   "img002.jpg, ..., use 'img%03d.jpg'."},
      {Target("kind.avi"), "vcodec=mp2", "new_video_stream fail: Invalid encoder type 'mp2'"},
      {Target("unknown.avi"), "acodec=nosuch", "new_audio_stream fail: Unknown encoder 'nosuch'"},
      {Target("overrides.avi"), "rc_override=0,100",
       "new_video_stream fail: error parsing rc_override"},
      {Target("subtitle.mkv"), "scodec=mpeg4",
       "new_subtitle_stream fail: Invalid encoder type 'mpeg4'"},
  };
  const int64_t inputSize = FileSizeOf(input);
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Expected);
    TOpenedJob job(TMediaKind::Matroska);
    // A bitstream filter and a forced input format are set before every failure, so that 473 to
    // 476 can show the failure cleared them along with the codec names.
    job.ApplyOptionText("vbsf=null");
    job.OptInputFormat("avi");
    if (*test.Options) job.ApplyOptionText(test.Options);
    EXPECT_FALSE(job.OpenOutputFile(test.FileName));
    EXPECT_EQ(job.LastError, test.Expected);
    EXPECT_EQ(job.Files.OutputFileCount, 0);
    EXPECT_EQ(job.Files.OutputFiles[0], nullptr);
    EXPECT_TRUE(job.FileStreams.Outputs[0].Streams.empty());
    EXPECT_TRUE(job.Bsf.StreamBsfLists[0][0].empty());
    EXPECT_EQ(job.Formats.ForcedOutputFormat, nullptr);
    EXPECT_EQ(job.Formats.ForcedInputFormat, nullptr);
    EXPECT_FALSE(job.Video.VideoCodecName || job.Audio.AudioCodecName ||
                 job.Subtitle.SubtitleCodecName);
    // No failure may leave a file behind. The input existed before, so it is the one name allowed
    // to exist.
    EXPECT_FALSE(FileExists(test.FileName) && test.FileName != input);
    EXPECT_EQ(FileSizeOf(input), inputSize);
    // The rc_override text is the one setting the test clears itself before retrying. The retry
    // then shows the job can still open an output after the failure.
    job.Video.VideoRcOverride.reset();
    EXPECT_TRUE(job.OpenOutputFile(Target("retry.avi"))) << job.LastError;
  }
}

TEST(OutputCreation, TargetIsReplacedAndDeletedAtCleanupWhenEmpty) {
  const std::string replaced = Target("replaced.avi");
  const std::string written = Target("written.avi");
  // A file already at the target name, with content.
  std::ofstream(replaced) << "an older file";
  TOpenedJob job(TMediaKind::Avi);
  ASSERT_TRUE(job.OpenOutputFile(replaced)) << job.LastError;
  // Opening the output truncates the older file to zero bytes.
  EXPECT_EQ(FileSizeOf(replaced), 0);
  ASSERT_TRUE(job.OpenOutputFile(written)) << job.LastError;
  // Bytes are appended to stand for written output, so this target is not empty at cleanup.
  std::ofstream(written, std::ios::app) << "content";
  const std::string input = job.Files.InputFiles[0]->url;
  // Cleanup deletes the target that is still empty, keeps the one with content and leaves the
  // input alone. It also resets the output count and every output's stream list.
  job.Cleanup();
  EXPECT_FALSE(FileExists(replaced));
  EXPECT_TRUE(FileExists(written));
  EXPECT_GT(FileSizeOf(input), 0);
  EXPECT_EQ(job.Files.OutputFileCount, 0);
  EXPECT_TRUE(job.FileStreams.Outputs[0].Streams.empty());
  EXPECT_TRUE(job.FileStreams.Outputs[1].Streams.empty());
}

TEST(OutputCreation, ImageSequenceWithAPatternIsAccepted) {
  TOpenedJob job(TMediaKind::VideoOnly);
  ASSERT_TRUE(job.OpenOutputFile(Target("picture%03d.png"))) << job.LastError;
  // The codec comes from the .png extension.
  EXPECT_EQ(Encoder(job, 0)->codec_id, AV_CODEC_ID_PNG);
  EXPECT_EQ(job.Files.OutputFiles[0]->pb, nullptr) << "the muxer writes its own files";
}

TEST(OutputCreation, NewStreamOptionsAddToTheLastOutputWithFreshSettings) {
  TOpenedJob job(TMediaKind::Avi);
  job.SetOption("vbsf", "null");
  ASSERT_TRUE(job.OpenOutputFile(Target("more.mkv"))) << job.LastError;
  const AVFormatContext* output = job.Files.OutputFiles[0].get();
  // The count before adding, so the new streams can be found at before and before + 1.
  const unsigned before = output->nb_streams;
  job.SetOption("vcodec", "mpeg2video");
  // newvideo adds a stream to the last output, using the codec set just before it. newaudio does
  // the same with the audio codec and language.
  job.SetOption("newvideo", "");
  job.SetOption("acodec", "mp2");
  job.SetOption("alang", "ger");
  job.SetOption("newaudio", "");
  ASSERT_EQ(output->nb_streams, before + 2);
  EXPECT_EQ(Encoder(job, before)->codec_id, AV_CODEC_ID_MPEG2VIDEO);
  EXPECT_EQ(Encoder(job, before + 1)->codec_id, AV_CODEC_ID_MP2);
  EXPECT_FALSE(job.Video.VideoCodecName.has_value()) << "the new stream consumed the codec name";
  // The new audio stream took the pending language and left it empty.
  EXPECT_EQ(job.Audio.AudioLanguage, "");
  EXPECT_TRUE(job.Bsf.StreamBsfLists[0][before].empty()) << "the first stream took the chain";
  EXPECT_FALSE(job.Bsf.StreamBsfLists[0][0].empty());
  EXPECT_TRUE(job.Bsf.StreamBsfLists[1][before].empty()) << "nothing goes to an output not made";
  EXPECT_EQ(job.FileStreams.Outputs[0].Streams.size(), before + 2);
}

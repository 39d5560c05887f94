// Pictures upright and in shape, end to end through the profiles: clips
// whose display matrix turns or mirrors them come out upright with the
// upright size and no turn of their own; a picture of another shape than
// its fixed frame gets centred black bars; the AVI profiles keep their
// display aspect; sources the encoders do not take as they are (10-bit
// 4:2:2) convert with every profile.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "ProfileJob.h"
#include "Src/engine/DecodeOrderStamps.h"

namespace {
TMediaFolder& Media() {
  static TMediaFolder folder("tavrelle-shape");
  return folder;
}

// What a reader of the file sees of its first video stream.
struct TShownStream {
  int Width = 0;
  int Height = 0;
  double DisplayAspect = 0;  // from the sample aspect the file declares
  bool HasDisplayMatrix = false;
};

TShownStream ReadShownStream(const std::string& fileName) {
  TShownStream shown;
  AVFormatContext* input = nullptr;
  if (AVFormatApi.avformat_open_input(&input, fileName.c_str(), nullptr, nullptr) < 0) return shown;
  AVFormatApi.avformat_find_stream_info(input, nullptr);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* stream = input->streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    shown.Width = stream->codecpar->width;
    shown.Height = stream->codecpar->height;
    AVRational sample = AVFormatApi.av_guess_sample_aspect_ratio(input, stream, nullptr);
    if (sample.num <= 0 || sample.den <= 0) sample = AVRational{1, 1};
    shown.DisplayAspect = av_q2d(sample) * shown.Width / shown.Height;
    size_t size = 0;
    shown.HasDisplayMatrix =
        AVFormatApi.av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size) != nullptr;
    break;
  }
  AVFormatApi.avformat_close_input(&input);
  return shown;
}

// Mean luma of a rectangle of a decoded picture.
double MeanLuma(const AVFrame* picture, int left, int top, int right, int bottom) {
  double sum = 0;
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) sum += picture->data[0][y * picture->linesize[0] + x];
  return sum / std::max(1, (right - left) * (bottom - top));
}

// The regions of the orientation picture, upright, in a decoded picture.
struct TOrientationSeen {
  double Upper = 0, LowerLeft = 0, LowerRight = 0;
};

TOrientationSeen SeeOrientation(const AVFrame* picture, int left, int right) {
  const int h = picture->height;
  const int middle = (left + right) / 2;
  const int margin = 4;
  return {MeanLuma(picture, left + margin, margin, right - margin, h / 2 - margin),
          MeanLuma(picture, left + margin, h / 2 + margin, middle - margin, h - margin),
          MeanLuma(picture, middle + margin, h / 2 + margin, right - margin, h - margin)};
}

bool LooksUpright(const TOrientationSeen& seen) {
  return seen.Upper > 200 && std::fabs(seen.LowerLeft - 128) < 30 && seen.LowerRight < 50;
}

std::string TurnedClip(const std::string& name, int width, int height, int rotation, bool flip) {
  TMediaOptions options;
  options.Width = width;
  options.Height = height;
  options.DurationSec = 0.4;
  options.RotationDegrees = rotation;
  options.FlipHorizontal = flip;
  return Media().Clip(name, TMediaKind::Mp4, options);
}
}  // namespace

// The source's size is the upright size, the picture comes out upright and
// the output turns nothing at display.
TEST(PictureShape, TurnedSourcesComeOutUpright) {
  const struct {
    const char* Name;
    int Rotation;
    bool Flip;
    int Width, Height;  // upright
  } cases[] = {
      {"turned90", 90, false, 96, 128},        {"turned180", 180, false, 128, 96},
      {"turned270", 270, false, 96, 128},      {"mirrored", 0, true, 128, 96},
      {"turned90mirrored", 90, true, 96, 128},
  };
  for (const auto& test : cases) {
    const std::string source = TurnedClip(test.Name, 128, 96, test.Rotation, test.Flip);
    TAVProbe probe;
    ASSERT_TRUE(probe.Open(source)) << probe.LastError;
    TVideoStreamInfo info;
    probe.GetVideoInfo(info);
    EXPECT_EQ(info.Rotation, test.Rotation) << test.Name;
    const std::string output = Media().FilePath(std::string(test.Name) + ".wmv");
    TProfileJob job;
    ASSERT_TRUE(job.Convert(source, 7, output)) << test.Name;
    const TShownStream shown = ReadShownStream(output);
    EXPECT_EQ(shown.Width, test.Width) << test.Name;
    EXPECT_EQ(shown.Height, test.Height) << test.Name;
    EXPECT_FALSE(shown.HasDisplayMatrix) << test.Name;
    TFramePtr kept;
    const AVFrame* picture = KeepMiddlePicture(output, kept);
    ASSERT_TRUE(picture) << test.Name;
    const TOrientationSeen seen = SeeOrientation(picture, 0, picture->width);
    EXPECT_TRUE(LooksUpright(seen)) << test.Name << ": upper " << seen.Upper << ", lower left "
                                    << seen.LowerLeft << ", lower right " << seen.LowerRight;
  }
}

// A 4:3 picture in the 16:9 frames: pillarboxed, the picture 4:3 inside.
// A portrait phone clip in the MP4 and the MCE profiles likewise.
TEST(PictureShape, OtherShapesGetCentredBlackBars) {
  const struct {
    const char* Name;
    int Profile;
    int Width, Height, Rotation;  // the source, as stored
    int FrameWidth, FrameHeight;
    double FrameAspect;
    int Left, Right;  // the picture's columns inside the frame
  } cases[] = {
      {"standard-720p", 2, 128, 96, 180, 1280, 720, 16.0 / 9, 160, 1120},
      {"standard-mce", 4, 128, 96, 180, 640, 480, 16.0 / 9, 80, 560},
      {"portrait-480", 1, 128, 96, 90, 640, 480, 4.0 / 3, 140, 500},
  };
  for (const auto& test : cases) {
    const std::string source = TurnedClip(std::string(test.Name) + "-source", test.Width,
                                          test.Height, test.Rotation, false);
    const std::string output = Media().FilePath(
        std::string(test.Name) + ProfileExtension(OutputProfiles()[test.Profile - 1].Caption));
    TProfileJob job;
    ASSERT_TRUE(job.Convert(source, test.Profile, output)) << test.Name;
    const TShownStream shown = ReadShownStream(output);
    EXPECT_EQ(shown.Width, test.FrameWidth) << test.Name;
    EXPECT_EQ(shown.Height, test.FrameHeight) << test.Name;
    EXPECT_NEAR(shown.DisplayAspect / test.FrameAspect, 1.0, 0.02) << test.Name;
    TFramePtr kept;
    const AVFrame* picture = KeepMiddlePicture(output, kept);
    ASSERT_TRUE(picture) << test.Name;
    const int h = picture->height;
    EXPECT_LT(MeanLuma(picture, 0, 0, test.Left - 4, h), 24) << test.Name << ": left bar";
    EXPECT_LT(MeanLuma(picture, test.Right + 4, 0, picture->width, h), 24)
        << test.Name << ": right bar";
    const TOrientationSeen seen = SeeOrientation(picture, test.Left, test.Right);
    EXPECT_TRUE(LooksUpright(seen)) << test.Name << ": upper " << seen.Upper << ", lower left "
                                    << seen.LowerLeft << ", lower right " << seen.LowerRight;
  }
}

// Bars are video black (Y 16, no colour), not darker, though the output
// record's black converts to Y 0; another colour is shown as that colour.
TEST(PictureShape, BarsAreVideoBlackOrTheColourAskedFor) {
  const struct {
    const char* Name;
    TColor PadColor;  // 0x00BBGGRR
    int Luma, Cb, Cr;
  } cases[] = {
      {"record-black", clBlack, 16, 128, 128},
      {"white", 0xFFFFFF, 235, 128, 128},
      {"red", 0x0000FF, 81, 90, 240},
  };
  for (const auto& test : cases) {
    const std::string source = TurnedClip(std::string("bars-") + test.Name, 128, 96, 0, false);
    const std::string output = Media().FilePath(std::string("bars-") + test.Name + ".avi");
    TProfileJob job;
    ASSERT_TRUE(job.Convert(source, 4, output, test.PadColor)) << test.Name;
    TFramePtr kept;
    const AVFrame* picture = KeepMiddlePicture(output, kept);
    ASSERT_TRUE(picture) << test.Name;
    ASSERT_EQ(picture->format, AV_PIX_FMT_YUV420P) << test.Name;
    // The left bar of the pillarboxed 4:3 picture in the 16:9 frame.
    EXPECT_NEAR(MeanLuma(picture, 4, 8, 60, picture->height - 8), test.Luma, 2) << test.Name;
    const auto chroma = [picture](int plane) {
      return static_cast<int>(picture->data[plane][picture->linesize[plane] * 20 + 10]);
    };
    EXPECT_NEAR(chroma(1), test.Cb, 3) << test.Name;
    EXPECT_NEAR(chroma(2), test.Cr, 3) << test.Name;
  }
}

// The user's own picture options on a letterboxed profile (a 16:9 source in
// profile 1's 4:3 frame): they win, and the automatic fitting works on what
// they leave open instead of refusing them.
TEST(PictureShape, TheUsersPictureOptionsComposeWithTheFitting) {
  const struct {
    const char* Name;
    const char* Options;
    int Width, Height;
    double DisplayAspect;
    int PictureTop, PictureBottom;  // rows of the picture between black rows
  } cases[] = {
      // A chain that sizes the picture decides its shape: no bars.
      {"own-scale", "vfilters=scale=320:240", 320, 240, 16.0 / 9, 0, 240},
      // Pads of the user's go around the letterboxed frame.
      {"own-pads", "padtop=16\npadbottom=16", 640, 512, 640.0 / 512, 76, 436},
      // A chain that keeps the size keeps the bars.
      {"own-mirror", "vfilters=hflip", 640, 480, 4.0 / 3, 60, 420},
      // A crop makes the picture wider: taller bars.
      {"own-crop", "croptop=12\ncropbottom=12", 640, 480, 4.0 / 3, 96, 384},
  };
  for (const auto& test : cases) {
    const std::string source = TurnedClip("wide-source", 128, 72, 0, false);
    const std::string output = Media().FilePath(std::string(test.Name) + ".mp4");
    TProfileJob job;
    ASSERT_TRUE(job.Convert(source, 1, output, clBlack, test.Options)) << test.Name;
    const TShownStream shown = ReadShownStream(output);
    EXPECT_EQ(shown.Width, test.Width) << test.Name;
    EXPECT_EQ(shown.Height, test.Height) << test.Name;
    EXPECT_NEAR(shown.DisplayAspect / test.DisplayAspect, 1.0, 0.02) << test.Name;
    TFramePtr kept;
    const AVFrame* picture = KeepMiddlePicture(output, kept);
    ASSERT_TRUE(picture) << test.Name;
    const int w = picture->width;
    if (test.PictureTop > 4) {
      EXPECT_LT(MeanLuma(picture, 0, 0, w, test.PictureTop - 4), 24) << test.Name << ": top";
      EXPECT_LT(MeanLuma(picture, 0, test.PictureBottom + 4, w, picture->height), 24)
          << test.Name << ": bottom";
    }
    EXPECT_GT(MeanLuma(picture, 0, test.PictureTop + 4, w, test.PictureBottom - 4), 40)
        << test.Name << ": the picture";
  }
}

// The MCE profiles store their 16:9 display aspect where the AVI reader
// finds it, also for a frame of non-square pixels.
TEST(PictureShape, AviProfilesReadBackAtTheirDisplayAspect) {
  TMediaOptions options;
  options.Width = 160;
  options.Height = 90;
  options.DurationSec = 0.4;
  const std::string source = Media().Clip("wide.mp4", TMediaKind::Mp4, options);
  for (int profile : {4, 5}) {
    const std::string output = Media().FilePath("wide-" + std::to_string(profile) + ".avi");
    TProfileJob job;
    ASSERT_TRUE(job.Convert(source, profile, output)) << profile;
    EXPECT_NEAR(ReadShownStream(output).DisplayAspect, 16.0 / 9, 16.0 / 9 * 0.02) << profile;
  }
}

// A 10-bit 4:2:2 source: every profile converts it, the H.264 ones keep
// what their encoder takes, the others get their encoder's 4:2:0.
TEST(PictureShape, TenBit422SourcesConvertWithEveryProfile) {
  const std::string source = Media().FilePath("ten-bit-422.mov");
  {
    TTranscodeJob maker;
    ASSERT_TRUE(maker.Prepare(Media().Clip(TMediaKind::Mp4),
                              "vcodec=prores_ks\npix_fmt=yuv422p10le\nacodec=pcm_s16le", source));
    ASSERT_TRUE(maker.RunInline());
  }
  for (int profile = 1; profile <= 9; ++profile) {
    const TOutputProfile& chosen = OutputProfiles()[profile - 1];
    const std::string output =
        Media().FilePath("ten-bit-" + std::to_string(profile) + ProfileExtension(chosen.Caption));
    TProfileJob job;
    ASSERT_TRUE(job.Convert(source, profile, output)) << profile;
    const TFileSummary summary = Summarise(output);
    ASSERT_TRUE(summary.Opened) << profile;
    EXPECT_EQ(summary.Count(AVMEDIA_TYPE_AUDIO), 1) << profile;
    const bool video = !chosen.VideoCodec.empty();
    EXPECT_EQ(summary.Count(AVMEDIA_TYPE_VIDEO), video ? 1 : 0) << profile;
    if (video) {
      EXPECT_GT(summary.First(AVMEDIA_TYPE_VIDEO)->Frames, 5) << profile;
    }
  }
}

// The custom hook gets the picture upright, at the upright size.
TEST(PictureShape, TheCustomHookSeesTheUprightPicture) {
  const std::string source = TurnedClip("hooked", 128, 96, 270, false);
  TTranscodeJob job;
  ASSERT_TRUE(
      job.Prepare(source, "vcodec=rawvideo\npix_fmt=yuv420p\nan", Media().FilePath("hooked.avi")));
  int calls = 0;
  job.OnJobCustomHook = [&](TCustomFFmpeg*, TBitmap24* bitmap, int, int64_t, bool&, bool&) {
    ++calls;
    ASSERT_EQ(bitmap->Width(), 96);
    ASSERT_EQ(bitmap->Height(), 128);
    // Blue, green, red of the upper middle, lower left and lower right.
    const auto luma = [&](int x, int y) { return bitmap->ScanLine(y)[x * 3 + 1]; };
    EXPECT_GT(luma(48, 32), 200);
    EXPECT_NEAR(luma(24, 96), 128, 30);
    EXPECT_LT(luma(72, 96), 50);
  };
  ASSERT_TRUE(job.RunInline());
  EXPECT_GT(calls, 5);
}

// Opening a turned input leaves the upright picture in the job's picture
// settings: width and height traded, the sample aspect turned with them.
TEST(PictureShape, OpeningATurnedInputTakesTheUprightPicture) {
  TMediaOptions options;
  options.Width = 128;
  options.Height = 96;
  options.DurationSec = 0.2;
  options.SampleAspectNum = 16;
  options.SampleAspectDen = 15;
  for (int rotation : {0, 90, 180, 270}) {
    options.RotationDegrees = rotation;
    const std::string name = "opened" + std::to_string(rotation) + ".mp4";
    TTranscodeJob job;
    ASSERT_TRUE(job.OpenInputFile(Media().Clip(name, TMediaKind::Mp4, options))) << job.LastError;
    const bool quarter = rotation % 180 != 0;
    EXPECT_EQ(job.Video.FrameWidth, quarter ? 96 : 128) << rotation;
    EXPECT_EQ(job.Video.FrameHeight, quarter ? 128 : 96) << rotation;
    const double aspect = quarter ? 96.0 * 15 / 16 / 128 : 128.0 * 16 / 15 / 96;
    EXPECT_NEAR(job.Video.FrameAspectRatio, aspect, 1e-4) << rotation;
  }
}

// Copied pictures are not turned, so the copy keeps the source's turn; an
// encoded output of the same source is upright and turns nothing.
TEST(PictureShape, CopiedVideoKeepsItsTurn) {
  const std::string source = TurnedClip("copied-source", 128, 96, 90, false);
  const std::pair<const char*, bool> cases[] = {{"vcodec=copy\nacodec=copy", true},
                                                {"vcodec=libx264\nacodec=copy", false}};
  for (const auto& [options, keepsTurn] : cases) {
    const std::string output = Media().FilePath(keepsTurn ? "copied.mp4" : "encoded.mp4");
    TTranscodeJob job;
    ASSERT_TRUE(job.Prepare(source, options, output)) << options;
    ASSERT_TRUE(job.RunInline()) << options;
    TAVProbe probe;
    ASSERT_TRUE(probe.Open(output)) << probe.LastError;
    TVideoStreamInfo info;
    probe.GetVideoInfo(info);
    EXPECT_EQ(info.Rotation, keepsTurn ? 90 : 0) << options;
    EXPECT_EQ(info.Width, keepsTurn ? 128 : 96) << options;
  }
}

// A variable-rate clip (pictures 20 to 80 ms apart, 25 a second on average,
// so the finest rate is 50): containers that keep each picture's time keep
// every picture at its own time, repeating none; the device profiles get a
// constant rate at the average, not at the finest rate.
TEST(PictureTimes, VariableRateSourcesKeepTheirPictures) {
  TMediaOptions options;
  options.DurationSec = 4;
  options.VariableFrameRate = true;
  const std::string source = Media().Clip("variable.mp4", TMediaKind::Mp4, options);
  const int sourcePictures = Summarise(source).First(AVMEDIA_TYPE_VIDEO)->Frames;
  const struct {
    int Profile;
    bool OwnTimes;  // else a constant 25 a second
  } cases[] = {{10, true}, {12, true}, {13, true}, {1, false}, {4, false}, {7, false}};
  for (const auto& test : cases) {
    const std::string output =
        Media().FilePath("variable-" + std::to_string(test.Profile) +
                         ProfileExtension(OutputProfiles()[test.Profile - 1].Caption));
    TProfileJob job;
    ASSERT_TRUE(job.Convert(source, test.Profile, output)) << test.Profile;
    std::set<int64_t> lengths;
    int64_t last = -1;
    const TFileSummary summary = Summarise(output, [&](const AVFrame* picture, int) {
      const int64_t ms = picture->best_effort_timestamp;
      if (last >= 0) lengths.insert(ms - last);
      last = ms;
    });
    const TStreamSummary* video = summary.First(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr) << test.Profile;
    if (test.OwnTimes) {
      EXPECT_EQ(video->Frames, sourcePictures) << test.Profile;
      EXPECT_GE(lengths.size(), 3u) << test.Profile << ": the pictures' own times";
    } else {
      EXPECT_NEAR(video->Frames, 100, 2) << test.Profile;
      EXPECT_LE(lengths.size(), 2u) << test.Profile << ": a constant rate";
    }
    EXPECT_NEAR(video->Duration(), 4.0, 0.1) << test.Profile;
  }
}

// B-frames whose times a program stream gives in decode order (the
// presentation times of the packets are their decoding times): the pictures
// are timed as decoded, in order, so the output has the source's pictures
// at its length, not twice as many.
TEST(PictureTimes, DecodeOrderStampsAreRepaired) {
  TMediaOptions options;
  options.DurationSec = 4;
  options.DecodeOrderStamps = true;
  const std::string source = Media().Clip("decode-order.mpg", TMediaKind::ProgramStream, options);
  // Told apart from B-frames timed as they should be.
  options.DecodeOrderStamps = false;
  options.BFrames = 2;
  const std::string proper = Media().Clip("b-frames.mpg", TMediaKind::ProgramStream, options);
  for (const auto& [file, decodeOrder] : {std::pair{source, true}, std::pair{proper, false}}) {
    AVFormatContext* opened = nullptr;
    ASSERT_GE(AVFormatApi.avformat_open_input(&opened, file.c_str(), nullptr, nullptr), 0);
    AVFormatApi.avformat_find_stream_info(opened, nullptr);
    int video = 0;
    while (opened->streams[video]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) ++video;
    EXPECT_EQ(StampsInDecodeOrder(opened, video), decodeOrder) << file;
    AVFormatApi.avformat_close_input(&opened);
  }
  for (const int profile : {1, 7, 10, 12}) {
    const std::string output =
        Media().FilePath("decode-order-" + std::to_string(profile) +
                         ProfileExtension(OutputProfiles()[profile - 1].Caption));
    TProfileJob job;
    ASSERT_TRUE(job.Convert(source, profile, output)) << profile;
    const TFileSummary summary = Summarise(output);
    const TStreamSummary* video = summary.First(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr) << profile;
    EXPECT_NEAR(video->Frames, 100, 3) << profile;
    EXPECT_NEAR(video->Duration(), 4.0, 0.15) << profile;
    const TStreamSummary* audio = summary.First(AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(audio, nullptr) << profile;
    EXPECT_NEAR(audio->Duration(), 4.0, 0.15) << profile;
  }
}

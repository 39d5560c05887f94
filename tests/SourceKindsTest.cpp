// Sources of the kinds people bring (surround and high-resolution sound,
// speech, low bit rates, phone clips with a display rotation, anamorphic,
// portrait and wide pictures, 4K, 10-bit and 4:2:2 video, odd sizes and
// rates, irregular picture times), each converted with each of the nine
// profiles through tavrelle-cli, then decoded and checked: streams and
// codecs, frame size, display aspect, orientation and shape by content,
// lengths, start sync and clean decoding. The expected values come from the
// profile's own fields and the source's made-up facts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "CommandRun.h"
#include "TranscodeTestSupport.h"
#include "app/logic/Profiles.h"

namespace fs = std::filesystem;

namespace {
// Relative tolerance on display aspect. ExpectedLayout uses it to decide whether a picture fills
// the frame, and CheckPictures uses it to compare the measured aspect with the expected one (the
// ratio may differ from 1 by 2%).
constexpr double AspectTolerance = 0.02;
// How far an output stream's duration may differ from the source's DurationSec.
constexpr double LengthToleranceSec = 0.3;
// How far the output's video start may lie from its audio start, in seconds.
constexpr double StartToleranceSec = 0.1;
constexpr double PictureSec = 0.6;  // clips with pictures
constexpr double SoundSec = 1.0;    // sound-only clips
// Under the Wma rule the expected rate is the source rate capped here, so a 96000 Hz source is
// expected at 48000 and an 8000 Hz source stays 8000.
constexpr int WmaMaxRate = 48000;
// Under the Wma and Mp3 rules the channel count is capped at this. A source with more channels
// that comes out with exactly this many is also checked for a real downmix.
constexpr int MaxStereoChannels = 2;
// The rates of MPEG audio layer 3 (MPEG-1, MPEG-2 and MPEG-2.5).
constexpr std::array<int, 9> Mp3Rates = {8000,  11025, 12000, 16000, 22050,
                                         24000, 32000, 44100, 48000};

// Luma of the orientation picture (see MediaGen.h) and how far a decoded
// region may stray from it.
constexpr double WhiteAbove = 190;
// The lower-left region's mean must fall inside this band. OrientationLuma below expects 128
// there, 235 in the upper half and 16 at the lower right, so these bounds leave room for scaling
// and lossy coding.
constexpr double GreyFrom = 90;
constexpr double GreyTo = 170;
constexpr double BlackBelow = 60;

// The folder is made once, on the first call, and is shared by every test in this file.
TMediaFolder& Media() {
  static TMediaFolder folder("tavrelle-sourcekinds");
  return folder;
}

// The generator's encoders tell only of errors.
class TQuietLibraries : public ::testing::Environment {
 public:
  // Registered through AddGlobalTestEnvironment at static initialisation, so gtest runs this once
  // before any test and owns the object.
  void SetUp() override { AVUtilApi.av_log_set_level(AV_LOG_ERROR); }
};
::testing::Environment* const QuietLibraries =
    ::testing::AddGlobalTestEnvironment(new TQuietLibraries);

// Name is both the case name and the generated file's stem, Kind picks the container, and Options
// go to the generator unchanged.
struct TSourceKind {
  const char* Name;
  TMediaKind Kind;
  TMediaOptions Options;
};

struct TSize {
  int Width, Height;
};

// Pictures of 16:9 unless the kind is about the picture's shape, so that
// each kind fails only for what it is about.
constexpr TSize Widescreen{192, 108};

// Whatever the caller set for duration, size and pattern is overwritten here. That is why Briefly
// wraps Pictures rather than the other way round: its shorter duration must be written last.
TMediaOptions Pictures(TMediaOptions options, TSize size = Widescreen) {
  options.DurationSec = PictureSec;
  options.Width = size.Width;
  options.Height = size.Height;
  options.OrientationPattern = true;
  return options;
}

// Only the duration is set, so picture fields keep their defaults; the sound-only containers carry
// no pictures anyway.
TMediaOptions Sound(TMediaOptions options) {
  options.DurationSec = SoundSec;
  return options;
}

// The 4K clip: a few pictures only.
TMediaOptions Briefly(TMediaOptions options) {
  // Shorter than PictureSec; the Uhd_4k entry also lowers its rate to 10, so at 0.4 s it holds
  // only a few pictures.
  constexpr double BriefSec = 0.4;
  options.DurationSec = BriefSec;
  return options;
}

// Default options with only the stored size chosen, for kinds about the frame's shape.
TMediaOptions Sized(int width, int height) {
  return Pictures({}, {width, height});
}

// Only the rate changes; the size stays Widescreen.
TMediaOptions Rated(int numerator, int denominator) {
  return Pictures({.FrameRateNum = numerator, .FrameRateDen = denominator});
}

// The stored frame is landscape 160x90. With 90 or 270 degrees it is shown as 90x160, so the
// profiles must treat it as portrait.
TMediaOptions Turned(int degrees, bool flip) {
  return Pictures({.RotationDegrees = degrees, .FlipHorizontal = flip}, {160, 90});
}

// Built once, on the first call. Each entry names only the options it is about, the rest keep
// their defaults, and every entry is paired with each of the nine profiles below.
const std::vector<TSourceKind>& SourceKinds() {
  using K = TMediaKind;
  static const std::vector<TSourceKind> kinds = {
      // Surround sound: 5.1 with pictures where the container usually has them.
      {"Ac3_5_1", K::MatroskaPlain,
       Pictures({.AudioEncoder = "ac3", .ChannelLayout = "5.1", .AudioBitRate = 384000})},
      {"Aac_5_1", K::Mp4, Pictures({.ChannelLayout = "5.1", .AudioBitRate = 256000})},
      {"Flac_5_1", K::Flac, Sound({.ChannelLayout = "5.1"})},
      {"Pcm_5_1", K::Wav, Sound({.ChannelLayout = "5.1"})},
      {"Aac_7_1", K::M4a, Sound({.ChannelLayout = "7.1", .AudioBitRate = 320000})},
      {"Flac_7_1", K::MatroskaPlain, Pictures({.AudioEncoder = "flac", .ChannelLayout = "7.1"})},
      {"Pcm_7_1", K::Wav, Sound({.ChannelLayout = "7.1"})},
      // High resolution, speech and low bit rates.
      {"Flac_96k_24bit", K::Flac, Sound({.SampleRate = 96000, .SampleFormat = "s32"})},
      {"Pcm_96k_24bit", K::Wav, Sound({.SampleRate = 96000, .AudioEncoder = "pcm_s24le"})},
      {"Speech_8k_Mono", K::Wav, Sound({.SampleRate = 8000, .Channels = 1})},
      {"Aac_12k_Mono", K::M4a, Sound({.SampleRate = 22050, .Channels = 1, .AudioBitRate = 12000})},
      {"Aac_16k_Stereo", K::M4a, Sound({.AudioBitRate = 16000})},
      {"Mp3_22k_Mono_16k", K::Mp3,
       Sound({.SampleRate = 22050, .Channels = 1, .AudioBitRate = 16000})},
      {"Mp3_22k_Mono_8k", K::Mp3,
       Sound({.SampleRate = 22050, .Channels = 1, .AudioBitRate = 8000})},
      // Phone clips stored landscape with a display matrix.
      {"Rotate90", K::Mp4, Turned(90, false)},
      {"Rotate180", K::Mp4, Turned(180, false)},
      {"Rotate270", K::Mov, Turned(270, false)},
      {"Flip", K::Mov, Turned(0, true)},
      {"Rotate90Flip", K::Mp4, Turned(90, true)},
      // Picture shapes.
      {"Pal_16_9", K::ProgramStream,
       Pictures({.SampleAspectNum = 64, .SampleAspectDen = 45}, {720, 576})},
      {"Pal_4_3", K::ProgramStream,
       Pictures({.SampleAspectNum = 16, .SampleAspectDen = 15}, {720, 576})},
      {"Square_4_3", K::MatroskaPlain, Sized(192, 144)},
      {"Wide_21_9", K::MatroskaPlain, Sized(336, 144)},
      {"Portrait", K::MatroskaPlain, Sized(144, 256)},
      {"Uhd_4k", K::Mp4, Briefly(Pictures({.FrameRateNum = 10}, {3840, 2160}))},
      // Deep and 4:2:2 pictures.
      {"Hevc_10bit_420", K::MatroskaPlain,
       Pictures({.VideoEncoder = "libx265", .PixelFormat = "yuv420p10le"})},
      {"Vp9_10bit_422", K::MatroskaPlain,
       Pictures({.VideoEncoder = "libvpx-vp9", .PixelFormat = "yuv422p10le"})},
      {"ProRes_10bit_422", K::Mov,
       Pictures({.VideoEncoder = "prores_ks", .PixelFormat = "yuv422p10le"})},
      // Odd sizes and rates.
      {"Size_426x240", K::Mp4, Sized(426, 240)},
      {"Size_854x480", K::Mp4, Sized(854, 480)},
      {"Rate_12_5", K::MatroskaPlain, Rated(25, 2)},
      {"Rate_23_976", K::Mp4, Rated(24000, 1001)},
      {"Rate_50", K::MatroskaPlain, Rated(50, 1)},
      {"Rate_59_94", K::Mp4, Rated(60000, 1001)},
      {"VariableRate", K::MatroskaPlain, Pictures({.VariableFrameRate = true})},
  };
  // Returned by reference to the static, so ValuesIn and PictureKinds read the same list.
  return kinds;
}

// ---- What the source holds, from the options it was made with.

bool HasPictures(TMediaKind kind) {
  // Decided by container alone: Wav, Flac, Mp3 and M4a are sound-only, and every other kind,
  // VideoOnly included, is taken to hold pictures.
  return kind != TMediaKind::Wav && kind != TMediaKind::Flac && kind != TMediaKind::Mp3 &&
         kind != TMediaKind::M4a;
}

// Only quarter turns swap width and height; 180 degrees and a mirror keep the stored shape.
bool TurnedSideways(const TMediaOptions& options) {
  return options.RotationDegrees == 90 || options.RotationDegrees == 270;
}

// For example, Rotate90 is stored as 160x90 and shown as 90x160.
TSize UprightSize(const TMediaOptions& options) {
  if (TurnedSideways(options)) return {options.Height, options.Width};
  return {options.Width, options.Height};
}

// Width over height as shown, after the sample aspect and the turn.
double UprightAspect(const TMediaOptions& options) {
  // A sample aspect left at zero (unset) counts as square pixels.
  const double sample = options.SampleAspectNum > 0
                            ? static_cast<double>(options.SampleAspectNum) / options.SampleAspectDen
                            : 1.0;
  // Pal_16_9: 720 * 64/45 / 576 = 1.778, which is 16:9. Pal_4_3: 720 * 16/15 / 576 = 1.333, which
  // is 4:3.
  const double stored = options.Width * sample / options.Height;
  // A sideways turn shows the reciprocal: Rotate90 is 160/90 = 1.778 stored and 0.5625 shown.
  return TurnedSideways(options) ? 1 / stored : stored;
}

// Only the two surround layouts are mapped; any other layout name falls back to the Channels
// field.
int SourceChannels(const TMediaOptions& options) {
  if (options.ChannelLayout == "5.1") return 6;
  if (options.ChannelLayout == "7.1") return 8;
  return options.Channels;
}

// ---- What each profile should make of it.

enum class TAudioRule { Fixed, Wma, Mp3 };

// The codecs a profile must produce and which rule decides the output's channel count and sample
// rate.
struct TProfileExpectation {
  AVCodecID Video;  // AV_CODEC_ID_NONE: no pictures
  AVCodecID Audio;
  TAudioRule Rule;
};

// Indexed by profile number minus one, so only numbers 1 to 9 are valid, matching Range(1, 10) and
// the audio-only profiles 8 and 9 below.
TProfileExpectation ExpectationOf(int profile) {
  static const TProfileExpectation expectations[] = {
      {AV_CODEC_ID_H264, AV_CODEC_ID_AAC, TAudioRule::Fixed},
      {AV_CODEC_ID_H264, AV_CODEC_ID_AAC, TAudioRule::Fixed},
      {AV_CODEC_ID_H264, AV_CODEC_ID_AAC, TAudioRule::Fixed},
      {AV_CODEC_ID_MSMPEG4V2, AV_CODEC_ID_PCM_S16LE, TAudioRule::Fixed},
      {AV_CODEC_ID_MSMPEG4V2, AV_CODEC_ID_PCM_S16LE, TAudioRule::Fixed},
      {AV_CODEC_ID_MSMPEG4V2, AV_CODEC_ID_PCM_S16LE, TAudioRule::Fixed},
      {AV_CODEC_ID_WMV2, AV_CODEC_ID_WMAV2, TAudioRule::Wma},
      {AV_CODEC_ID_NONE, AV_CODEC_ID_WMAV2, TAudioRule::Wma},
      {AV_CODEC_ID_NONE, AV_CODEC_ID_MP3, TAudioRule::Mp3},
  };
  return expectations[profile - 1];
}

// std::min_element keeps the first of equal distances, so a tie goes to the lower rate. 23025 is
// 975 from both 22050 and 24000 and gives 22050; 96000 gives 48000.
int NearestMp3Rate(int rate) {
  return *std::min_element(Mp3Rates.begin(), Mp3Rates.end(), [rate](int a, int b) {
    return std::abs(a - rate) < std::abs(b - rate);
  });
}

// Fixed profiles impose their own count whatever the source holds; the other rules keep the
// source's count up to two, so 6 becomes 2 and 1 stays 1.
int ExpectedChannels(const TOutputProfile& profile, TAudioRule rule, int source) {
  if (rule == TAudioRule::Fixed) return profile.AudioChannels;
  return std::min(source, MaxStereoChannels);
}

int ExpectedSampleRate(const TOutputProfile& profile, TAudioRule rule, int source) {
  switch (rule) {
    case TAudioRule::Fixed:
      return profile.AudioSampleRate;
    case TAudioRule::Wma:
      return std::min(source, WmaMaxRate);
    case TAudioRule::Mp3:
      return NearestMp3Rate(source);
  }
  // Reached only for a value outside the three rules.
  return 0;
}

// The frame, its display aspect and where the picture sits in it.
struct TFrameLayout {
  int Width = 0, Height = 0;
  double Aspect = 0;
  // The rectangle the picture occupies. When it fills the frame this is 0, 0, Width, Height.
  double Left = 0, Top = 0, Right = 0, Bottom = 0;  // the picture, in frame pixels
};

// Returns false for text such as an empty string. A partial parse like "640" still writes width,
// but ExpectedLayout then overwrites it with the upright size.
bool ParseSize(const std::string& text, int& width, int& height) {
  return std::sscanf(text.c_str(), "%dx%d", &width, &height) == 2;
}

// A zero result means "no fixed aspect" to ExpectedLayout, whether the text was empty, unparsable
// or had a zero denominator.
double ParseAspect(const std::string& text) {
  int numerator = 0, denominator = 0;
  if (std::sscanf(text.c_str(), "%d:%d", &numerator, &denominator) != 2 || denominator == 0)
    return 0;
  return static_cast<double>(numerator) / denominator;
}

// A fixed frame size and display aspect keep the picture's own shape with
// black bars when the shapes differ by more than the tolerance; otherwise
// the picture fills the frame at the source's aspect. A fixed size without
// an aspect (the first profile) is shown at its own shape, 4:3.
TFrameLayout ExpectedLayout(const TOutputProfile& profile, const TMediaOptions& source) {
  // Worked example with a fixed 640x480 frame at 4:3. Portrait (own 0.5625) gives a picture width
  // of 640 * 0.5625 / 1.333 = 270, from Left 185 to Right 455. Wide_21_9 (own 2.333) gives a
  // height of 480 * 1.333 / 2.333 = 274.3 and Top 102.9.
  TFrameLayout layout;
  const TSize upright = UprightSize(source);
  const bool fixedSize = ParseSize(profile.FrameSize, layout.Width, layout.Height);
  if (!fixedSize) {
    layout.Width = upright.Width;
    layout.Height = upright.Height;
  }
  const double own = UprightAspect(source);
  double fixed = ParseAspect(profile.VideoAspect);
  // A fixed size with no aspect takes the frame's own shape, so 640x480 counts as 1.333.
  if (fixed <= 0 && fixedSize) fixed = static_cast<double>(layout.Width) / layout.Height;
  layout.Aspect = fixed > 0 ? fixed : own;
  layout.Right = layout.Width;
  layout.Bottom = layout.Height;
  // With no fixed aspect, or shapes within 2% of each other, the picture fills the frame. Pal_16_9
  // at 1.778 against 16:9 needs no bars.
  if (fixed <= 0 || std::abs(own / fixed - 1) <= AspectTolerance) return layout;
  // A narrower picture gets side bars (pillarbox); a wider one gets top and bottom bars
  // (letterbox). In both, the picture is centred.
  if (own < fixed) {
    const double width = layout.Width * own / fixed;
    layout.Left = (layout.Width - width) / 2;
    layout.Right = layout.Left + width;
  } else {
    const double height = layout.Height * fixed / own;
    layout.Top = (layout.Height - height) / 2;
    layout.Bottom = layout.Top + height;
  }
  return layout;
}

// ---- Reading the decoded pictures.

struct TRegion {
  // Fractions of the picture rectangle from TFrameLayout, not of the whole frame, so the same
  // region works with and without bars.
  double Left, Top, Right, Bottom;  // fractions of the picture area
};

// Reads plane 0 only, the luma plane, and averages it over a pixel rectangle.
double MeanLuma(const AVFrame* picture, double left, double top, double right, double bottom) {
  const AVPixFmtDescriptor* format =
      AVUtilApi.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture->format));
  const int depth = format ? format->comp[0].depth : 8;
  // Each range is clamped to at least one pixel inside the picture. A rectangle outside the frame
  // or of zero size still averages one pixel, and the division below never has a zero count.
  const int x0 = std::clamp(static_cast<int>(std::lround(left)), 0, picture->width - 1);
  const int x1 = std::clamp(static_cast<int>(std::lround(right)), x0 + 1, picture->width);
  const int y0 = std::clamp(static_cast<int>(std::lround(top)), 0, picture->height - 1);
  const int y1 = std::clamp(static_cast<int>(std::lround(bottom)), y0 + 1, picture->height);
  double sum = 0;
  for (int y = y0; y < y1; ++y) {
    const uint8_t* row = picture->data[0] + static_cast<ptrdiff_t>(y) * picture->linesize[0];
    for (int x = x0; x < x1; ++x)
      sum += depth > 8 ? reinterpret_cast<const uint16_t*>(row)[x] >> (depth - 8) : row[x];
  }
  return sum / ((x1 - x0) * (y1 - y0));
}

double RegionLuma(const AVFrame* picture, const TFrameLayout& layout, const TRegion& region) {
  const double width = layout.Right - layout.Left;
  const double height = layout.Bottom - layout.Top;
  return MeanLuma(picture, layout.Left + region.Left * width, layout.Top + region.Top * height,
                  layout.Left + region.Right * width, layout.Top + region.Bottom * height);
}

// Empty when the picture shows the orientation picture upright inside the
// expected area with black bars around it; else what is wrong.
std::string OrientationFault(const AVFrame* picture, const TFrameLayout& layout) {
  std::ostringstream fault;
  // The regions stop short of the picture's edges and of its middle, so the borders between white,
  // grey, black and the bars, softened by scaling, stay out of the averages.
  const double upper = RegionLuma(picture, layout, {0.1, 0.1, 0.9, 0.4});
  const double lowerLeft = RegionLuma(picture, layout, {0.1, 0.6, 0.4, 0.9});
  const double lowerRight = RegionLuma(picture, layout, {0.6, 0.6, 0.9, 0.9});
  if (upper < WhiteAbove) fault << "upper half not white (" << upper << ") ";
  if (lowerLeft < GreyFrom || lowerLeft > GreyTo)
    fault << "lower left not grey (" << lowerLeft << ") ";
  if (lowerRight > BlackBelow) fault << "lower right not black (" << lowerRight << ") ";
  // The bars, where they are wide enough to measure.
  constexpr double MinBar = 4;
  // Only the left and top bars are measured; the layout centres the picture, so they match the
  // right and bottom ones. The window takes the middle 60% of the bar's width and 80% of the
  // frame's height, away from both edges.
  if (layout.Left >= MinBar) {
    const double bar = MeanLuma(picture, layout.Left * 0.2, layout.Height * 0.1, layout.Left * 0.8,
                                layout.Height * 0.9);
    if (bar > BlackBelow) fault << "left bar not black (" << bar << ") ";
  }
  if (layout.Top >= MinBar) {
    const double bar = MeanLuma(picture, layout.Width * 0.1, layout.Top * 0.2, layout.Width * 0.9,
                                layout.Top * 0.8);
    if (bar > BlackBelow) fault << "top bar not black (" << bar << ") ";
  }
  return fault.str();
}

// Gives "none" when the library has no name for the value, as for AV_PIX_FMT_NONE when no picture
// was decoded.
std::string PixelFormatName(int format) {
  const char* name = AVUtilApi.av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
  return name ? name : "none";
}

// Both the limited-range and the full-range 8-bit 4:2:0 formats are accepted.
bool EightBit420(int format) {
  return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

// The display matrix of the file's first video stream, if it has one.
using TMatrix = std::array<int32_t, 9>;
// Only the header is opened, with no stream probing. Only the first video stream is examined: the
// loop breaks after it whether or not it has a matrix, and if it holds several matrices the last
// one wins. Failure to open gives nullopt, the same as no matrix.
std::optional<TMatrix> VideoDisplayMatrix(const std::string& fileName) {
  AVFormatContext* input = nullptr;
  if (AVFormatApi.avformat_open_input(&input, fileName.c_str(), nullptr, nullptr) < 0)
    return std::nullopt;
  std::optional<TMatrix> matrix;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    for (int j = 0; j < stream->nb_side_data; ++j) {
      const AVPacketSideData& data = stream->side_data[j];
      // The size check guards the memcpy of the nine 32-bit elements.
      if (data.type != AV_PKT_DATA_DISPLAYMATRIX || data.size < sizeof(TMatrix)) continue;
      matrix.emplace();
      std::memcpy(matrix->data(), data.data, sizeof(TMatrix));
    }
    break;
  }
  AVFormatApi.avformat_close_input(&input);
  return matrix;
}

// The matrix is 16.16 fixed point. The identity has elements 0 and 4 at 1 << 16 and elements 1 and
// 3 at zero; anything else there turns or mirrors. Translation elements are ignored, and a missing
// matrix counts as upright.
bool TurnsOrMirrors(const std::optional<TMatrix>& matrix) {
  constexpr int32_t One = 1 << 16;
  return matrix &&
         ((*matrix)[0] != One || (*matrix)[1] != 0 || (*matrix)[3] != 0 || (*matrix)[4] != One);
}

// ---- Hearing the decoded sound.

// The generator's tone of each source channel: 440 Hz, 550 Hz, ...
double ToneOfChannel(int channel) {
  // Channel 2, the centre of 5.1, is 660 Hz; channel 5 is 990 Hz.
  return 440.0 + 110.0 * channel;
}

// Normalises one sample to roughly [-1, 1). Planar and packed layouts of a format map to the same
// packed id, so one switch serves both; any format outside these five reads as 0.
double SampleAt(const AVFrame* frame, int channel, int index) {
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const int channels = frame->ch_layout.nb_channels;
  const bool planar = AVUtilApi.av_sample_fmt_is_planar(format);
  const int bytes = AVUtilApi.av_get_bytes_per_sample(format);
  // Planar keeps one buffer per channel. Packed interleaves them, so the sample is at (index *
  // channels + channel) * bytes in buffer 0.
  const uint8_t* slot = planar ? frame->extended_data[channel] + index * bytes
                               : frame->extended_data[0] + (index * channels + channel) * bytes;
  switch (AVUtilApi.av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      // Unsigned 8-bit samples are centred on 128.
      return (*slot - 128) / 128.0;
    case AV_SAMPLE_FMT_S16:
      return *reinterpret_cast<const int16_t*>(slot) / 32768.0;
    case AV_SAMPLE_FMT_S32:
      return *reinterpret_cast<const int32_t*>(slot) / 2147483648.0;
    case AV_SAMPLE_FMT_FLT:
      return *reinterpret_cast<const float*>(slot);
    case AV_SAMPLE_FMT_DBL:
      return *reinterpret_cast<const double*>(slot);
    default:
      return 0;
  }
}

// The first two channels of the decoded sound.
struct TStereoSound {
  // Rate is taken from the last frame heard. Right stays empty for mono sound, and ToneLevel then
  // gives 0 for it.
  int Rate = 0;
  std::vector<double> Left, Right;
  void Hear(const AVFrame* frame) {
    Rate = frame->sample_rate;
    const int channels = frame->ch_layout.nb_channels;
    for (int i = 0; i < frame->nb_samples; ++i) {
      Left.push_back(SampleAt(frame, 0, i));
      if (channels > 1) Right.push_back(SampleAt(frame, 1, i));
    }
  }
};

// The amplitude of one frequency in the samples (Goertzel).
double ToneLevel(const std::vector<double>& samples, double frequency, int rate) {
  if (samples.empty() || rate <= 0) return 0;
  // The Goertzel recurrence needs 2 cos(2 pi f / rate); with 440 Hz at 48000 Hz that is about
  // 1.983.
  const double coefficient = 2 * std::cos(2 * M_PI * frequency / rate);
  double previous = 0, beforePrevious = 0;
  for (const double sample : samples) {
    const double current = sample + coefficient * previous - beforePrevious;
    beforePrevious = previous;
    previous = current;
  }
  // Rounding can make the power slightly negative, hence the clamp. Dividing by the sample count
  // and doubling gives a level near a sine's amplitude when the tone fits the window.
  const double power = previous * previous + beforePrevious * beforePrevious -
                       coefficient * previous * beforePrevious;
  return 2 * std::sqrt(std::max(0.0, power)) / samples.size();
}

// Empty when a stereo downmix of 5.1 or 7.1 (FL FR FC LFE BL BR [SL SR])
// holds the centre and the surrounds of its side next to its front
// channel, as a mix does and dropping channels does not.
std::string DownmixFault(const TStereoSound& sound, int sourceChannels) {
  // Each non-front channel's tone must reach this fraction of the front tone's level on the same
  // side.
  constexpr double Audible = 0.2;  // of the front channel's level
  constexpr int Centre = 2;
  // The left side checks 440 (FL), 660 (FC) and 880 (BL), plus 1100 (SL) for 7.1. The right side
  // checks 550, 660 and 990, plus 1210. LFE, channel 3, is checked on neither side.
  std::vector<int> leftSide = {0, Centre, 4};
  std::vector<int> rightSide = {1, Centre, 5};
  if (sourceChannels == 8) {
    leftSide.push_back(6);
    rightSide.push_back(7);
  }
  std::ostringstream fault;
  const auto check = [&](const std::vector<double>& samples, const std::vector<int>& sources,
                         const char* side) {
    const double front = ToneLevel(samples, ToneOfChannel(sources[0]), sound.Rate);
    // With no front tone the ratios are undefined, so that side is reported once and not checked
    // further.
    if (front <= 0) {
      fault << side << " has no front channel ";
      return;
    }
    for (size_t i = 1; i < sources.size(); ++i) {
      const double level = ToneLevel(samples, ToneOfChannel(sources[i]), sound.Rate) / front;
      if (level < Audible)
        fault << side << " lacks source channel " << sources[i] << " (" << level << ") ";
    }
  };
  check(sound.Left, leftSide, "left");
  check(sound.Right, rightSide, "right");
  return fault.str();
}

// ---- Running the command line.

TRun Convert(int profile, const std::string& source, const std::string& folder) {
  // The command's error stream goes to a file in the output folder, which is removed afterwards.
  // This leaves only what tavrelle-cli wrote, as the empty-folder check in FailsAndLeavesNoFile
  // needs.
  const std::string errors = folder + "/stderr.txt";
  // Paths are quoted so folders or names with spaces stay single arguments.
  const std::string command = Quoted(ExecutableFolder() + "/tavrelle-cli") + " convert --profile " +
                              std::to_string(profile) + " --out " + Quoted(folder) + " " +
                              Quoted(source);
  TRun run = RunCommand(command, errors);
  fs::remove(errors);
  return run;
}

// A fresh, empty output folder.
std::string OutFolder(const std::string& name) {
  // Every converting case reuses "out", so files from the previous case are removed first.
  const std::string folder = Media().FilePath(name);
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// Library messages of error level while it lives, for decoding the output.
class TErrorLog {
 public:
  // Lines is one static vector. A second TErrorLog alive at the same time would share it and clear
  // it, and the destructor always restores the library's default callback.
  TErrorLog() {
    Lines().clear();
    AVUtilApi.av_log_set_callback(&Collect);
  }
  ~TErrorLog() { AVUtilApi.av_log_set_callback(AVUtilApi.av_log_default_callback); }
  TErrorLog(const TErrorLog&) = delete;
  TErrorLog& operator=(const TErrorLog&) = delete;
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }

 private:
  static void Collect(void*, int level, const char* format, va_list arguments) {
    // Higher levels are less severe, so warnings and info are dropped and only error, fatal and
    // panic are kept. A message longer than 1023 characters is cut.
    if (level > AV_LOG_ERROR) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, arguments);
    Lines().emplace_back(text);
  }
};

// Gives the first encoder the generator would need that is absent; empty means the kind can be
// made.
std::string SkipReason(const TSourceKind& kind) {
  for (const std::string& encoder : EncodersOf(kind.Kind, kind.Options))
    if (!HasEncoder(encoder)) return "the installed libavcodec has no " + encoder + " encoder";
  return "";
}

// The file name is the kind's Name followed by the extension MediaKindInfo gives for its
// container.
std::string MakeSource(const TSourceKind& kind) {
  return Media().Clip(std::string(kind.Name) + MediaKindInfo(kind.Kind).Extension, kind.Kind,
                      kind.Options);
}

// gtest prints a parameter with this; the case names say the rest.
void PrintTo(const TSourceKind& kind, std::ostream* out) {
  *out << kind.Name;
}

using TCase = std::tuple<TSourceKind, int>;

// Calls must go in this order: WatchPictures sets layout_ and visitor_, Summarise calls visitor_
// for each decoded picture, and CheckPictures reads what it left. The visitor records every
// picture's format, so the last wins, and the first orientation fault.
class SourceKindToProfile : public ::testing::TestWithParam<TCase> {
 protected:
  void CheckPictures(const TStreamSummary& video, const TOutputProfile& profile,
                     const TMediaOptions& source) {
    const TFrameLayout layout = ExpectedLayout(profile, source);
    EXPECT_EQ(video.Width, layout.Width);
    EXPECT_EQ(video.Height, layout.Height);
    // A sample aspect with no positive numerator is treated as square.
    const AVRational sample = video.SampleAspect.num > 0 ? video.SampleAspect : AVRational{1, 1};
    // Display aspect is width times sample aspect over height: 720x576 with 64/45 gives 1.778.
    const double aspect = static_cast<double>(video.Width) * av_q2d(sample) / video.Height;
    EXPECT_NEAR(aspect / layout.Aspect, 1.0, AspectTolerance)
        << "display aspect " << aspect << ", expected " << layout.Aspect;
    EXPECT_TRUE(EightBit420(pixelFormat_)) << "pixel format " << PixelFormatName(pixelFormat_);
    EXPECT_EQ(orientationFault_, "") << "picture " << faultyPicture_;
  }

  void CheckSound(const TStreamSummary& audio, const TOutputProfile& profile, TAudioRule rule,
                  const TMediaOptions& source) {
    EXPECT_EQ(audio.Channels, ExpectedChannels(profile, rule, SourceChannels(source)));
    EXPECT_EQ(audio.SampleRate, ExpectedSampleRate(profile, rule, source.SampleRate));
  }

  void WatchPictures(const TOutputProfile& profile, const TMediaOptions& source) {
    layout_ = ExpectedLayout(profile, source);
    visitor_ = [this](const AVFrame* picture, int index) {
      pixelFormat_ = picture->format;
      // Checking stops at the first faulty picture, so faultyPicture_ names it; with no fault it
      // ends as the last index seen and is only printed on failure.
      if (!orientationFault_.empty()) return;
      orientationFault_ = OrientationFault(picture, layout_);
      faultyPicture_ = index;
    };
  }

  TFrameLayout layout_;
  TPictureVisitor visitor_;
  // Stays AV_PIX_FMT_NONE if no picture is decoded, which EightBit420 rejects.
  int pixelFormat_ = AV_PIX_FMT_NONE;
  std::string orientationFault_;
  int faultyPicture_ = -1;
};

TEST_P(SourceKindToProfile, ConvertsUprightInShapeAndInFull) {
  const auto& [kind, number] = GetParam();
  const std::string skip = SkipReason(kind);
  if (!skip.empty()) GTEST_SKIP() << skip;
  // Profiles are numbered from 1, as are ExpectationOf and the command's --profile.
  const TOutputProfile& profile = OutputProfiles()[number - 1];
  const TProfileExpectation expected = ExpectationOf(number);
  const TMediaOptions& source = kind.Options;
  const TRun run = Convert(number, MakeSource(kind), OutFolder("out"));
  ASSERT_EQ(run.Status, 0) << run.Errors;
  // The command prints one line per output, and that line is the file path decoded below.
  ASSERT_EQ(run.Lines.size(), 1u) << run.Errors;
  // Pictures are expected only when both the profile makes video and the source container has it;
  // otherwise no video stream may appear.
  const bool withPictures = expected.Video != AV_CODEC_ID_NONE && HasPictures(kind.Kind);
  if (withPictures) WatchPictures(profile, source);
  // Created after the conversion, so only messages from decoding the output are collected; it
  // lives to the end of the test.
  TErrorLog errors;
  TStereoSound sound;
  // Summarise decodes the output, passing pictures to visitor_ and audio frames to sound.
  const TFileSummary output =
      Summarise(run.Lines[0], visitor_, [&sound](const AVFrame* frame) { sound.Hear(frame); });
  ASSERT_TRUE(output.Opened) << run.Lines[0];
  EXPECT_EQ(TErrorLog::Lines(), std::vector<std::string>());
  const TStreamSummary* video = output.First(AVMEDIA_TYPE_VIDEO);
  const TStreamSummary* audio = output.First(AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(output.Count(AVMEDIA_TYPE_VIDEO), withPictures ? 1 : 0);
  // An assertion, so audio is known to be non-null below.
  ASSERT_EQ(output.Count(AVMEDIA_TYPE_AUDIO), 1);
  EXPECT_EQ(audio->CodecId, expected.Audio);
  EXPECT_EQ(audio->DecodeErrors, 0);
  EXPECT_NEAR(audio->Duration(), source.DurationSec, LengthToleranceSec);
  CheckSound(*audio, profile, expected.Rule, source);
  // For example, Ac3_5_1 going to a Wma profile drops 6 channels to 2, and the two must be a mix,
  // not FL and FR alone.
  if (SourceChannels(source) > MaxStereoChannels && audio->Channels == MaxStereoChannels) {
    EXPECT_EQ(DownmixFault(sound, SourceChannels(source)), "");
  }
  // Without a video stream the rest has nothing to check; if pictures were expected, the count
  // check above has already failed.
  if (!video) return;
  EXPECT_EQ(video->CodecId, expected.Video);
  EXPECT_EQ(video->DecodeErrors, 0);
  EXPECT_NEAR(video->Duration(), source.DurationSec, LengthToleranceSec);
  EXPECT_NEAR(video->StartSec, audio->StartSec, StartToleranceSec);
  CheckPictures(*video, profile, source);
  // Orientation must be baked into the pixels, which the layout check in CheckPictures confirms,
  // not left to a display matrix.
  EXPECT_FALSE(TurnsOrMirrors(VideoDisplayMatrix(run.Lines[0]))) << "the output turns its pictures";
}

// For example, "Rotate90_Profile3".
std::string CaseName(const ::testing::TestParamInfo<TCase>& info) {
  const auto& [kind, number] = info.param;
  return std::string(kind.Name) + "_Profile" + std::to_string(number);
}

// Every kind is crossed with profiles 1 to 9; Range excludes its end.
INSTANTIATE_TEST_SUITE_P(EveryKind, SourceKindToProfile,
                         ::testing::Combine(::testing::ValuesIn(SourceKinds()),
                                            ::testing::Range(1, 10)),
                         CaseName);

// ---- The generator makes what the options say.

constexpr double SourceLengthToleranceSec = 0.1;
// One in the display matrix's 16.16 fixed point, 1 << 16.
constexpr double MatrixUnit = 65536;

// Where a stored point (fractions about the centre, y down) is shown after
// the clockwise turn and the mirror the options name.
std::pair<double, double> ShownAt(const TMediaOptions& options, double x, double y) {
  // With y pointing down, a positive angle turns clockwise on screen. At 90 degrees the point
  // (0.375, -0.125), right of centre, is shown at (0.125, 0.375), below it.
  const double angle = options.RotationDegrees * M_PI / 180;
  const double shownX = x * std::cos(angle) - y * std::sin(angle);
  const double shownY = x * std::sin(angle) + y * std::cos(angle);
  // The mirror is applied after the turn, as the x of the shown point.
  return {options.FlipHorizontal ? -shownX : shownX, shownY};
}

double OrientationLuma(double x, double y) {
  // The expected luma: 235 for the upper half, 128 for the lower left and 16 for the lower right.
  if (y < 0) return 235;
  return x < 0 ? 128 : 16;
}

// Empty when every stored point shows the orientation picture's luma for
// the place it is shown at.
std::string StoredPictureFault(const AVFrame* picture, const TMediaOptions& options) {
  // A 4 by 4 grid of points, each 0.125 or more from the centre lines, so no window straddles a
  // boundary between areas.
  constexpr double Offsets[] = {-0.375, -0.125, 0.125, 0.375};
  // Each window is plus or minus 5% of the frame about its point.
  constexpr double Window = 0.05;
  constexpr double Slack = 30;
  std::ostringstream fault;
  for (const double x : Offsets)
    for (const double y : Offsets) {
      const auto [shownX, shownY] = ShownAt(options, x, y);
      const double expected = OrientationLuma(shownX, shownY);
      // Adding 0.5 turns fractions about the centre into fractions of the frame, which are then
      // scaled to pixels.
      const double actual = MeanLuma(
          picture, (x + 0.5 - Window) * picture->width, (y + 0.5 - Window) * picture->height,
          (x + 0.5 + Window) * picture->width, (y + 0.5 + Window) * picture->height);
      if (std::abs(actual - expected) > Slack)
        fault << "(" << x << ", " << y << "): " << actual << " for " << expected << " ";
    }
  return fault.str();
}

// Compares elements 0, 1, 3 and 4. For 90 degrees with no mirror these are 0, 1, -1 and 0; a
// mirror negates elements 0 and 3.
void ExpectMatrix(const int32_t* matrix, const TMediaOptions& options) {
  const double angle = options.RotationDegrees * M_PI / 180;
  const double mirror = options.FlipHorizontal ? -1 : 1;
  const double expected[] = {mirror * std::cos(angle), std::sin(angle), 0,
                             -mirror * std::sin(angle), std::cos(angle)};
  for (int i = 0; i < 5; ++i)
    if (i != 2) {
      // Elements are divided by MatrixUnit so they compare as plain cosines and sines.
      EXPECT_NEAR(matrix[i] / MatrixUnit, expected[i], 1e-3) << "element " << i;
    }
}

// Checks the generator against its options, without the converter.
class GeneratedSource : public ::testing::TestWithParam<TSourceKind> {};

TEST_P(GeneratedSource, IsWhatItsOptionsSay) {
  const TSourceKind& kind = GetParam();
  const std::string skip = SkipReason(kind);
  if (!skip.empty()) GTEST_SKIP() << skip;
  const TMediaOptions& options = kind.Options;
  // Stays "no picture" if picture 0 never arrives; that fails below only when the file has a video
  // stream.
  std::string pictureFault = "no picture";
  int pixelFormat = AV_PIX_FMT_NONE;
  std::vector<int64_t> times;
  // Records the time of each picture that has one, and the format and stored-picture fault of the
  // first picture only.
  const TFileSummary source = Summarise(MakeSource(kind), [&](const AVFrame* picture, int index) {
    // A program stream may give a picture no time at all: it has no length.
    if (picture->best_effort_timestamp != AV_NOPTS_VALUE)
      times.push_back(picture->best_effort_timestamp);
    if (index != 0) return;
    pixelFormat = picture->format;
    pictureFault = StoredPictureFault(picture, options);
  });
  ASSERT_TRUE(source.Opened);
  ASSERT_EQ(source.Count(AVMEDIA_TYPE_AUDIO), 1);
  const TStreamSummary* audio = source.First(AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(audio->Channels, SourceChannels(options));
  EXPECT_EQ(audio->SampleRate, options.SampleRate);
  EXPECT_EQ(audio->DecodeErrors, 0);
  EXPECT_NEAR(audio->Duration(), options.DurationSec, SourceLengthToleranceSec);
  // An assertion, so a video stream missing from a picture container stops the test before the
  // video checks.
  ASSERT_EQ(source.Count(AVMEDIA_TYPE_VIDEO), HasPictures(kind.Kind) ? 1 : 0);
  const TStreamSummary* video = source.First(AVMEDIA_TYPE_VIDEO);
  if (!video) return;
  EXPECT_NEAR(video->StartSec, audio->StartSec, StartToleranceSec);
  EXPECT_EQ(video->Width, options.Width);
  EXPECT_EQ(video->Height, options.Height);
  EXPECT_EQ(video->DecodeErrors, 0);
  EXPECT_NEAR(video->Duration(), options.DurationSec, SourceLengthToleranceSec);
  if (options.SampleAspectNum > 0) {
    EXPECT_NEAR(av_q2d(video->SampleAspect),
                static_cast<double>(options.SampleAspectNum) / options.SampleAspectDen, 1e-3);
  }
  // An empty PixelFormat means the generator's default, yuv420p.
  const std::string format = options.PixelFormat.empty() ? "yuv420p" : options.PixelFormat;
  EXPECT_EQ(AVUtilApi.av_get_pix_fmt(format.c_str()), pixelFormat);
  EXPECT_EQ(pictureFault, "");
  std::set<int64_t> lengths;
  // These are steps between consecutive picture times, in stream ticks. A steady 23.976 rate on a
  // millisecond clock gives 41 and 42, two distinct steps; variable timing is expected to give
  // three or more.
  for (size_t i = 1; i < times.size(); ++i) lengths.insert(times[i] - times[i - 1]);
  if (options.VariableFrameRate) {
    EXPECT_GE(lengths.size(), 3u);
  } else {
    EXPECT_LE(lengths.size(), 2u);  // a clock of whole ticks may round
  }
}

// The turned clips carry the display matrix; the one of a phone held
// upright, turned by 90 degrees, is the well-known {0, 1, -1, 0}.
class GeneratedPictures : public GeneratedSource {};

TEST_P(GeneratedPictures, CarryTheirDisplayMatrix) {
  const TSourceKind& kind = GetParam();
  const std::string skip = SkipReason(kind);
  if (!skip.empty()) GTEST_SKIP() << skip;
  const TMediaOptions& options = kind.Options;
  const std::optional<TMatrix> matrix = VideoDisplayMatrix(MakeSource(kind));
  // A clip neither turned nor mirrored must carry no matrix at all.
  if (options.RotationDegrees == 0 && !options.FlipHorizontal) {
    EXPECT_FALSE(matrix);
  } else if (!matrix) {
    ADD_FAILURE() << "no display matrix";
  } else {
    ExpectMatrix(matrix->data(), options);
    if (options.RotationDegrees == 90 && !options.FlipHorizontal) {
      EXPECT_EQ((*matrix)[1], 1 << 16);
      EXPECT_EQ((*matrix)[3], -(1 << 16));
    }
  }
}

std::string KindName(const ::testing::TestParamInfo<TSourceKind>& info) {
  return info.param.Name;
}

// Only kinds whose container holds pictures are checked for a display matrix.
std::vector<TSourceKind> PictureKinds() {
  std::vector<TSourceKind> kinds;
  for (const TSourceKind& kind : SourceKinds())
    if (HasPictures(kind.Kind)) kinds.push_back(kind);
  return kinds;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, GeneratedSource, ::testing::ValuesIn(SourceKinds()), KindName);
INSTANTIATE_TEST_SUITE_P(EveryKind, GeneratedPictures, ::testing::ValuesIn(PictureKinds()),
                         KindName);

// An audio profile has nothing to take from a source without sound.
class SilentSourceToAudioProfile : public ::testing::TestWithParam<int> {};

// The VideoOnly source has no audio, and profiles 8 and 9 make audio only. The command must exit
// with status 1, print no output path and leave the folder empty.
TEST_P(SilentSourceToAudioProfile, FailsAndLeavesNoFile) {
  TMediaOptions options;
  options.DurationSec = PictureSec;
  const std::string source = Media().Clip("silent.avi", TMediaKind::VideoOnly, options);
  const std::string folder = OutFolder("silent");
  const TRun run = Convert(GetParam(), source, folder);
  EXPECT_EQ(run.Status, 1);
  EXPECT_TRUE(run.Lines.empty());
  EXPECT_NE(run.Errors.find("Output file does not contain any stream"), std::string::npos)
      << run.Errors;
  EXPECT_TRUE(fs::is_empty(folder));
}

INSTANTIATE_TEST_SUITE_P(AudioProfiles, SilentSourceToAudioProfile, ::testing::Values(8, 9),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Gives case names such as "Profile8".
                           return "Profile" + std::to_string(info.param);
                         });
}  // namespace

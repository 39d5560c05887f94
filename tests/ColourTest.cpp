// Colours end to end through the profiles: HDR10 and HLG sources are
// tone-mapped into the SDR outputs and kept, with their mastering display
// and light levels, in HEVC, VP9 and AV1; full-range, RGB and SD sources
// come out in limited range with the matrix players assume by size; every
// MP4, Matroska and WebM output says its colours. Then the plans and
// parameter texts these are made of.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ProfileJob.h"
#include "Src/engine/HdrMetadata.h"
#include "Src/engine/PictureColours.h"
#include "binding/ColourTags.h"

namespace {
// One folder of generated clips and outputs, created on first use and shared by every test here.
TMediaFolder& Media() {
  static TMediaFolder folder("tavrelle-colour");
  return folder;
}

// Profiles are numbered from 1 in OutputProfiles order. An unknown key records a failure and falls
// back to profile 1, so the test goes on and reports more.
int ProfileNumber(const std::string& key) {
  const std::vector<TOutputProfile>& profiles = OutputProfiles();
  for (size_t i = 0; i < profiles.size(); ++i)
    if (profiles[i].Key == key) return static_cast<int>(i + 1);
  ADD_FAILURE() << "no profile " << key;
  return 1;
}

// A sample of a decoded picture on the 8-bit scale (10-bit values / 4).
struct TSample {
  // Luma and the two chroma values as read from the planes. Cb and Cr are neutral at 128.
  double Y = 0, Cb = 0, Cr = 0;
};

// Reads one component at luma coordinates (x, y). Chroma planes shift x and y down by the format's
// subsampling.
double PlaneValue(const AVFrame* picture, int plane, int x, int y) {
  const AVPixFmtDescriptor* format =
      AVUtilApi.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture->format));
  if (plane > 0) {
    x >>= format->log2_chroma_w;
    y >>= format->log2_chroma_h;
  }
  // Rows are linesize bytes apart, which can exceed the width.
  const uint8_t* row = picture->data[plane] + static_cast<ptrdiff_t>(y) * picture->linesize[plane];
  // The depth of the first component is used for every plane.
  const int depth = format->comp[0].depth;
  if (depth <= 8) return row[x];
  uint16_t value;
  // Samples above 8 bits take two bytes. memcpy reads them without assuming the row is aligned for
  // uint16_t.
  std::memcpy(&value, row + static_cast<ptrdiff_t>(2) * x, sizeof value);
  // Scales to the 8-bit range: a 10-bit 940 divided by 4 gives 235.
  return value / static_cast<double>(1 << (depth - 8));
}

TSample SampleAt(const AVFrame* picture, int x, int y) {
  return {PlaneValue(picture, 0, x, y), PlaneValue(picture, 1, x, y), PlaneValue(picture, 2, x, y)};
}

// The four bands of the HDR clips, left to right: black, about 100 nits,
// about 1000 nits, BT.2020 green.
std::array<TSample, 4> Bands(const AVFrame* picture) {
  std::array<TSample, 4> bands;
  for (int band = 0; band < 4; ++band)
    bands[band] = SampleAt(picture, picture->width * (2 * band + 1) / 8, picture->height / 2);
  return bands;
}

// What a reader sees of the first video stream's colours.
struct TColourFacts {
  TColours Colours;
  int PixFmt = -1;
  std::optional<AVMasteringDisplayMetadata> Mastering;  // in the container
  std::optional<AVContentLightMetadata> LightLevel;
  bool PictureMastering = false;  // in the coded stream
  bool PictureLightLevel = false;
};

// Reads the container's tags and metadata from the first video stream only. If the file does not
// open, the defaults are returned (PixFmt -1, no metadata).
TColourFacts ReadColourFacts(const std::string& fileName) {
  TColourFacts facts;
  AVFormatContext* input = nullptr;
  if (AVFormatApi.avformat_open_input(&input, fileName.c_str(), nullptr, nullptr) < 0) return facts;
  AVFormatApi.avformat_find_stream_info(input, nullptr);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* stream = input->streams[i];
    const AVCodecParameters* parameters = stream->codecpar;
    if (parameters->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    facts.Colours = {parameters->color_primaries, parameters->color_trc, parameters->color_space,
                     parameters->color_range};
    facts.PixFmt = parameters->format;
    const THdrMetadata metadata = StreamHdrMetadata(stream);
    facts.Mastering = metadata.Mastering;
    facts.LightLevel = metadata.LightLevel;
    break;
  }
  // The input is closed before Summarise opens the file again to decode it.
  AVFormatApi.avformat_close_input(&input);
  Summarise(fileName, [&](const AVFrame* picture, int index) {
    // Only the first decoded picture is checked for metadata carried in the coded stream.
    if (index != 0) return;
    const THdrMetadata metadata = PictureHdrMetadata(picture);
    facts.PictureMastering = metadata.Mastering.has_value();
    facts.PictureLightLevel = metadata.LightLevel.has_value();
  });
  return facts;
}

// BT.709 primaries, transfer and matrix in limited range, the tags expected on SDR outputs.
const TColours Bt709{AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG};

// 16:9, so every profile's frame keeps the bands where they are: bars
// would only come above and below them.
std::string HdrClip(const std::string& kind, const std::string& masterDisplay = "") {
  TMediaOptions options;
  options.DurationSec = 0.4;
  options.Width = 192;
  options.Height = 108;
  options.MasterDisplay = masterDisplay;
  // The "-odd" suffix gives the clip with a custom mastering display its own name, so it is not
  // confused with the plain clip of the same kind.
  const std::string name = kind + (masterDisplay.empty() ? "" : "-odd") + ".mp4";
  // Any kind other than "hlg" makes an HDR10 clip.
  return Media().Clip(name, kind == "hlg" ? TMediaKind::Hlg : TMediaKind::Hdr10, options);
}

struct TConverted {
  std::string File;
  TFramePtr Kept;
  const AVFrame* Picture = nullptr;
  std::vector<TLogLine> Lines;
};

TConverted Convert(const std::string& source, const std::string& profileKey,
                   const std::string& options = "") {
  TConverted converted;
  // The counter gives each conversion its own file name, so repeated conversions of the same
  // profile in one run never overwrite each other.
  static int count = 0;
  converted.File =
      Media().FilePath("out" + std::to_string(++count) + "-" + profileKey +
                       ProfileExtension(OutputProfiles()[ProfileNumber(profileKey) - 1].Caption));
  TProfileJob job;
  job.OnJobLog = [&](TCustomFFmpeg*, int level, const std::string& text) {
    // Every log line of the job is kept so that Logged can search it later.
    converted.Lines.push_back({level, text});
  };
  EXPECT_TRUE(job.Convert(source, ProfileNumber(profileKey), converted.File, clBlack, options))
      << profileKey << " " << options;
  // Picture is the middle decoded picture of the output, obtained through Kept. Callers assert it
  // is not null before reading bands.
  converted.Picture = KeepMiddlePicture(converted.File, converted.Kept);
  return converted;
}

bool IsContainerWithColours(const std::string& file) {
  // Only these three containers are expected to carry colour tags. ExpectToneMapped skips the tag
  // checks for the others.
  return std::ranges::any_of(std::array{".mp4", ".mkv", ".webm"},
                             [&](const char* extension) { return file.ends_with(extension); });
}

bool Logged(const TConverted& converted, const std::string& text) {
  return std::ranges::any_of(converted.Lines, [&](const TLogLine& line) {
    return line.Text.find(text) != std::string::npos;
  });
}

// Black, a bright 100-nit grey, brighter highlights below video white,
// greys without colour; tagged BT.709 where the container says colours.
void ExpectToneMapped(const TConverted& converted) {
  ASSERT_NE(converted.Picture, nullptr);
  const std::array<TSample, 4> bands = Bands(converted.Picture);
  // The thresholds are on the 8-bit scale. 236 leaves one step above limited-range white (235).
  EXPECT_LT(bands[0].Y, 24) << "black stays black";
  EXPECT_GT(bands[1].Y, 150) << "the 100-nit grey is bright";
  EXPECT_GT(bands[2].Y, bands[1].Y + 20) << "the highlights keep their steps";
  EXPECT_LE(bands[2].Y, 236) << "no light beyond video white";
  // Only the three grey bands need neutral chroma. Band 3 is the green one.
  for (int band = 0; band < 3; ++band) {
    EXPECT_NEAR(bands[band].Cb, 128, 3) << "greys stay grey: band " << band;
    EXPECT_NEAR(bands[band].Cr, 128, 3) << "greys stay grey: band " << band;
  }
  if (!IsContainerWithColours(converted.File)) return;
  const TColourFacts facts = ReadColourFacts(converted.File);
  EXPECT_EQ(facts.Colours, Bt709);
  // A tone-mapped SDR output must not carry the source's HDR10 mastering or light-level data.
  EXPECT_FALSE(facts.Mastering.has_value());
  EXPECT_FALSE(facts.LightLevel.has_value());
}

void ExpectSameBands(const std::array<TSample, 4>& bands, const std::array<TSample, 4>& source) {
  for (int band = 0; band < 4; ++band) {
    // A tolerance of 3 on the 8-bit scale, for each component of each band.
    EXPECT_NEAR(bands[band].Y, source[band].Y, 3) << "band " << band;
    EXPECT_NEAR(bands[band].Cb, source[band].Cb, 3) << "band " << band;
    EXPECT_NEAR(bands[band].Cr, source[band].Cr, 3) << "band " << band;
  }
}

// The test clips' grade: P3 primaries on a 1000-nit display, MaxCLL 1000,
// MaxFALL 400.
void ExpectTheSourcesGrade(const TColourFacts& facts) {
  ASSERT_TRUE(facts.Mastering.has_value());
  ASSERT_TRUE(facts.LightLevel.has_value());
  EXPECT_NEAR(av_q2d(facts.Mastering->max_luminance), 1000, 0.5);
  EXPECT_NEAR(av_q2d(facts.Mastering->min_luminance), 0.005, 0.001);
  // display_primaries[1] is green. Its y of 0.69 is 34500/50000.
  EXPECT_NEAR(av_q2d(facts.Mastering->display_primaries[1][1]), 0.69, 0.001) << "green y";
  EXPECT_EQ(facts.LightLevel->MaxCLL, 1000u);
  EXPECT_EQ(facts.LightLevel->MaxFALL, 400u);
}

void ExpectHdrKept(const std::string& kind, const std::string& profile) {
  SCOPED_TRACE(kind + " into " + profile);
  const std::string source = HdrClip(kind);
  TFramePtr kept;
  const TConverted converted = Convert(source, profile);
  ASSERT_NE(converted.Picture, nullptr);
  // kept holds the source's middle picture while its bands are read.
  ExpectSameBands(Bands(converted.Picture), Bands(KeepMiddlePicture(source, kept)));
  const TColourFacts facts = ReadColourFacts(converted.File);
  // Kept HDR must stay 10-bit 4:2:0, whatever the profile.
  EXPECT_EQ(facts.PixFmt, AV_PIX_FMT_YUV420P10LE);
  EXPECT_EQ(facts.Colours, ReadColourFacts(source).Colours);
  const bool hdr10 = kind == "hdr10";
  if (hdr10) ExpectTheSourcesGrade(facts);
  // HLG clips carry no mastering display, so only HDR10 outputs should have one.
  EXPECT_EQ(facts.Mastering.has_value(), hdr10);
  // HEVC and AV1 carry the metadata in the stream too; VP9 has no place.
  const bool inStream = hdr10 && profile != "webm-vp9";
  EXPECT_EQ(facts.PictureMastering, inStream);
  EXPECT_EQ(facts.PictureLightLevel, inStream);
}

// One colour over the whole picture, a strong orange: a matrix taken for
// the other moves its red by 14.
const TSample Orange{110, 90, 200};

void FillOneColour(AVFrame& picture, int64_t /*position*/) {
  for (int plane = 0; plane < 3; ++plane) {
    // Chroma planes are filled at half size rounded up, so an odd width or height still gets its
    // last chroma row and column.
    const int height = plane == 0 ? picture.height : (picture.height + 1) / 2;
    const int width = plane == 0 ? picture.width : (picture.width + 1) / 2;
    // The sample values are written as bytes, so the picture format is 8-bit.
    const double value = plane == 0 ? Orange.Y : plane == 1 ? Orange.Cb : Orange.Cr;
    for (int y = 0; y < height; ++y)
      std::memset(picture.data[plane] + static_cast<ptrdiff_t>(y) * picture.linesize[plane],
                  static_cast<uint8_t>(value), width);
  }
}

// RGB of a limited-range sample through the matrix.
std::array<double, 3> Rgb(const TSample& sample, int matrix) {
  // Only BT.709 uses the HD coefficients. Every other matrix, including BT.470BG, uses the BT.601
  // ones.
  const bool hd = matrix == AVCOL_SPC_BT709;
  const double kr = hd ? 0.2126 : 0.299;
  const double kb = hd ? 0.0722 : 0.114;
  // Limited range puts Y on 16 to 235 and chroma on 16 to 240 around 128. These lines stretch both
  // to a full 255 span.
  const double y = (sample.Y - 16) * 255 / 219;
  const double cb = (sample.Cb - 128) * 255 / 224;
  const double cr = (sample.Cr - 128) * 255 / 224;
  // For Orange with BT.601: y is about 109.5 and cr about 82.0, so r is 109.5 + 1.402 × 82.0 ≈
  // 224.4. With BT.709, r ≈ 238.5.
  const double r = y + 2 * (1 - kr) * cr;
  const double b = y + 2 * (1 - kb) * cb;
  const double g = (y - kr * r - kb * b) / (1 - kr - kb);
  return {r, g, b};
}

// Limited range, the matrix players take for the size, and the orange
// shown as it was.
void ExpectOrangeAsItWas(const TConverted& converted, bool hd) {
  ASSERT_NE(converted.Picture, nullptr);
  const TColourFacts facts = ReadColourFacts(converted.File);
  EXPECT_EQ(facts.Colours.Range, AVCOL_RANGE_MPEG);
  // The HD profile must tag BT.709. SD outputs may take either SD matrix, since both share the
  // coefficients used by Rgb.
  if (hd)
    EXPECT_EQ(facts.Colours.Matrix, AVCOL_SPC_BT709);
  else
    EXPECT_TRUE(facts.Colours.Matrix == AVCOL_SPC_SMPTE170M ||
                facts.Colours.Matrix == AVCOL_SPC_BT470BG)
        << facts.Colours.Matrix;
  EXPECT_NE(facts.Colours.Primaries, AVCOL_PRI_UNSPECIFIED);
  EXPECT_NE(facts.Colours.Transfer, AVCOL_TRC_UNSPECIFIED);
  const TSample middle =
      SampleAt(converted.Picture, converted.Picture->width / 2, converted.Picture->height / 2);
  // The output is read back through the matrix its own file states. The expected values come from
  // the source samples through BT.601, so a wrong tag shows up as a colour shift.
  const std::array<double, 3> rgb = Rgb(middle, facts.Colours.Matrix);
  const std::array<double, 3> expected = Rgb(Orange, AVCOL_SPC_SMPTE170M);
  for (int channel = 0; channel < 3; ++channel)
    EXPECT_NEAR(rgb[channel], expected[channel], 4) << "channel " << channel;
}
}  // namespace

// Every video profile but the three that keep HDR, and those when asked
// for SDR.
TEST(HdrSources, AreToneMappedIntoSdrOutputs) {
  std::vector<std::pair<std::string, std::string>> outputs;
  // Profiles 1 to DeviceProfileCount count as device profiles. Those with no video codec are left
  // out.
  for (int profile = 1; profile <= DeviceProfileCount; ++profile)
    if (!OutputProfiles()[profile - 1].VideoCodec.empty())
      outputs.emplace_back(OutputProfiles()[profile - 1].Key, "");
  outputs.emplace_back("mp4-h264", "");
  // The three profiles that otherwise keep HDR are asked for SDR with hdr=sdr.
  for (const char* profile : {"mp4-hevc", "webm-vp9", "mkv-av1"})
    outputs.emplace_back(profile, "hdr=sdr");
  for (const char* kind : {"hdr10", "hlg"})
    for (const auto& [profile, options] : outputs) {
      SCOPED_TRACE(std::string(kind) + " into " + profile + " " + options);
      ExpectToneMapped(Convert(HdrClip(kind), profile, options));
    }
}

// Each operator maps the 100-nit grey its own way, brighter than hable;
// clip keeps SDR's range only, so 100 nits are white.
TEST(HdrSources, ToneMapOperatorsAreTheUsers) {
  const std::string source = HdrClip("hdr10");
  const auto grey = [&](const std::string& option) {
    const TConverted converted = Convert(source, "mp4-h264", option);
    // A failed conversion yields 0, so the comparisons below fail instead of reading a null
    // picture.
    return converted.Picture ? Bands(converted.Picture)[1].Y : 0.0;
  };
  const double hable = grey("");
  EXPECT_GT(hable, 150);
  EXPECT_LT(hable, 200);
  const double mobius = grey("tonemap=mobius");
  const double reinhard = grey("tonemap=reinhard");
  EXPECT_GT(mobius, hable);
  EXPECT_GT(reinhard, hable);
  EXPECT_NE(mobius, reinhard);
  // Clip keeps only SDR's range, so the 100-nit band reaches at least 230.
  EXPECT_GE(grey("tonemap=clip"), 230);
}

TEST(HdrSources, KeepTheirLightInHevcVp9AndAv1) {
  for (const char* kind : {"hdr10", "hlg"})
    for (const char* profile : {"mp4-hevc", "webm-vp9", "mkv-av1"}) ExpectHdrKept(kind, profile);
}

TEST(HdrSources, MetadataAnEncoderCannotTakeIsLeftOutWithAWord) {
  // The mastering display's peak below its black.
  const std::string source = HdrClip("hdr10",
                                     "G(13250,34500)B(7500,3000)R(34000,16000)"
                                     "WP(15635,16450)L(10,50)");
  const TConverted converted = Convert(source, "mp4-hevc");
  const TColourFacts facts = ReadColourFacts(converted.File);
  // The transfer stays PQ even though the mastering display is dropped.
  EXPECT_EQ(facts.Colours.Transfer, AVCOL_TRC_SMPTE2084);
  EXPECT_FALSE(facts.Mastering.has_value());
  EXPECT_FALSE(facts.PictureMastering);
  // The light levels are still valid, so they are kept even though the mastering display is not.
  EXPECT_TRUE(facts.LightLevel.has_value()) << "what is usable is kept";
  EXPECT_TRUE(Logged(converted,
                     "HDR10 metadata left out of output stream #0.0: the mastering display's "
                     "primaries, white point or luminance are out of range"));
}

TEST(SdrSources, ComeOutInLimitedRangeWithTheMatrixOfTheirSize) {
  const struct {
    const char* Name;
    const char* Encoder;
    const char* PixelFormat;
  } sources[] = {
      {"plain.mkv", "", ""}, {"camera.mkv", "mjpeg", "yuvj422p"}, {"rgb.mkv", "png", "rgb24"}};
  for (const auto& s : sources) {
    TMediaOptions options;
    options.DurationSec = 0.3;
    options.VideoEncoder = s.Encoder;
    options.PixelFormat = s.PixelFormat;
    // Every frame gets the same Orange fill, whatever its position.
    options.PictureFiller = FillOneColour;
    const std::string source = Media().Clip(s.Name, TMediaKind::MatroskaPlain, options);
    // Profile 2 is HD, the others keep the source's SD size.
    for (const std::string profile :
         {"xbox-h264-720", "mp4-h264", "mp4-hevc", "webm-vp9", "mkv-av1"}) {
      SCOPED_TRACE(std::string(s.Name) + " into " + profile);
      // Only the 720p profile counts as HD here. The others keep the source's SD size.
      ExpectOrangeAsItWas(Convert(source, profile), profile == "xbox-h264-720");
    }
  }
}

TEST(PictureColours, PlanTheOutputsColours) {
  const TColours untagged{};
  const TColours pq{AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG};
  const TColours hlg{AVCOL_PRI_BT2020, AVCOL_TRC_ARIB_STD_B67, AVCOL_SPC_BT2020_NCL,
                     AVCOL_RANGE_MPEG};
  const TColours wideSdr{AVCOL_PRI_BT2020, AVCOL_TRC_BT2020_10, AVCOL_SPC_BT2020_NCL,
                         AVCOL_RANGE_MPEG};
  const struct {
    const char* Name;
    TColours Tagged;
    AVPixelFormat From;
    int Width, Height;
    bool KeepHdr;
    AVPixelFormat To;
    int OutWidth, OutHeight;
    TColours Expected;
    bool ToneMap;
  } cases[] = {
      {"untagged SD up to HD",
       untagged,
       AV_PIX_FMT_YUV420P,
       640,
       480,
       true,
       AV_PIX_FMT_YUV420P,
       1280,
       720,
       {AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG},
       false},
      {"HD down to SD",
       Bt709,
       AV_PIX_FMT_YUV420P,
       1920,
       1080,
       true,
       AV_PIX_FMT_YUV420P,
       640,
       480,
       {AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG},
       false},
      {"PAL stays PAL",
       untagged,
       AV_PIX_FMT_YUV420P,
       720,
       576,
       true,
       AV_PIX_FMT_YUV420P,
       720,
       576,
       {AVCOL_PRI_BT470BG, AVCOL_TRC_SMPTE170M, AVCOL_SPC_BT470BG, AVCOL_RANGE_MPEG},
       false},
      {"JPEG range to limited",
       untagged,
       AV_PIX_FMT_YUVJ422P,
       640,
       480,
       true,
       AV_PIX_FMT_YUV420P,
       640,
       480,
       {AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG},
       false},
      {"RGB to HD YUV",
       untagged,
       AV_PIX_FMT_RGB24,
       1920,
       1080,
       true,
       AV_PIX_FMT_YUV420P,
       1920,
       1080,
       {AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG},
       false},
      {"YUV to RGB",
       Bt709,
       AV_PIX_FMT_YUV420P,
       1920,
       1080,
       true,
       AV_PIX_FMT_GBRP,
       1920,
       1080,
       {AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_RGB, AVCOL_RANGE_JPEG},
       false},
      {"BT.2020 SDR keeps its matrix", wideSdr, AV_PIX_FMT_YUV420P10LE, 3840, 2160, true,
       AV_PIX_FMT_YUV420P, 1280, 720, wideSdr, false},
      {"PQ kept", pq, AV_PIX_FMT_YUV420P10LE, 3840, 2160, true, AV_PIX_FMT_YUV420P10LE, 640, 360,
       pq, false},
      {"PQ to SDR", pq, AV_PIX_FMT_YUV420P10LE, 3840, 2160, false, AV_PIX_FMT_YUV420P, 640, 360,
       Bt709, true},
      {"HLG to SDR", hlg, AV_PIX_FMT_YUV420P10LE, 1920, 1080, false, AV_PIX_FMT_YUV420P, 1920, 1080,
       Bt709, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // SourceColours fills in the tags the source leaves out, from its format and size. PlanColours
    // then picks the output tags for the target format and size.
    const TColours source = SourceColours(c.Tagged, c.From, c.Width, c.Height);
    const TColourPlan plan = PlanColours(source, c.KeepHdr, c.To, c.OutWidth, c.OutHeight);
    EXPECT_EQ(plan.Output, c.Expected);
    // Only PQ or HLG sources with KeepHdr false are tone mapped, and they come out as Bt709. PQ
    // with KeepHdr keeps its tags.
    EXPECT_EQ(plan.ToneMap, c.ToneMap);
  }
}

TEST(PictureColours, ScalerAndToneMapSteps) {
  const TColours sd{AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M, AVCOL_SPC_SMPTE170M,
                    AVCOL_RANGE_JPEG};
  TColourPlan plan{sd, sd, false};
  plan.Output.Range = AVCOL_RANGE_MPEG;
  plan.Output.Matrix = AVCOL_SPC_BT709;
  // Only the matrix and range differ between source and output, so only those two pairs appear.
  // JPEG range is written as pc and limited range as tv.
  EXPECT_EQ(ScalerColourOptions(plan),
            ":in_color_matrix=smpte170m:out_color_matrix=bt709:in_range=pc:out_range=tv");
  plan.Output = plan.Source;
  EXPECT_EQ(ScalerColourOptions(plan), "") << "nothing to change";
  // Tags a picture as limited-range BT.709 without converting it.
  EXPECT_EQ(ColourTagStep(Bt709),
            "setparams=range=tv:color_primaries=bt709:color_trc=bt709:colorspace=bt709");

  const TColours hlg{AVCOL_PRI_BT2020, AVCOL_TRC_ARIB_STD_B67, AVCOL_SPC_BT2020_NCL,
                     AVCOL_RANGE_MPEG};
  const TColourPlan toneMapped{hlg, Bt709, true};
  // Hable gets twice the light for its exposure: the peak is 1000 / 50.
  EXPECT_EQ(ToneMapSteps(toneMapped, TToneMap::Hable, 1000, AV_PIX_FMT_YUV420P),
            "zscale=tin=arib-std-b67:min=bt2020nc:pin=bt2020:rin=tv:t=linear:npl=50:p=bt709,"
            "format=gbrpf32le,tonemap=tonemap=hable:peak=20.000,"
            "zscale=t=bt709:m=bt709:r=tv,format=yuv420p");
  // With Clip and 4000 nits the peak is 40.000. NV12 output is reached through yuv444p16le.
  EXPECT_NE(ToneMapSteps(toneMapped, TToneMap::Clip, 4000, AV_PIX_FMT_NV12)
                .find("tonemap=clip:peak=40.000,zscale=t=bt709:m=bt709:r=tv,format=yuv444p16le"),
            std::string::npos)
      << "formats zscale does not write are reached from 4:4:4";
  EXPECT_EQ(ParseToneMap("mobius"), TToneMap::Mobius);
  // Operator names are case-sensitive, so "Hable" is rejected.
  EXPECT_FALSE(ParseToneMap("Hable").has_value());
}

TEST(HdrMetadataTexts, AsEachEncoderTakesThem) {
  AVMasteringDisplayMetadata mastering{};
  // Rows are red, green and blue, each x then y, in units of 1/50000.
  const AVRational primaries[3][2] = {{{34000, 50000}, {16000, 50000}},
                                      {{13250, 50000}, {34500, 50000}},
                                      {{7500, 50000}, {3000, 50000}}};
  std::memcpy(mastering.display_primaries, primaries, sizeof primaries);
  mastering.white_point[0] = {15635, 50000};
  mastering.white_point[1] = {16450, 50000};
  mastering.max_luminance = {1000, 1};
  mastering.min_luminance = {50, 10000};
  mastering.has_primaries = mastering.has_luminance = 1;
  THdrMetadata metadata{mastering, AVContentLightMetadata{1000, 400}};
  EXPECT_EQ(X265HdrParams(metadata),
            "hdr10=1:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)"
            "L(10000000,50):max-cll=1000,400");
  EXPECT_EQ(SvtAv1HdrParams(metadata),
            "mastering-display=G(0.2650,0.6900)B(0.1500,0.0600)R(0.6800,0.3200)WP(0.3127,0.3290)"
            "L(1000.0000,0.0050):content-light=1000,400");
  EXPECT_DOUBLE_EQ(metadata.PeakNits(), 1000);

  std::string refused;
  EXPECT_FALSE(UsableHdrMetadata(metadata, refused).Empty());
  EXPECT_EQ(refused, "");
  THdrMetadata odd = metadata;
  // A zero white point puts the mastering display out of range, and a MaxCLL of 20000 puts the
  // light levels out of range.
  odd.Mastering->white_point[0] = {0, 1};
  odd.LightLevel = AVContentLightMetadata{20000, 400};
  const THdrMetadata usable = UsableHdrMetadata(odd, refused);
  // Both parts are refused, so nothing usable is left. The reasons are joined with "; " in the
  // order mastering, then light levels.
  EXPECT_TRUE(usable.Empty());
  EXPECT_EQ(refused,
            "the mastering display's primaries, white point or luminance are out of range; the "
            "light levels (MaxCLL 20000, MaxFALL 400) are out of range");
  // With no mastering data, the peak falls back to 1000 nits.
  EXPECT_DOUBLE_EQ(THdrMetadata{}.PeakNits(), 1000) << "the usual grade when none is given";
}

// A damaged file can hold any byte where the libraries keep a colour enum;
// the numbers they have no name for read as unspecified, the others as they
// stand, from the decoder and from the stream's parameters alike.
TEST(PictureColours, TagsTheLibrariesDoNotNameReadAsUnspecified) {
  // memcpy puts raw numbers into enum-typed fields, including values that have no enumerator.
  const auto store = [](auto& field, int number) { std::memcpy(&field, &number, sizeof field); };
  AVCodecParameters parameters{};
  store(parameters.color_primaries, 205);
  store(parameters.color_trc, AVCOL_TRC_SMPTE2084);
  store(parameters.color_space, AVCOL_SPC_BT2020_NCL);
  store(parameters.color_range, -7);
  const TColourTags fromStream = ColourTagsOf(parameters);
  EXPECT_EQ(fromStream.Primaries, AVCOL_PRI_UNSPECIFIED);
  EXPECT_EQ(fromStream.Transfer, AVCOL_TRC_SMPTE2084);
  EXPECT_EQ(fromStream.Matrix, AVCOL_SPC_BT2020_NCL);
  // Values that have no enumerator in the library read as unspecified. Named values such as
  // SMPTE2084 pass through unchanged.
  EXPECT_EQ(fromStream.Range, AVCOL_RANGE_UNSPECIFIED);

  AVCodecContext decoder{};
  store(decoder.color_primaries, AVCOL_PRI_BT2020);
  store(decoder.color_trc, 300);
  store(decoder.colorspace, 99);
  store(decoder.color_range, AVCOL_RANGE_JPEG);
  // The decoder's fields follow the same rule as the stream's parameters: a named value stays, an
  // unnamed one becomes unspecified.
  const TColourTags fromDecoder = ColourTagsOf(decoder);
  EXPECT_EQ(fromDecoder.Primaries, AVCOL_PRI_BT2020);
  EXPECT_EQ(fromDecoder.Transfer, AVCOL_TRC_UNSPECIFIED);
  EXPECT_EQ(fromDecoder.Matrix, AVCOL_SPC_UNSPECIFIED);
  EXPECT_EQ(fromDecoder.Range, AVCOL_RANGE_JPEG);
}

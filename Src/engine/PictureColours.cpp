/*
 * Settles a picture's colours and the filter text that carries them. SourceColours fills untagged
 * values from the pixel format and frame size. PlanColours turns those into output colours and
 * decides whether HDR is tone-mapped. ScalerColourOptions, ToneMapSteps and ColourTagStep read a
 * TColours or TColourPlan, so the colours are settled before any filter text is built.
 */
#include "PictureColours.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "binding/AVUtilHlpr.h"
#include "platform/Format.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace {
constexpr std::array<std::pair<TToneMap, const char*>, 4> ToneMaps{{
    {TToneMap::Hable, "hable"},
    {TToneMap::Mobius, "mobius"},
    {TToneMap::Reinhard, "reinhard"},
    {TToneMap::Clip, "clip"},
}};

// A negative format such as AV_PIX_FMT_NONE gives no descriptor, so callers treat it as neither
// RGB nor full range.
const AVPixFmtDescriptor* Descriptor(int pixFmt) {
  return pixFmt >= 0 ? AVUtilApi.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(pixFmt)) : nullptr;
}

bool IsRgb(int pixFmt) {
  const AVPixFmtDescriptor* format = Descriptor(pixFmt);
  // Palette formats count as RGB.
  return format && (format->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL));
}

// The "yuvj" formats hold full-range YUV by their name.
bool IsJpegRange(int pixFmt) {
  const AVPixFmtDescriptor* format = Descriptor(pixFmt);
  return format && std::strncmp(format->name, "yuvj", 4) == 0;
}

bool IsPalSize(int height) {
  return height == 576 || height == 288;
}

// The matrices players choose by the picture's size.
bool FollowsSize(int matrix) {
  return matrix == AVCOL_SPC_BT709 || matrix == AVCOL_SPC_BT470BG ||
         matrix == AVCOL_SPC_SMPTE170M || matrix == AVCOL_SPC_RGB;
}

bool IsSdMatrix(int matrix) {
  return matrix == AVCOL_SPC_BT470BG || matrix == AVCOL_SPC_SMPTE170M;
}

bool Unspecified(int value, int reserved) {
  // 2 is each colour enum's unspecified value. Values at or below zero count the same, and for the
  // matrix this includes AVCOL_SPC_RGB, which is 0.
  return value == 2 || value == reserved || value <= 0;
}

// The scaler's names of the matrices it converts between.
const char* ScalerMatrixName(int matrix) {
  // A matrix without a name here gets no in or out matrix option, while ranges are still written.
  // Both BT.2020 variants share one name.
  switch (matrix) {
    case AVCOL_SPC_BT709:
      return "bt709";
    case AVCOL_SPC_FCC:
      return "fcc";
    case AVCOL_SPC_BT470BG:
      return "bt470";
    case AVCOL_SPC_SMPTE170M:
      return "smpte170m";
    case AVCOL_SPC_SMPTE240M:
      return "smpte240m";
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return "bt2020";
    default:
      return nullptr;
  }
}

const char* RangeName(int range) {
  // Every range but JPEG, unspecified included, is named "tv".
  return range == AVCOL_RANGE_JPEG ? "pc" : "tv";
}

// What zscale takes in and gives out: planar YUV of a native depth.
bool ZscaleTakes(int pixFmt) {
  const AVPixFmtDescriptor* format = Descriptor(pixFmt);
  // For example, yuv420p10le passes. nv12 fails because its chroma shares one plane, and
  // yuv420p10be fails on byte order.
  if (!format || IsRgb(pixFmt) || IsJpegRange(pixFmt) || format->nb_components != 3) return false;
  const int depth = format->comp[0].depth;
  const bool nativeDepth = depth == 8 || depth == 9 || depth == 10 || depth == 12 || depth == 16;
  const bool ownPlanes = format->comp[1].plane != format->comp[2].plane;  // not NV12
  return (format->flags & AV_PIX_FMT_FLAG_PLANAR) && ownPlanes &&
         !(format->flags & AV_PIX_FMT_FLAG_BE) && nativeDepth;
}

// zscale's names of the HDR sources' colours; BT.2020 where a name is not
// one it knows.
const char* ZscalePrimaries(int primaries) {
  switch (primaries) {
    case AVCOL_PRI_BT709:
      return "bt709";
    case AVCOL_PRI_SMPTE431:
      return "smpte431";
    case AVCOL_PRI_SMPTE432:
      return "smpte432";
    default:
      return "bt2020";
  }
}

const char* ZscaleMatrix(int matrix) {
  switch (matrix) {
    case AVCOL_SPC_BT709:
      return "bt709";
    case AVCOL_SPC_BT2020_CL:
      return "bt2020c";
    default:
      // Any other matrix, unspecified included, is read as non-constant-luminance BT.2020.
      return "bt2020nc";
  }
}
}  // namespace

std::optional<TToneMap> ParseToneMap(std::string_view name) {
  for (const auto& [toneMap, text] : ToneMaps)
    if (name == text) return toneMap;
  return std::nullopt;
}

const char* ToneMapName(TToneMap toneMap) {
  for (const auto& [each, text] : ToneMaps)
    if (each == toneMap) return text;
  // Reached only for a value missing from ToneMaps.
  return "hable";
}

bool IsHdrTransfer(int transfer) {
  return transfer == AVCOL_TRC_SMPTE2084 || transfer == AVCOL_TRC_ARIB_STD_B67;
}

bool IsHdSize(int width, int height) {
  // For example, 1920x1080 and 960x720 are HD, and 720x576 is not.
  return width >= 1280 || height > 576;
}

bool EncoderCarriesHdr(std::string_view encoderName) {
  constexpr std::array<std::string_view, 5> Encoders{"libx265", "libvpx-vp9", "libsvtav1",
                                                     "libaom-av1", "librav1e"};
  return std::ranges::find(Encoders, encoderName) != Encoders.end();
}

// For example, an untagged yuv420p at 720x576 gets BT.470BG matrix and primaries, limited range
// and SMPTE 170M transfer. An RGB format forces the RGB matrix and full range whatever its tags
// say.
TColours SourceColours(const TColours& tagged, int pixFmt, int width, int height) {
  TColours colours = tagged;
  const bool hd = IsHdSize(width, height);
  if (IsRgb(pixFmt))
    colours.Matrix = AVCOL_SPC_RGB;
  else if (Unspecified(colours.Matrix, AVCOL_SPC_RESERVED) || colours.Matrix == AVCOL_SPC_RGB)
    colours.Matrix = hd                  ? AVCOL_SPC_BT709
                     : IsPalSize(height) ? AVCOL_SPC_BT470BG
                                         : AVCOL_SPC_SMPTE170M;
  if (IsRgb(pixFmt) || IsJpegRange(pixFmt))
    colours.Range = AVCOL_RANGE_JPEG;
  else if (colours.Range != AVCOL_RANGE_JPEG)
    colours.Range = AVCOL_RANGE_MPEG;
  if (Unspecified(colours.Primaries, AVCOL_PRI_RESERVED))
    colours.Primaries = hd                  ? AVCOL_PRI_BT709
                        : IsPalSize(height) ? AVCOL_PRI_BT470BG
                                            : AVCOL_PRI_SMPTE170M;
  if (Unspecified(colours.Transfer, AVCOL_TRC_RESERVED))
    colours.Transfer = hd ? AVCOL_TRC_BT709 : AVCOL_TRC_SMPTE170M;
  return colours;
}

TColourPlan PlanColours(const TColours& source, bool keepHdr, int pixFmt, int width, int height) {
  TColourPlan plan;
  plan.Source = source;
  const bool rgb = IsRgb(pixFmt);
  const int range = rgb || IsJpegRange(pixFmt) ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  // Tone-mapped output is always BT.709 limited range, whatever the pixel format.
  if (IsHdrTransfer(source.Transfer) && !keepHdr) {
    plan.ToneMap = true;
    plan.Output = {AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG};
    return plan;
  }
  plan.Output = source;
  // The output range follows the pixel format, not the source tag.
  plan.Output.Range = range;
  // Size-following matrices are re-chosen for the output size. For example, a BT.470BG source at
  // 1920x1080 becomes BT.709, and a BT.709 source at 720x480 becomes SMPTE 170M. Other matrices,
  // such as BT.2020, are kept.
  if (rgb)
    plan.Output.Matrix = AVCOL_SPC_RGB;
  else if (FollowsSize(source.Matrix))
    plan.Output.Matrix = IsHdSize(width, height)     ? AVCOL_SPC_BT709
                         : IsSdMatrix(source.Matrix) ? source.Matrix
                                                     : AVCOL_SPC_SMPTE170M;
  return plan;
}

std::string ScalerColourOptions(const TColourPlan& plan) {
  const TColours& from = plan.Source;
  const TColours& to = plan.Output;
  // When matrix and range already agree, the scaler needs no colour options. Otherwise each option
  // begins with ":" so it can follow other scaler options.
  if (from.Matrix == to.Matrix && from.Range == to.Range) return "";
  std::string options;
  if (const char* name = ScalerMatrixName(from.Matrix))
    options += ":in_color_matrix=" + std::string(name);
  if (const char* name = ScalerMatrixName(to.Matrix))
    options += ":out_color_matrix=" + std::string(name);
  options += ":in_range=" + std::string(RangeName(from.Range));
  options += ":out_range=" + std::string(RangeName(to.Range));
  return options;
}

std::string ToneMapSteps(const TColourPlan& plan, TToneMap toneMap, double peakNits, int pixFmt) {
  // Hable's curve was made for scene light at twice its exposure; the
  // others take 100 nits, SDR's reference white, for white.
  const int referenceNits = toneMap == TToneMap::Hable ? 50 : 100;
  const TColours& from = plan.Source;
  const char* transfer = from.Transfer == AVCOL_TRC_ARIB_STD_B67 ? "arib-std-b67" : "smpte2084";
  // The chain returns to the source format when zscale can write it, and otherwise to yuv444p16le.
  const int format = ZscaleTakes(pixFmt) ? pixFmt : AV_PIX_FMT_YUV444P16LE;
  // zscale makes the light linear in BT.709 primaries, scaled by npl. Tonemap works on planar
  // float RGB. A second zscale then brings the picture back to BT.709 limited range. The peak is
  // in units of the reference: 1000 nits gives 20.000 with Hable and 10.000 with the others.
  return Format(
      "zscale=tin=%s:min=%s:pin=%s:rin=%s:t=linear:npl=%d:p=bt709,format=gbrpf32le,"
      "tonemap=tonemap=%s:peak=%.3f,zscale=t=bt709:m=bt709:r=tv,format=%s",
      {transfer, ZscaleMatrix(from.Matrix), ZscalePrimaries(from.Primaries), RangeName(from.Range),
       referenceNits, ToneMapName(toneMap), peakNits / referenceNits,
       AVUtilApi.av_get_pix_fmt_name(static_cast<AVPixelFormat>(format))});
}

std::string ColourTagStep(const TColours& colours) {
  const char* primaries =
      AVUtilApi.av_color_primaries_name(static_cast<AVColorPrimaries>(colours.Primaries));
  const char* transfer = AVUtilApi.av_color_transfer_name(
      static_cast<AVColorTransferCharacteristic>(colours.Transfer));
  const char* matrix = AVUtilApi.av_color_space_name(static_cast<AVColorSpace>(colours.Matrix));
  const char* range = AVUtilApi.av_color_range_name(static_cast<AVColorRange>(colours.Range));
  // libavutil gives no name for an out-of-range value, and then no setparams step is produced at
  // all.
  if (!primaries || !transfer || !matrix || !range) return "";
  return Format("setparams=range=%s:color_primaries=%s:color_trc=%s:colorspace=%s",
                {range, primaries, transfer, matrix});
}

#pragma once
// The colours of an output's pictures: what the source's are (its tags, or
// what players assume of untagged pictures by their size and format), what
// the output's become, and the picture-graph steps between them: a change
// of matrix or range in the scaler, or tone mapping an HDR picture to SDR.
// Pure functions on small value types; the numbers are the libraries'
// AVColorPrimaries, AVColorTransferCharacteristic, AVColorSpace and
// AVColorRange.
#include <optional>
#include <string>
#include <string_view>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct TColours {
  int Primaries = AVCOL_PRI_UNSPECIFIED;
  int Transfer = AVCOL_TRC_UNSPECIFIED;
  int Matrix = AVCOL_SPC_UNSPECIFIED;
  int Range = AVCOL_RANGE_UNSPECIFIED;

  bool operator==(const TColours&) const = default;
};

// How HDR light is brought into SDR.
enum class TToneMap { Hable, Mobius, Reinhard, Clip };
inline constexpr const char* ToneMapNames = "hable, mobius, reinhard, clip";
std::optional<TToneMap> ParseToneMap(std::string_view name);
const char* ToneMapName(TToneMap toneMap);

// PQ (HDR10) or HLG.
bool IsHdrTransfer(int transfer);
// Players take pictures this wide or tall for HD (BT.709), others for SD
// (BT.601).
bool IsHdSize(int width, int height);
// Encoders that write HDR pictures with their description: HEVC, VP9, AV1.
bool EncoderCarriesHdr(std::string_view encoderName);

// What the pictures' colours are: the tags the decoder gives, the rest as
// players assume them: RGB and JPEG-range formats in full range, YUV by the
// picture's size.
TColours SourceColours(const TColours& tagged, int pixFmt, int width, int height);

struct TColourPlan {
  TColours Source;
  TColours Output;
  bool ToneMap = false;  // HDR light mapped to SDR
};

// The output's colours for pictures of format pixFmt and this size.
// keepHdr: the output carries HDR (its encoder, depth and the user allow).
// SDR pictures keep their primaries and transfer; a BT.601 or BT.709 matrix
// follows the output's size; the range becomes limited (full for RGB and
// JPEG-range formats). HDR pictures kept keep their description in limited
// range; the others are tone-mapped to BT.709.
TColourPlan PlanColours(const TColours& source, bool keepHdr, int pixFmt, int width, int height);

// The scaler's options for the plan's change of matrix and range
// (":in_color_matrix=...:out_range=tv"); empty when nothing changes.
std::string ScalerColourOptions(const TColourPlan& plan);
// The steps that tone-map the source's pictures to the plan's output, ending
// in pixFmt: linear light (the reference white at the operator's exposure)
// in BT.709 primaries, the operator with the content's peak, BT.709
// transfer, matrix and limited range.
std::string ToneMapSteps(const TColourPlan& plan, TToneMap toneMap, double peakNits, int pixFmt);
// A step that tags the pictures with the plan's output colours; empty when
// the libraries have no name for one of them.
std::string ColourTagStep(const TColours& colours);

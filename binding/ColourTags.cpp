#include "ColourTags.h"

#include <cstring>
#include <type_traits>

#include <libavcodec/avcodec.h>

#include "AVUtilHlpr.h"

namespace {

// The integer stored in an enum-typed field, whatever its value.
template <class Enum>
int StoredNumber(const Enum& field) {
  std::underlying_type_t<Enum> number;
  std::memcpy(&number, &field, sizeof number);
  return static_cast<int>(number);
}

// The number when the library names it, else fallback. Only numbers below
// the enum's count are turned into it: beyond its range the cast itself is
// undefined.
template <class Enum>
int Named(int number, int count, const char* (*name)(Enum), int fallback) {
  return number >= 0 && number < count && name(static_cast<Enum>(number)) ? number : fallback;
}

TColourTags Tags(int primaries, int transfer, int matrix, int range) {
  const TColourTags unspecified;
  return {Named(primaries, AVCOL_PRI_NB, AVUtilApi.av_color_primaries_name, unspecified.Primaries),
          Named(transfer, AVCOL_TRC_NB, AVUtilApi.av_color_transfer_name, unspecified.Transfer),
          Named(matrix, AVCOL_SPC_NB, AVUtilApi.av_color_space_name, unspecified.Matrix),
          Named(range, AVCOL_RANGE_NB, AVUtilApi.av_color_range_name, unspecified.Range)};
}

}  // namespace

TColourTags ColourTagsOf(const AVCodecContext& codec) {
  return Tags(StoredNumber(codec.color_primaries), StoredNumber(codec.color_trc),
              StoredNumber(codec.colorspace), StoredNumber(codec.color_range));
}

TColourTags ColourTagsOf(const AVCodecParameters& codec) {
  return Tags(StoredNumber(codec.color_primaries), StoredNumber(codec.color_trc),
              StoredNumber(codec.color_space), StoredNumber(codec.color_range));
}

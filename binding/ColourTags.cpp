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

// The number when the library names it, else fallback.
template <class Enum>
int Named(int number, const char* (*name)(Enum), int fallback) {
  return number >= 0 && name(static_cast<Enum>(number)) ? number : fallback;
}

TColourTags Tags(int primaries, int transfer, int matrix, int range) {
  const TColourTags unspecified;
  return {Named(primaries, AVUtilApi.av_color_primaries_name, unspecified.Primaries),
          Named(transfer, AVUtilApi.av_color_transfer_name, unspecified.Transfer),
          Named(matrix, AVUtilApi.av_color_space_name, unspecified.Matrix),
          Named(range, AVUtilApi.av_color_range_name, unspecified.Range)};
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

#pragma once
// The light an HDR10 picture was graded for: the mastering display's
// primaries, white point and luminance, and the content's light levels
// (MaxCLL, MaxFALL), as the container or the first picture gives them;
// handed on to the encoders and containers of outputs that keep HDR.
#include <optional>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/mastering_display_metadata.h>
}

struct THdrMetadata {
  std::optional<AVMasteringDisplayMetadata> Mastering;
  std::optional<AVContentLightMetadata> LightLevel;

  bool Empty() const { return !Mastering && !LightLevel; }
  // The content's brightest light, nits: its MaxCLL, else the mastering
  // display's peak, else the 1000 nits HDR is most often graded for.
  double PeakNits() const;
};

// What the stream's side data (the container) holds.
THdrMetadata StreamHdrMetadata(const AVStream* stream);
// What a decoded picture carries (HEVC and AV1 keep it in the stream).
THdrMetadata PictureHdrMetadata(const AVFrame* picture);
// The stream's first decoded picture's, read from the file of an opened
// input anew, so the job's own reading is not disturbed. Empty when the
// file cannot be read again (a pipe, a device) or holds none.
THdrMetadata FirstPictureHdrMetadata(const AVFormatContext* opened, int streamIndex);

// Values an encoder or container takes: the mastering display's with its
// primaries and white point inside the chromaticity diagram and a peak
// above its black, light levels up to 10000 nits. Those that are not are
// left out and the reason given.
THdrMetadata UsableHdrMetadata(const THdrMetadata& metadata, std::string& refused);

// libx265's and SVT-AV1's parameter texts ("hdr10=1:master-display=...");
// empty when there is nothing to say.
std::string X265HdrParams(const THdrMetadata& metadata);
std::string SvtAv1HdrParams(const THdrMetadata& metadata);

// The metadata as the stream's side data, which Matroska, WebM and MP4
// write; 0, or AVERROR(ENOMEM).
int AttachHdrMetadata(AVStream* stream, const THdrMetadata& metadata);

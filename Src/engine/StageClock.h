#pragma once
// Time helpers the stages share: the microsecond clock of the transcode and
// the length of one picture of a stream.
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

inline constexpr AVRational Microseconds{1, AV_TIME_BASE};

inline bool Present(int64_t timestamp) {
  return timestamp != AV_NOPTS_VALUE;
}

// Duration of one video frame in microseconds, from what the decoder and
// the stream say about the rate; 0 when neither knows it.
inline int64_t VideoFrameDurationUs(const AVCodecContext* decoder, const AVStream* stream) {
  AVRational rate = decoder->framerate;
  if (rate.num <= 0 || rate.den <= 0) rate = stream->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) return 0;
  return static_cast<int64_t>(rate.den) * AV_TIME_BASE / rate.num;
}

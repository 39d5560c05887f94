#include "DecodeOrderStamps.h"

#include <cstring>

#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/LibraryHandles.h"

namespace {
// Enough pictures for several groups of pictures (12 to 18 on DVDs).
constexpr int PicturesLooked = 100;
// Packets read at most to find them, the other streams' included.
constexpr int PacketsRead = 2000;

bool IsMpegStream(const AVInputFormat* format) {
  return format && format->name &&
         (std::strcmp(format->name, "mpeg") == 0 || std::strcmp(format->name, "mpegts") == 0 ||
          std::strcmp(format->name, "mpegvideo") == 0);
}
}  // namespace

bool StampsInDecodeOrder(const AVFormatContext* opened, int streamIndex) {
  const AVStream* stream = opened->streams[streamIndex];
  if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || stream->codecpar->video_delay <= 0 ||
      !IsMpegStream(opened->iformat) || !opened->url)
    return false;
  TInputFormatPtr input;
  if (AVFormatApi.avformat_open_input(InOut(input), opened->url, opened->iformat, nullptr) < 0)
    return false;
  const TPacketPtr packet(AVCodecApi.av_packet_alloc());
  if (!packet) return false;
  int pictures = 0;
  int64_t previous = AV_NOPTS_VALUE;
  for (int read = 0; read < PacketsRead && pictures < PicturesLooked; ++read) {
    if (AVFormatApi.av_read_frame(input.get(), packet.get()) < 0) break;
    const bool ours = packet->stream_index == streamIndex && packet->dts != AV_NOPTS_VALUE;
    const int64_t dts = packet->dts;
    AVCodecApi.av_packet_unref(packet.get());
    if (!ours) continue;
    // The demuxer's decoding times go back where its guesses from times in
    // decode order meet the next group of pictures.
    if (previous != AV_NOPTS_VALUE && dts < previous) return true;
    previous = dts;
    ++pictures;
  }
  return false;
}

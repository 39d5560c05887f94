/*
 * Reopens a media file to decode one of its streams, stamping each frame in microseconds, and
 * reads numbers that filters attach to frames. Open must succeed before Next or Stream is used.
 * Next then pulls packets of the chosen stream until the decoder yields a frame, flushing the
 * decoder at the file's end.
 */
#include "StreamReader.h"

#include <charconv>
#include <cstring>
#include <mutex>

#include "LibraryLock.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LibraryErrors.h"

namespace {
constexpr AVRational Microseconds{1, AV_TIME_BASE};
}  // namespace

bool TStreamReader::Open(const std::string& path, const AVInputFormat* format, int stream,
                         AVMediaType kind, int threads, std::string& failure) {
  AVFormatContext* file = nullptr;
  int code = AVFormatApi.avformat_open_input(&file, path.c_str(), format, nullptr);
  file_.reset(file);
  // file_ takes the context before any check, so a later failure still releases it; stream info is
  // read only when the open succeeded.
  if (code >= 0) code = AVFormatApi.avformat_find_stream_info(file, nullptr);
  if (code < 0) {
    failure = path + ": " + LibraryErrorText(code);
    return false;
  }
  if (stream < 0 || stream >= static_cast<int>(file->nb_streams) ||
      file->streams[stream]->codecpar->codec_type != kind) {
    failure = path + ": its " + (kind == AVMEDIA_TYPE_VIDEO ? "video" : "sound") +
              " stream is not where it was written";
    return false;
  }
  stream_ = stream;
  for (unsigned other = 0; other < file->nb_streams; ++other)
    if (static_cast<int>(other) != stream) file->streams[other]->discard = AVDISCARD_ALL;
  const AVCodecParameters* parameters = file->streams[stream]->codecpar;
  const AVCodec* codec = AVCodecApi.avcodec_find_decoder(parameters->codec_id);
  if (!codec) {
    failure = path + ": no decoder for " + AVCodecApi.avcodec_get_name(parameters->codec_id);
    return false;
  }
  decoder_.reset(AVCodecApi.avcodec_alloc_context3(codec));
  packet_.reset(AVCodecApi.av_packet_alloc());
  if (!decoder_ || !packet_) {
    failure = "av_malloc fail";
    return false;
  }
  code = AVCodecApi.avcodec_parameters_to_context(decoder_.get(), parameters);
  decoder_->pkt_timebase = file->streams[stream]->time_base;
  decoder_->thread_count = threads;
  if (code >= 0) {
    // avcodec_open2 runs under the shared library lock, serialized with anything else that takes
    // it.
    std::lock_guard lock(LibraryLock());
    code = AVCodecApi.avcodec_open2(decoder_.get(), codec, nullptr);
  }
  if (code < 0) failure = path + ": " + LibraryErrorText(code);
  return code >= 0;
}

bool TStreamReader::Next(AVFrame* frame) {
  AVCodecContext* decoder = decoder_.get();
  for (;;) {
    const int received = AVCodecApi.avcodec_receive_frame(decoder, frame);
    if (received >= 0) {
      const int64_t stamp = frame->best_effort_timestamp;
      // best_effort_timestamp is rescaled to microseconds, so 180000 in a 1/90000 time base
      // becomes 2000000. A frame without one gets lastUs_ + 1, so stamps keep rising.
      frame->pts = stamp == AV_NOPTS_VALUE
                       ? lastUs_ + 1
                       : AVUtilApi.av_rescale_q(stamp, Stream()->time_base, Microseconds);
      lastUs_ = frame->pts;
      return true;
    }
    if (received != AVERROR(EAGAIN)) return false;
    // The decoder wants more: the next packet of the stream, or its end.
    int read = 0;
    // Packets of other streams are dropped. When reading ends or fails, a null packet puts the
    // decoder into draining, and its remaining frames come out before receive reports the end.
    while ((read = AVFormatApi.av_read_frame(file_.get(), packet_.get())) >= 0 &&
           packet_->stream_index != stream_)
      AVCodecApi.av_packet_unref(packet_.get());
    const int sent = AVCodecApi.avcodec_send_packet(decoder, read >= 0 ? packet_.get() : nullptr);
    AVCodecApi.av_packet_unref(packet_.get());
    // A damaged packet is passed over, as the conversion passed over it.
    if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN)) return false;
  }
}

// av_dict_get with no flags matches the key ignoring case. from_chars parses a leading number, so
// trailing text is ignored, while no number, or one out of double's range, gives false.
bool FrameMetadataNumber(const AVFrame* frame, const char* key, double& value) {
  const AVDictionaryEntry* entry = AVUtilApi.av_dict_get(frame->metadata, key, nullptr, 0);
  if (!entry) return false;
  const char* end = entry->value + std::strlen(entry->value);
  return std::from_chars(entry->value, end, value).ec == std::errc();
}

/*
 * MeasureSync opens a clip and keeps the first video stream and the first audio stream whose
 * decoders open. It reads every packet and passes each decoded frame through one receive lambda,
 * which shares the flash state and the sample count across calls. Video frames give flash times by
 * their mean luma and the video end time; audio frames become levels over 1 ms steps and the audio
 * end time. Once the file is closed, the levels are sorted by time and BeepOnset turns each flash
 * into one offset, so Flashes and Offsets have the same length. Median reduces a list of such
 * offsets.
 */
#pragma once
// Measures how far the sound of a converted sync clip is from its picture:
// the clip is decoded completely, each flash is found by its brightness and
// each beep by the rise of the sound's level next to it.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"

struct TSyncMeasure {
  // True only when both a video decoder and an audio decoder opened; when it is false no packet is
  // read, so Flashes and Offsets stay empty.
  bool Opened = false;
  std::vector<double> Flashes;  // seconds: the first bright picture of each flash
  std::vector<double> Offsets;  // beep onset minus flash, seconds; NaN without a beep
  // The greatest frame time plus frame duration seen, in the stream's own seconds; 0 when no frame
  // carried a time.
  double VideoEndSec = 0;
  double AudioEndSec = 0;
};

namespace sync_check {
// Mean of the first picture plane on the 0 to 255 scale; a picture counts as bright only when its
// mean is above this.
constexpr double BrightLuma = 140;
// One level per millisecond of sound, for example 48 samples at 48000 Hz.
constexpr double LevelStepSec = 0.001;
// The window for the beep runs from 0.3 s before the flash to 0.4 s after it.
constexpr double SearchBeforeSec = 0.3;
constexpr double SearchAfterSec = 0.4;
constexpr double OnsetShare = 0.3;   // of the loudest step near the flash
constexpr double QuietLevel = 0.02;  // no beep below this

struct TLevel {
  double TimeSec;
  double Level;  // mean magnitude of the first channel over one step
};

// Reads sample index of the first channel as a value near -1..1. In planar formats channel 0 has
// its own plane, so the index is used as it is; in packed formats the channels are interleaved, so
// the first channel's sample sits at index times the channel count.
inline double SampleValue(const AVFrame* frame, int index) {
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const bool planar = AVUtilApi.av_sample_fmt_is_planar(format);
  const int position = planar ? index : index * frame->ch_layout.nb_channels;
  const uint8_t* data = frame->extended_data[0];
  switch (AVUtilApi.av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      // Unsigned 8-bit samples are centred on 128, so 0 maps to -1.0 and 255 to about 0.99.
      return (data[position] - 128) / 128.0;
    case AV_SAMPLE_FMT_S16:
      return reinterpret_cast<const int16_t*>(data)[position] / 32768.0;
    case AV_SAMPLE_FMT_S32:
      return reinterpret_cast<const int32_t*>(data)[position] / 2147483648.0;
    case AV_SAMPLE_FMT_FLT:
      return reinterpret_cast<const float*>(data)[position];
    case AV_SAMPLE_FMT_DBL:
      return reinterpret_cast<const double*>(data)[position];
    default:
      // Any other packed format reads as silence, so its levels never reach QuietLevel.
      return 0;
  }
}

// Sums every byte of plane 0 over width by height, skipping the row padding through linesize, and
// divides by the pixel count; the max with 1 makes an empty picture give 0 instead of dividing by
// zero.
inline double PictureLuma(const AVFrame* picture) {
  double sum = 0;
  for (int row = 0; row < picture->height; ++row) {
    const uint8_t* line = picture->data[0] + row * picture->linesize[0];
    for (int column = 0; column < picture->width; ++column) sum += line[column];
  }
  return sum / std::max(1, picture->width * picture->height);
}

// Prefers the decoder's best-effort stamp, falls back to pts, and gives NaN when neither is set;
// callers skip frames whose time is NaN.
inline double FrameTime(const AVFrame* frame, AVRational timeBase) {
  int64_t timestamp = frame->best_effort_timestamp;
  if (timestamp == AV_NOPTS_VALUE) timestamp = frame->pts;
  return timestamp == AV_NOPTS_VALUE ? NAN : timestamp * av_q2d(timeBase);
}

// The beep's onset next to the flash; NaN when it is silent there.
inline double BeepOnset(const std::vector<TLevel>& levels, double flash) {
  // First pass: the loudest level anywhere in the window around the flash.
  double loudest = 0;
  for (const TLevel& level : levels)
    if (level.TimeSec >= flash - SearchBeforeSec && level.TimeSec <= flash + SearchAfterSec)
      loudest = std::max(loudest, level.Level);
  // Silence or a very faint sound near the flash counts as no beep, for example a loudest level of
  // 0.01.
  if (loudest < QuietLevel) return NAN;
  // Second pass: the first level from the window's start that reaches 30% of the loudest, for
  // example 0.15 when the loudest is 0.5. The loudest level itself lies in the window and meets
  // this share, so the first match is never later than it; this depends on the levels being sorted
  // by time.
  for (const TLevel& level : levels)
    if (level.TimeSec >= flash - SearchBeforeSec && level.Level >= OnsetShare * loudest)
      return level.TimeSec;
  return NAN;
}
}  // namespace sync_check

// soundBySamples: the sound is timed as players time it when its stamps are
// not to be trusted, by its samples from its first stamp.
inline TSyncMeasure MeasureSync(const std::string& fileName, bool soundBySamples = false) {
  using namespace sync_check;
  // Every measure that is returned early keeps Opened false and all its values empty or zero.
  TSyncMeasure result;
  AVFormatContext* input = nullptr;
  if (AVFormatApi.avformat_open_input(&input, fileName.c_str(), nullptr, nullptr) < 0)
    return result;
  // Its result is ignored; the codec parameters read below are used as they stand.
  AVFormatApi.avformat_find_stream_info(input, nullptr);
  int streams[2] = {-1, -1};  // video, audio
  AVCodecContext* decoders[2] = {nullptr, nullptr};
  for (unsigned index = 0; index < input->nb_streams; ++index) {
    const AVCodecParameters* parameters = input->streams[index]->codecpar;
    // Slot 0 holds video and slot 1 holds audio; streams of other kinds get -1 and are skipped.
    const int slot = parameters->codec_type == AVMEDIA_TYPE_VIDEO   ? 0
                     : parameters->codec_type == AVMEDIA_TYPE_AUDIO ? 1
                                                                    : -1;
    // A slot that is already filled keeps its first stream, so later streams of the same kind are
    // ignored.
    if (slot < 0 || streams[slot] >= 0) continue;
    const AVCodec* codec = AVCodecApi.avcodec_find_decoder(parameters->codec_id);
    if (!codec) continue;
    AVCodecContext* decoder = AVCodecApi.avcodec_alloc_context3(codec);
    AVCodecApi.avcodec_parameters_to_context(decoder, parameters);
    // The decoder gets the stream's time base so that the frame stamps it returns are in that
    // base, which FrameTime then converts.
    decoder->pkt_timebase = input->streams[index]->time_base;
    if (AVCodecApi.avcodec_open2(decoder, codec, nullptr) < 0) {
      AVCodecApi.avcodec_free_context(&decoder);
      continue;
    }
    streams[slot] = static_cast<int>(index);
    decoders[slot] = decoder;
  }
  // From here on, decoders for both slots must exist, because receive indexes streams[slot] and
  // decoders[slot] without checking them.
  result.Opened = decoders[0] && decoders[1];
  std::vector<TLevel> levels;
  // Whether the previous video frame was bright; a flash is counted only on a rise from dark to
  // bright, so a flash lasting several frames is counted once.
  bool bright = false;
  double soundStart = NAN;
  int64_t soundSamples = 0;
  AVFrame* frame = AVUtilApi.av_frame_alloc();
  // Drains every frame the decoder has ready. It is called after each sent packet and once more
  // after the flush, and it shares bright, soundStart and soundSamples across all these calls.
  const auto receive = [&](int slot) {
    const AVRational timeBase = input->streams[streams[slot]]->time_base;
    while (AVCodecApi.avcodec_receive_frame(decoders[slot], frame) >= 0) {
      double time = FrameTime(frame, timeBase);
      // With soundBySamples, each audio frame's time is the first frame's stamp plus the samples
      // decoded before it. For example, a first stamp of 0.1 s and 1152 earlier samples at 44100
      // Hz give 0.1 + 0.0261 s.
      if (slot == 1 && soundBySamples && frame->sample_rate > 0) {
        if (std::isnan(soundStart)) soundStart = time;
        time = soundStart + static_cast<double>(soundSamples) / frame->sample_rate;
        soundSamples += frame->nb_samples;
      }
      if (slot == 0 && !std::isnan(time)) {
        const bool isBright = PictureLuma(frame) > BrightLuma;
        if (isBright && !bright) result.Flashes.push_back(time);
        bright = isBright;
        const AVRational rate = input->streams[streams[0]]->avg_frame_rate;
        // The frame's length is its packet duration, else one frame at the stream's average rate
        // (0.04 s at 25 fps), else 0.
        const double duration = frame->pkt_duration > 0 ? frame->pkt_duration * av_q2d(timeBase)
                                : rate.num > 0          ? av_q2d(av_inv_q(rate))
                                                        : 0;
        result.VideoEndSec = std::max(result.VideoEndSec, time + duration);
      } else if (slot == 1 && !std::isnan(time) && frame->sample_rate > 0) {
        // Samples per 1 ms step, at least 1; at 44100 Hz this is 44.
        const int step = std::max(1, static_cast<int>(frame->sample_rate * LevelStepSec));
        // Only whole steps are measured; the last few samples of a frame that do not fill a step
        // give no level, although they still count toward AudioEndSec.
        for (int first = 0; first + step <= frame->nb_samples; first += step) {
          double sum = 0;
          for (int index = first; index < first + step; ++index)
            sum += std::fabs(SampleValue(frame, index));
          // The step's time is the frame time plus the offset of its first sample, so a step of 48
          // samples starting at sample 96 at 48000 Hz lies 2 ms into the frame.
          levels.push_back({time + static_cast<double>(first) / frame->sample_rate, sum / step});
        }
        result.AudioEndSec = std::max(
            result.AudioEndSec, time + static_cast<double>(frame->nb_samples) / frame->sample_rate);
      }
      // The frame is unreferenced so the same AVFrame can be reused for the next frame received.
      AVUtilApi.av_frame_unref(frame);
    }
  };
  AVPacket* packet = AVCodecApi.av_packet_alloc();
  while (result.Opened && AVFormatApi.av_read_frame(input, packet) >= 0) {
    for (int slot = 0; slot < 2; ++slot)
      if (packet->stream_index == streams[slot] &&
          AVCodecApi.avcodec_send_packet(decoders[slot], packet) >= 0)
        receive(slot);
    AVCodecApi.av_packet_unref(packet);
  }
  for (int slot = 0; slot < 2; ++slot) {
    if (!decoders[slot]) continue;
    if (result.Opened) {
      // A null packet starts draining, so frames the decoder still holds are received before its
      // context is freed.
      AVCodecApi.avcodec_send_packet(decoders[slot], nullptr);
      receive(slot);
    }
    AVCodecApi.avcodec_free_context(&decoders[slot]);
  }
  AVCodecApi.av_packet_free(&packet);
  AVUtilApi.av_frame_free(&frame);
  AVFormatApi.avformat_close_input(&input);
  // Frames can arrive out of time order, and BeepOnset needs ascending times for its first match.
  std::sort(levels.begin(), levels.end(),
            [](const TLevel& a, const TLevel& b) { return a.TimeSec < b.TimeSec; });
  for (double flash : result.Flashes) result.Offsets.push_back(BeepOnset(levels, flash) - flash);
  return result;
}

// Takes its argument by value, so sorting does not change the caller's vector. An odd count gives
// the middle value; an even count gives the mean of the two middle values, so {1, 3, 2, 4} gives
// 2.5. An empty list gives NaN.
inline double Median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

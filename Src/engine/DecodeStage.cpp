#include "DecodeStage.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "FFMpegException.h"
#include "FFmpegFiles.h"
#include "LibraryLock.h"
#include "StageClock.h"
#include "Transcode.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LibraryErrors.h"
#include "platform/Format.h"

namespace {
// The chosen codec's private class takes the entries it knows; the others
// belong to some other codec and are left out.
TDictionaryPtr OptionsKnownTo(const AVCodec* codec, const AVDictionary* recorded) {
  TDictionaryPtr result;
  const AVClass* privateClass = codec->priv_class;
  if (!privateClass) return nullptr;
  const AVDictionaryEntry* entry = nullptr;
  while ((entry = AVUtilApi.av_dict_get(recorded, "", entry, AV_DICT_IGNORE_SUFFIX))) {
    const AVClass* fakeObject = privateClass;
    if (AVUtilApi.av_opt_find(&fakeObject, entry->key, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
      AVUtilApi.av_dict_set(InOut(result), entry->key, entry->value, 0);
  }
  return result;
}

// Bytes of the picture's data packed without padding, from its pixel format;
// 0 for a format without a memory layout of its own (hardware pictures).
int PictureBytes(const AVFrame* picture) {
  const int bytes = AVUtilApi.av_image_get_buffer_size(static_cast<AVPixelFormat>(picture->format),
                                                       picture->width, picture->height, 1);
  return std::max(bytes, 0);
}

// Filters need named channels; a decoder may know only their number.
void NameSoundChannels(AVFrame* frame) {
  if (frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) return;
  const int channels = frame->ch_layout.nb_channels;
  AVUtilApi.av_channel_layout_uninit(&frame->ch_layout);
  AVUtilApi.av_channel_layout_default(&frame->ch_layout, channels);
}

// The frame's own time in microseconds, or none.
int64_t FrameStampUs(const InputStream& input, const AVFrame* frame) {
  int64_t stamp = frame->best_effort_timestamp;
  if (!Present(stamp)) stamp = frame->pts;
  return Present(stamp) ? AVUtilApi.av_rescale_q(stamp, input.Stream->time_base, Microseconds)
                        : AV_NOPTS_VALUE;
}

// Where the count of decoded samples has brought the sound, microseconds.
int64_t SoundClockUs(const TSoundClock& clock) {
  return clock.AnchorUs +
         AVUtilApi.av_rescale_q(clock.Samples, AVRational{1, clock.Rate}, Microseconds);
}

// The count starts at the first stamp and again where the container's stamps
// jump: by more than the threshold from where the stamp before and its
// samples said the next would be. Stamps that drift slowly from the count
// (byte positions of variable-rate sound) are not followed, as players do
// not; with followDrift ("async" above 1) any stray from the count over the
// threshold is. A new rate counts on from where the old one ended.
void AnchorSoundClock(TSoundClock& clock, int64_t fallbackUs, int rate, int64_t stampUs,
                      double thresholdSec, bool followDrift) {
  const bool counting = Present(clock.AnchorUs);
  if (counting && clock.Rate != rate) {
    clock.AnchorUs = SoundClockUs(clock);
    clock.Samples = 0;
  }
  clock.Rate = rate;
  const int64_t expectedUs = followDrift ? SoundClockUs(clock) : clock.NextStampUs;
  const bool jumped =
      Present(stampUs) && Present(expectedUs) &&
      std::fabs(static_cast<double>(stampUs - expectedUs)) > thresholdSec * AV_TIME_BASE;
  if (counting && !jumped) return;
  clock.AnchorUs = Present(stampUs) ? stampUs : fallbackUs;
  clock.Samples = 0;
}

}  // namespace

TDecodeStage::TDecodeStage(TCustomFFmpeg& job, TTranscode& transcode) : TStage(job, transcode) {}

TDecodeStage::TDecodedStream& TDecodeStage::Of(const InputStream& input) {
  return RecordOf(streams_, input.Index, Transcode.Tables.InputStreamTable.size());
}

int TDecodeStage::SoundRate(const InputStream& input) const {
  return input.Index < static_cast<int>(streams_.size()) ? streams_[input.Index].Sound.Rate : 0;
}

void TDecodeStage::Open(InputStream& input) {
  AVCodecContext* dec = input.Decoder;
  if (AVCodecApi.avcodec_is_open(dec)) return;
  TFramePtr& frame = Of(input).Frame;
  if (!frame) frame.reset(AVUtilApi.av_frame_alloc());
  if (!frame) FailTranscode("av_mallocz fail");
  const AVCodec* codec = dec->codec ? dec->codec : AVCodecApi.avcodec_find_decoder(dec->codec_id);
  if (!codec)
    FailTranscode(Format("Unsupported codec (id=%d) for input stream #%d.%d",
                         {static_cast<int>(dec->codec_id), input.FileIndex, input.StreamIndex}));
  dec->pkt_timebase = input.Stream->time_base;
  dec->thread_count =
      Job.Runtime.ThreadCount != 0 ? Job.Runtime.ThreadCount : Transcode.Threads.Decoder;
  // Pictures carry no quantiser of their own any more; the decoder exports
  // the coding parameters for the output to follow.
  if (Video.SameQuality && dec->codec_type == AVMEDIA_TYPE_VIDEO)
    dec->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;
  TDictionaryPtr options;
  if (dec->priv_data)
    ApplyPrivateOptions(dec->priv_data, codec->priv_class,
                        Job.Generic.DecoderPrivateOptions[dec->codec_type].get(), nullptr);
  else
    options = OptionsKnownTo(codec, Job.Generic.DecoderPrivateOptions[dec->codec_type].get());
  int result;
  {
    std::lock_guard lock(LibraryLock());
    ClearLibraryErrorLine();
    // Leaves in options what the decoder did not take.
    result = AVCodecApi.avcodec_open2(dec, codec, InOut(options));
  }
  ThrowOnLibraryError(result, Format("Error while opening codec for input stream #%d.%d",
                                     {input.FileIndex, input.StreamIndex}));
}

// The input's clock follows the packets' decoding times; decoded frames
// carry their own, which replace it while they are handed on.
int TDecodeStage::Decode(InputStream& input, int inputIndex, const AVPacket* packet) {
  if (!Present(input.NextPts)) input.NextPts = input.Pts;
  if (packet && Present(packet->dts))
    input.Pts = input.NextPts =
        AVUtilApi.av_rescale_q(packet->dts, input.Stream->time_base, Microseconds);
  const AVMediaType kind = input.Decoder->codec_type;
  if (!input.DecodingNeeded) return HandOnUndecoded(input, inputIndex, packet);
  if (kind == AVMEDIA_TYPE_SUBTITLE) return DecodeSubtitles(input, inputIndex, packet);
  if (kind != AVMEDIA_TYPE_AUDIO && kind != AVMEDIA_TYPE_VIDEO) return -1;
  if (packet) Transcode.CopyToOutputs(input, inputIndex, packet);
  if (DecodeFrames(input, inputIndex, packet) < 0) return -1;
  if (!packet) {
    // Pictures a graph still holds leave before the encoders are drained.
    if (kind == AVMEDIA_TYPE_VIDEO && Transcode.Pictures.Filter(input, inputIndex, nullptr) < 0)
      return -1;
    Transcode.DrainEncoders(inputIndex);
  }
  return 0;
}

// A stream only copied: its packets go on as they are, the clock moved on
// by their length.
int TDecodeStage::HandOnUndecoded(InputStream& input, int inputIndex, const AVPacket* packet) {
  if (!packet) return 0;
  const AVMediaType kind = input.Decoder->codec_type;
  input.Pts = input.NextPts;
  if (packet->duration > 0)
    input.NextPts +=
        AVUtilApi.av_rescale_q(packet->duration, input.Stream->time_base, Microseconds);
  else if (kind == AVMEDIA_TYPE_AUDIO && input.Decoder->sample_rate > 0)
    input.NextPts += static_cast<int64_t>(input.Stream->codecpar->frame_size) * AV_TIME_BASE /
                     input.Decoder->sample_rate;
  else if (kind == AVMEDIA_TYPE_VIDEO)
    input.NextPts += VideoFrameDurationUs(input.Decoder, input.Stream);
  Transcode.FeedOutputs(input, inputIndex, packet, packet->size, nullptr, nullptr);
  return 0;
}

int TDecodeStage::DecodeSubtitles(InputStream& input, int inputIndex, const AVPacket* packet) {
  if (!packet) return 0;
  input.Pts = input.NextPts;
  Transcode.CopyToOutputs(input, inputIndex, packet);
  const TSubtitlePtr subtitle(new AVSubtitle{});
  int got = 0;
  AVPacket* data = const_cast<AVPacket*>(packet);
  if (AVCodecApi.avcodec_decode_subtitle2(input.Decoder, subtitle.get(), &got, data) < 0) return -1;
  if (got) Transcode.FeedOutputs(input, inputIndex, packet, 0, nullptr, subtitle.get());
  return 0;
}

// Long on purpose: one send/receive loop, as in the libraries' examples.
int TDecodeStage::DecodeFrames(InputStream& input, int inputIndex, const AVPacket* packet) {
  const int sent = AVCodecApi.avcodec_send_packet(input.Decoder, packet);
  if (sent < 0 && sent != AVERROR_EOF && sent != AVERROR(EAGAIN)) return -1;
  int frames = 0;
  for (;;) {
    AVFrame* frame = Of(input).Frame.get();
    const int received = AVCodecApi.avcodec_receive_frame(input.Decoder, frame);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return 0;
    if (received < 0) return -1;
    input.Pts = input.NextPts;
    if (packet && ++frames == 2 && VerbosityReaches(TEngineLogLevel::Info))
      Log(TEngineLogLevel::Error,
          Format("Multiple frames in a packet from stream %d", {packet->stream_index}));
    const int handed = HandOnFrame(input, inputIndex, packet, frame);
    AVUtilApi.av_frame_unref(frame);
    if (handed < 0) return -1;
  }
}

// Sound is stamped by its samples; a picture is turned upright and hooked,
// then goes to the outputs without a graph and through every graph.
int TDecodeStage::HandOnFrame(InputStream& input, int inputIndex, const AVPacket* packet,
                              AVFrame* frame) {
  if (input.Decoder->codec_type == AVMEDIA_TYPE_AUDIO) {
    StampSound(input, frame);
    Transcode.FeedOutputs(input, inputIndex, packet, frame->nb_samples, frame, nullptr);
    return 0;
  }
  TakeFrameTime(input, frame);
  input.NextPts = input.Pts + VideoFrameDurationUs(input.Decoder, input.Stream);
  Transcode.Pictures.Prepare(input, frame);
  Transcode.FeedOutputs(input, inputIndex, packet, PictureBytes(frame), frame, nullptr);
  return Transcode.Pictures.Filter(input, inputIndex, frame);
}

// The decoders are freed with their contexts; nothing of the transcode uses
// them after the trailers.
void TDecodeStage::Close() {
  for (auto& input : Transcode.Tables.InputStreamTable)
    if (input->DecodingNeeded)
      FileStreams.Inputs[input->FileIndex][input->StreamIndex].Decoder.reset();
}

// A decoded block or picture carries its own time: decoders hand frames
// back several packets after they arrived (frame threads, look-ahead,
// codec delay), so the newest packet's time would be too late.
void TDecodeStage::TakeFrameTime(InputStream& input, const AVFrame* frame) {
  int64_t timestamp = frame->best_effort_timestamp;
  if (!Present(timestamp)) timestamp = frame->pts;
  if (Present(timestamp))
    input.Pts = AVUtilApi.av_rescale_q(timestamp, input.Stream->time_base, Microseconds);
}

// Container stamps of sound jitter (rounded to milliseconds, shared by the
// frames of a packet), decoded samples do not: sound is timed by the count of
// samples since its first stamp. A stamp further from the count than the
// sync threshold is a real jump (a gap, a cut) and the count starts again
// there. That threshold is the drift the output corrects at all: the drift
// threshold, or, when drift is compensated ("async" above 1), the tolerance
// of a few samples, so that a drifting clock reaches aresample's stretching.
void TDecodeStage::StampSound(InputStream& input, AVFrame* frame) {
  NameSoundChannels(frame);
  if (frame->sample_rate <= 0) frame->sample_rate = input.Decoder->sample_rate;
  const int rate = frame->sample_rate;
  const int64_t stampUs = FrameStampUs(input, frame);
  if (rate <= 0) {
    if (Present(stampUs)) input.Pts = stampUs;
    input.NextPts = input.Pts;
    return;
  }
  const double thresholdSec =
      Audio.AudioSyncMethod > 1 ? SoundSyncToleranceSamples / rate : Audio.AudioDriftThreshold;
  TSoundClock& clock = Of(input).Sound;
  AnchorSoundClock(clock, input.Pts, rate, stampUs, thresholdSec, Audio.AudioSyncMethod > 1);
  const int64_t lengthUs =
      AVUtilApi.av_rescale_q(frame->nb_samples, AVRational{1, rate}, Microseconds);
  const int64_t stampedAtUs = Present(stampUs)             ? stampUs
                              : Present(clock.NextStampUs) ? clock.NextStampUs
                                                           : SoundClockUs(clock);
  clock.NextStampUs = stampedAtUs + lengthUs;
  input.Pts = SoundClockUs(clock);
  // In samples from the output's zero, which is the seek time.
  frame->pts = AVUtilApi.av_rescale_q(clock.AnchorUs - Timing.SeekTimeUs, Microseconds,
                                      AVRational{1, rate}) +
               clock.Samples;
  clock.Samples += frame->nb_samples;
  input.NextPts = SoundClockUs(clock);
}

// A packet (or the drain at the end) the decoder or a filter chain refused:
// the job goes on with the next one.
void TDecodeStage::ReportFailure(const InputStream& input) {
  LogLibraryFailure(
      Format("Error while decoding stream #%d.%d", {input.FileIndex, input.StreamIndex}),
      TEngineLogLevel::Info);
}

// The main loop of a transcode: choosing the input, reading, timestamp
// correction, decoding, feeding the outputs, stream copy, the drain at the
// end, the trailers, closing the codecs and releasing the tables.
#include <algorithm>
#include <climits>
#include <cmath>

#include "FFMpegException.h"
#include "FFmpeg.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFilterHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LibraryErrors.h"
#include "binding/MyUtilHlpr.h"
#include "binding/SwScaleHlpr.h"
#include "platform/Format.h"

namespace {
constexpr AVRational Microseconds{1, AV_TIME_BASE};
constexpr double NoTime = 1e100;
constexpr int64_t RateEmulationSlackUs = 50000;

bool Present(int64_t timestamp) {
  return timestamp != AV_NOPTS_VALUE;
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
int64_t SoundClockUs(const InputStream& input) {
  return input.SoundAnchorUs +
         AVUtilApi.av_rescale_q(input.SoundSamples, AVRational{1, input.SoundRate}, Microseconds);
}

// The count starts at the first stamp and again where the container's stamps
// jump: by more than the threshold from where the stamp before and its
// samples said the next would be. Stamps that drift slowly from the count
// (byte positions of variable-rate sound) are not followed, as players do
// not; with followDrift ("async" above 1) any stray from the count over the
// threshold is. A new rate counts on from where the old one ended.
void AnchorSoundClock(InputStream& input, int rate, int64_t stampUs, double thresholdSec,
                      bool followDrift) {
  const bool counting = Present(input.SoundAnchorUs);
  if (counting && input.SoundRate != rate) {
    input.SoundAnchorUs = SoundClockUs(input);
    input.SoundSamples = 0;
  }
  input.SoundRate = rate;
  const int64_t expectedUs = followDrift ? SoundClockUs(input) : input.SoundNextStampUs;
  const bool jumped =
      Present(stampUs) && Present(expectedUs) &&
      std::fabs(static_cast<double>(stampUs - expectedUs)) > thresholdSec * AV_TIME_BASE;
  if (counting && !jumped) return;
  input.SoundAnchorUs = Present(stampUs) ? stampUs : input.Pts;
  input.SoundSamples = 0;
}

// Duration of one video frame in microseconds, from what the decoder and
// the stream say about the rate.
int64_t VideoFrameDurationUs(const AVCodecContext* decoder, const AVStream* stream) {
  AVRational rate = decoder->framerate;
  if (rate.num <= 0 || rate.den <= 0) rate = stream->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) return 0;
  return static_cast<int64_t>(rate.den) * AV_TIME_BASE / rate.num;
}
}  // namespace

int TCustomFFmpeg::ChooseInputFile(double& smallestOutputTime) {
  const TTranscodeTables& tables = *Tables;
  double smallestInputTime = NoTime;
  smallestOutputTime = NoTime;
  int chosen = -1;
  for (const auto& output : tables.OutputStreamTable) {
    const InputStream& source = *tables.InputStreamTable[output->SourceIndex];
    const AVCodecContext* enc = output->Encoder;
    const double outputTime = enc->codec_type == AVMEDIA_TYPE_VIDEO && output->EncodingNeeded
                                  ? output->SyncOpts * av_q2d(enc->time_base)
                                  : output->MuxPosition * av_q2d(output->Stream->time_base);
    const double inputTime = static_cast<double>(source.Pts);
    if (!tables.FileTable[source.FileIndex].EofReached) {
      if (inputTime < smallestInputTime) {
        smallestInputTime = inputTime;
        if (Timing.InputSync) chosen = source.FileIndex;
      }
      if (outputTime < smallestOutputTime) {
        smallestOutputTime = outputTime;
        if (!Timing.InputSync) chosen = source.FileIndex;
      }
    }
    const AVMediaType kind = enc->codec_type;
    if (kind >= 0 && kind < static_cast<int>(Timing.MaxFrames.size()) &&
        Timing.MaxFrames[kind] <= output->FrameNumber)
      return -1;
  }
  return chosen;
}

// One picture's length after the other from the first packet's decoding
// time: the decoder then times each picture it gives by the packets.
void TCustomFFmpeg::RestampInDecodeOrder(InputStream& input, AVPacket* packet) const {
  const AVRational timeBase = input.Stream->time_base;
  if (!Present(input.ClockNextDts))
    input.ClockNextDts = Present(packet->dts) ? packet->dts : packet->pts;
  if (!Present(input.ClockNextDts)) return;  // nothing to start the clock from yet
  packet->dts = input.ClockNextDts;
  packet->pts = AV_NOPTS_VALUE;
  const int64_t step = AVUtilApi.av_rescale_q(VideoFrameDurationUs(input.Decoder, input.Stream),
                                              Microseconds, timeBase);
  input.ClockNextDts += std::max<int64_t>(step, 1);
}

bool TCustomFFmpeg::AdjustPacketTimestamps(InputStream& input, AVPacket* packet) {
  const AVRational timeBase = input.Stream->time_base;
  int64_t& offset = Files.InputTsOffsets[input.FileIndex];
  const int64_t streamOffset = AVUtilApi.av_rescale_q(offset, Microseconds, timeBase);
  if (Present(packet->dts)) packet->dts += streamOffset;
  if (Present(packet->pts)) packet->pts += streamOffset;
  const double scale = input.StreamIndex < MaxStreams && input.FileIndex < MaxFiles
                           ? Timing.InputTsScales[input.FileIndex][input.StreamIndex]
                           : 0;
  if (scale != 0) {
    if (Present(packet->dts))
      packet->dts = static_cast<int64_t>(std::nearbyint(static_cast<double>(packet->dts) * scale));
    if (Present(packet->pts))
      packet->pts = static_cast<int64_t>(std::nearbyint(static_cast<double>(packet->pts) * scale));
  }
  if (!Present(packet->dts)) return true;
  int64_t dtsUs = AVUtilApi.av_rescale_q(packet->dts, timeBase, Microseconds);
  if (Present(input.NextDts)) {
    const int64_t delta = dtsUs - input.NextDts;
    const bool jumped = std::fabs(static_cast<double>(delta)) > Timing.DtsDeltaThreshold * 1e6 ||
                        dtsUs + 1 < input.LastDts;
    if (jumped && !Timing.CopyTimestamps) {
      offset -= delta;
      if (VerbosityReaches(TEngineLogLevel::All))
        Log(TEngineLogLevel::Info,
            Format("timestamp discontinuity %d, new offset= %d", {delta, offset}));
      const int64_t streamDelta = AVUtilApi.av_rescale_q(delta, Microseconds, timeBase);
      packet->dts -= streamDelta;
      if (Present(packet->pts)) packet->pts -= streamDelta;
      dtsUs -= delta;
    }
  }
  input.LastDts = dtsUs;
  input.NextDts =
      dtsUs +
      (packet->duration > 0 ? AVUtilApi.av_rescale_q(packet->duration, timeBase, Microseconds) : 0);
  return true;
}

// Long on purpose: one read, correct and dispatch loop, as in the libraries' examples.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
void TCustomFFmpeg::MainLoop() {
  TTranscodeTables& tables = *Tables;
  TTranscodeBuffers& buffers = tables.Buffers;
  buffers.ReadPacket.reset(AVCodecApi.av_packet_alloc());
  buffers.OutPacket.reset(AVCodecApi.av_packet_alloc());
  buffers.FilteredPacket.reset(AVCodecApi.av_packet_alloc());
  if (!buffers.ReadPacket || !buffers.OutPacket || !buffers.FilteredPacket)
    FailTranscode("av_mallocz fail");
  AVPacket* packet = buffers.ReadPacket.get();
  int64_t lastReport = TimerStart;
  while (!StopFlag) {
    TThread::PausePoint();
    if (StopFlag) break;
    double smallestOutputTime = 0;
    const int file = ChooseInputFile(smallestOutputTime);
    if (file < 0) break;
    if (static_cast<double>(Timing.RecordingTimeUs) / 1000000 <= smallestOutputTime) break;
    if (Timing.FileSizeLimit != 0 && Files.OutputFiles[0]->pb &&
        AVFormatApi.avio_seek(Files.OutputFiles[0]->pb, 0, SEEK_CUR) > Timing.FileSizeLimit)
      break;
    if (AVFormatApi.av_read_frame(Files.InputFiles[file].get(), packet) < 0) {
      tables.FileTable[file].EofReached = true;
      if (Timing.Shortest) break;
      continue;
    }
    if (Diagnostics.PacketDump)
      AVFormatApi.av_pkt_dump_log2(nullptr, AV_LOG_DEBUG, packet, Diagnostics.HexDump,
                                   Files.InputFiles[file]->streams[packet->stream_index]);
    const InputFile& inputFile = tables.FileTable[file];
    if (packet->stream_index < inputFile.StreamCount) {
      const int index = inputFile.FirstStream + packet->stream_index;
      InputStream& input = *tables.InputStreamTable[index];
      if (!input.Discard) {
        if (input.DecodeOrderClock) RestampInDecodeOrder(input, packet);
        AdjustPacketTimestamps(input, packet);
        if (OutputPacket(input, index, packet) < 0) {
          AVCodecApi.av_packet_unref(packet);
          ReportDecodingFailure(input);
          continue;
        }
      }
    }
    AVCodecApi.av_packet_unref(packet);
    const int64_t now = AVUtilApi.av_gettime();
    if (now - lastReport > ReportInterval) {
      lastReport = now;
      PrintReport(false);
    }
  }
  for (size_t index = 0; index < tables.InputStreamTable.size(); ++index) {
    InputStream& input = *tables.InputStreamTable[index];
    TThread::PausePoint();
    if (input.DecodingNeeded && OutputPacket(input, static_cast<int>(index), nullptr) < 0)
      ReportDecodingFailure(input);
  }
  TThread::PausePoint();
  WriteTrailers();
  PrintReport(true);
  CloseTranscodeCodecs();
  if (!StopFlag) {
    RefuseEmptyOutputs();
    NoteShortSource();
  }
  Finished = !StopFlag;
  FreeTranscodeTables();
}

// A decoded block or picture carries its own time: decoders hand frames
// back several packets after they arrived (frame threads, look-ahead,
// codec delay), so the newest packet's time would be too late.
void TCustomFFmpeg::TakeFrameTime(InputStream& input, const AVFrame* frame) {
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
void TCustomFFmpeg::StampSound(InputStream& input, AVFrame* frame) const {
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
  AnchorSoundClock(input, rate, stampUs, thresholdSec, Audio.AudioSyncMethod > 1);
  const int64_t lengthUs =
      AVUtilApi.av_rescale_q(frame->nb_samples, AVRational{1, rate}, Microseconds);
  const int64_t stampedAtUs = Present(stampUs)                  ? stampUs
                              : Present(input.SoundNextStampUs) ? input.SoundNextStampUs
                                                                : SoundClockUs(input);
  input.SoundNextStampUs = stampedAtUs + lengthUs;
  input.Pts = SoundClockUs(input);
  // In samples from the output's zero, which is the seek time.
  frame->pts = AVUtilApi.av_rescale_q(input.SoundAnchorUs - Timing.SeekTimeUs, Microseconds,
                                      AVRational{1, rate}) +
               input.SoundSamples;
  input.SoundSamples += frame->nb_samples;
  input.NextPts = SoundClockUs(input);
}

int TCustomFFmpeg::DecodeSubtitle(InputStream& input, const AVPacket* packet, AVSubtitle& subtitle,
                                  bool& gotSubtitle) {
  int got = 0;
  AVPacket* copy = const_cast<AVPacket*>(packet);
  const int result = AVCodecApi.avcodec_decode_subtitle2(input.Decoder, &subtitle, &got, copy);
  gotSubtitle = got != 0;
  return result < 0 ? -1 : 0;
}

// Holds the stream back to the pace it plays at: the data's own time against
// the time since the set-up.
void TCustomFFmpeg::EmulateRate(InputStream& input) {
  const int64_t target = input.Pts;
  const int64_t now = AVUtilApi.av_gettime() - input.Start;
  if (target - now > RateEmulationSlackUs) Sleep(static_cast<unsigned>((target - now) / 1000));
  ++input.EmulatedFrames;
}

// One decoded block (or, for stream copy, one packet) of an input stream,
// handed to every output stream it feeds.
// With only, the picture that output's filter chain gave; without, the
// outputs that have no chain of their own.
// Long on purpose: the copy, audio and video branches stay side by side.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
void TCustomFFmpeg::FeedOutputs(InputStream& input, int inputIndex, const AVPacket* packet,
                                uint8_t* /*data*/, int dataSize, AVFrame* frame,
                                AVSubtitle* subtitle, OutputStream* only) {
  const AVMediaType kind = input.Decoder->codec_type;
  if (input.RateEmulation) EmulateRate(input);
  if (Timing.SeekTimeUs != 0 && Timing.SeekTimeUs > input.Pts) return;
  if (input.DecodingNeeded && !WithinRecordingTime(input, kind, dataSize)) return;
  // Decoded sound is counted in samples; the rest of a cut frame stays out.
  if (input.DecodingNeeded && kind == AVMEDIA_TYPE_AUDIO && frame) frame->nb_samples = dataSize;
  for (auto& entry : Tables->OutputStreamTable) {
    OutputStream& output = *entry;
    if (output.SourceIndex != inputIndex) continue;
    if (only ? &output != only : output.PictureGraph.Built()) continue;
    if (!output.EncodingNeeded) {
      // A decoded stream hands its packets to copied outputs before decoding.
      if (packet && !input.DecodingNeeded) CopyPacket(output, input, packet, dataSize);
      continue;
    }
    switch (output.Encoder->codec_type) {
      case AVMEDIA_TYPE_AUDIO:
        if (frame) DoAudioOut(output, input, frame);
        break;
      case AVMEDIA_TYPE_VIDEO:
        if (frame) {
          int frameSize = 0;
          DoVideoOut(output, input, frame, frameSize);
          if (Stats.VstatsFileName && frameSize > 0) DoVideoStats(output, frameSize);
        }
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        if (subtitle)
          DoSubtitleOut(output, input, *subtitle, packet ? packet->pts : AV_NOPTS_VALUE);
        break;
      default:
        throw FFMpegException("invalid codec_type");
    }
  }
}

// Decoders hand out what they held back after the main loop has reached
// the recording time: nothing of it lies beyond that time in the output.
// Decoded sound that reaches over it keeps only its samples before it
// (dataSize counts samples then).
bool TCustomFFmpeg::WithinRecordingTime(const InputStream& input, AVMediaType kind,
                                        int& dataSize) const {
  if (Timing.RecordingTimeUs == INT64_MAX) return true;
  const int64_t left = Timing.RecordingTimeUs - (input.Pts - Timing.SeekTimeUs);
  if (left <= 0) return false;
  if (kind != AVMEDIA_TYPE_AUDIO || input.SoundRate <= 0) return true;
  const int64_t samples =
      AVUtilApi.av_rescale_q(left, Microseconds, AVRational{1, input.SoundRate});
  if (samples < dataSize) dataSize = static_cast<int>(samples);
  return dataSize > 0;
}

void TCustomFFmpeg::CopyToOutputs(InputStream& input, int inputIndex, const AVPacket* packet) {
  if (Timing.SeekTimeUs != 0 && Timing.SeekTimeUs > input.Pts) return;
  for (auto& output : Tables->OutputStreamTable)
    if (output->SourceIndex == inputIndex && !output->EncodingNeeded)
      CopyPacket(*output, input, packet, packet->size);
}

// Long on purpose: one send/receive loop, as in the libraries' examples.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
int TCustomFFmpeg::OutputPacket(InputStream& input, int inputIndex, const AVPacket* packet) {
  if (!Present(input.NextPts)) input.NextPts = input.Pts;
  if (packet && Present(packet->dts))
    input.Pts = input.NextPts =
        AVUtilApi.av_rescale_q(packet->dts, input.Stream->time_base, Microseconds);
  const AVMediaType kind = input.Decoder->codec_type;
  if (!input.DecodingNeeded) {
    if (!packet) return 0;
    input.Pts = input.NextPts;
    if (packet->duration > 0)
      input.NextPts +=
          AVUtilApi.av_rescale_q(packet->duration, input.Stream->time_base, Microseconds);
    else if (kind == AVMEDIA_TYPE_AUDIO && input.Decoder->sample_rate > 0)
      input.NextPts += static_cast<int64_t>(input.Stream->codecpar->frame_size) * AV_TIME_BASE /
                       input.Decoder->sample_rate;
    else if (kind == AVMEDIA_TYPE_VIDEO)
      input.NextPts += VideoFrameDurationUs(input.Decoder, input.Stream);
    FeedOutputs(input, inputIndex, packet, packet->data, packet->size, nullptr, nullptr);
    return 0;
  }
  if (kind == AVMEDIA_TYPE_SUBTITLE) {
    if (!packet) return 0;
    input.Pts = input.NextPts;
    CopyToOutputs(input, inputIndex, packet);
    const TSubtitlePtr subtitle(new AVSubtitle{});
    bool gotSubtitle = false;
    if (DecodeSubtitle(input, packet, *subtitle, gotSubtitle) < 0) return -1;
    if (gotSubtitle) FeedOutputs(input, inputIndex, packet, nullptr, 0, nullptr, subtitle.get());
    return 0;
  }
  if (kind != AVMEDIA_TYPE_AUDIO && kind != AVMEDIA_TYPE_VIDEO) return -1;
  if (packet) CopyToOutputs(input, inputIndex, packet);
  const int sent = AVCodecApi.avcodec_send_packet(input.Decoder, packet);
  if (sent < 0 && sent != AVERROR_EOF && sent != AVERROR(EAGAIN)) return -1;
  int frames = 0;
  for (;;) {
    AVFrame* frame = input.DecodedFrame.get();
    const int received = AVCodecApi.avcodec_receive_frame(input.Decoder, frame);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
    if (received < 0) return -1;
    input.Pts = input.NextPts;
    if (packet && ++frames == 2 && VerbosityReaches(TEngineLogLevel::Info))
      Log(TEngineLogLevel::Error,
          Format("Multiple frames in a packet from stream %d", {packet->stream_index}));
    if (kind == AVMEDIA_TYPE_AUDIO) {
      StampSound(input, frame);
      FeedOutputs(input, inputIndex, packet, nullptr, frame->nb_samples, frame, nullptr);
    } else {
      TakeFrameTime(input, frame);
      input.Quality = SourcePictureQuality(frame);
      input.NextPts = input.Pts + VideoFrameDurationUs(input.Decoder, input.Stream);
      TurnUpright(input, frame);
      PreProcessVideoFrame(input, frame);
      FeedOutputs(input, inputIndex, packet, nullptr, PictureBytes(frame), frame, nullptr);
      if (FilterPicture(input, inputIndex, frame) < 0) return -1;
    }
    AVUtilApi.av_frame_unref(frame);
  }
  if (!packet) {
    // Pictures a filter still holds leave before the encoders are drained.
    if (kind == AVMEDIA_TYPE_VIDEO && FilterPicture(input, inputIndex, nullptr) < 0) return -1;
    DrainEncoders(inputIndex);
  }
  return 0;
}

void TCustomFFmpeg::CopyPacket(OutputStream& output, InputStream& input, const AVPacket* packet,
                               int dataSize) {
  if (output.FrameNumber == 0 && !(packet->flags & AV_PKT_FLAG_KEY)) return;
  const AVMediaType kind = input.Stream->codecpar->codec_type;
  if (kind == AVMEDIA_TYPE_AUDIO) Stats.AudioSize += dataSize;
  if (kind == AVMEDIA_TYPE_VIDEO) {
    Stats.VideoSize += dataSize;
    ++output.SyncOpts;
  }
  AVPacket* copy = Tables->Buffers.OutPacket.get();
  if (AVCodecApi.av_packet_ref(copy, packet) < 0) throw FFMpegException("av_malloc fail");
  const AVRational from = input.Stream->time_base;
  const AVRational to = output.Stream->time_base;
  // Encoded streams start their clock at the seek time; copied packets go
  // on the same clock.
  const int64_t start = AVUtilApi.av_rescale_q(Timing.SeekTimeUs, Microseconds, to);
  copy->stream_index = output.StreamIndex;
  copy->pts =
      Present(packet->pts) ? AVUtilApi.av_rescale_q(packet->pts, from, to) - start : AV_NOPTS_VALUE;
  copy->dts = (Present(packet->dts) ? AVUtilApi.av_rescale_q(packet->dts, from, to)
                                    : AVUtilApi.av_rescale_q(input.Pts, Microseconds, to)) -
              start;
  copy->duration = AVUtilApi.av_rescale_q(packet->duration, from, to);
  WriteFrame(output, copy);
  ++output.FrameNumber;
}

void TCustomFFmpeg::DrainEncoders(int inputIndex) {
  for (auto& entry : Tables->OutputStreamTable) {
    OutputStream& output = *entry;
    if (output.SourceIndex != inputIndex || !output.EncodingNeeded) continue;
    if (output.Encoder->codec_type == AVMEDIA_TYPE_AUDIO) DrainAudioEncoder(output);
    if (output.Encoder->codec_type == AVMEDIA_TYPE_VIDEO) DrainVideoEncoder(output);
  }
}

void TCustomFFmpeg::DrainVideoEncoder(OutputStream& output) {
  ThrowOnLibraryError(SendAndWritePackets(output, nullptr, &Stats.VideoSize),
                      "Video encoding failed");
}

// A packet (or the drain at the end) the decoder or a filter chain refused:
// the job goes on with the next one.
void TCustomFFmpeg::ReportDecodingFailure(const InputStream& input) {
  LogLibraryFailure(
      Format("Error while decoding stream #%d.%d", {input.FileIndex, input.StreamIndex}),
      TEngineLogLevel::Info);
}

void TCustomFFmpeg::WriteTrailers() {
  for (int file = 0; file < Files.OutputFileCount; ++file) {
    AVFormatContext* output = Files.OutputFiles[file].get();
    ClearLibraryErrorLine();
    int result = AVFormatApi.av_write_trailer(output);
    if (result >= 0 && output->pb) {
      AVFormatApi.avio_flush(output->pb);
      result = output->pb->error;
    }
    if (result < 0) throw FFMpegException(WriteErrorText(result));
  }
}

// A file with a header and no picture or sound (a size limit below the
// header, no frames asked for, a start past the end) is no output.
void TCustomFFmpeg::RefuseEmptyOutputs() const {
  for (int file = 0; file < Files.OutputFileCount; ++file) {
    const bool written = std::any_of(
        Tables->OutputStreamTable.begin(), Tables->OutputStreamTable.end(),
        [file](const auto& output) { return output->FileIndex == file && output->PacketsWritten; });
    if (!written) throw FFMpegException("Output file is empty, nothing was encoded");
  }
}

// A source that ends well before the length its header declares (a cut-off
// download, a damaged file) still gives an output, but its user is told.
// Limits of the user's own (a start, a length, frame counts, a size, the
// shortest stream) end a job early on purpose.
void TCustomFFmpeg::NoteShortSource() {
  constexpr int64_t ToleranceUs = 1000000;
  const bool limited = Timing.RecordingTimeUs != INT64_MAX || Timing.SeekTimeUs != 0 ||
                       Timing.FileSizeLimit != 0 || Timing.Shortest ||
                       std::any_of(Timing.MaxFrames.begin(), Timing.MaxFrames.end(),
                                   [](int frames) { return frames != INT_MAX; });
  if (limited || Files.InputFileCount != 1) return;
  const int64_t declaredUs = Files.InputFiles[0]->duration;
  if (declaredUs <= 0 || declaredUs == AV_NOPTS_VALUE) return;
  int64_t reachedUs = 0;
  for (const auto& input : Tables->InputStreamTable)
    if (!input->Discard)
      reachedUs = std::max({reachedUs, input->Pts, Present(input->NextPts) ? input->NextPts : 0});
  if (declaredUs - reachedUs <= ToleranceUs) return;
  CompletionWarning = Format(
      "The source ends after %f s of the %f s it declares; it may be "
      "damaged or cut short",
      {static_cast<double>(reachedUs) / 1e6, static_cast<double>(declaredUs) / 1e6});
  Log(TEngineLogLevel::Error, CompletionWarning);
}

// The codecs are closed by freeing their contexts: the job's stream state
// owns them, and nothing of the transcode uses them after the trailers.
void TCustomFFmpeg::CloseTranscodeCodecs() {
  for (auto& output : Tables->OutputStreamTable)
    if (output->EncodingNeeded)
      FileStreams.Outputs[output->FileIndex].Streams[output->StreamIndex].Encoder.reset();
  for (auto& input : Tables->InputStreamTable)
    if (input->DecodingNeeded)
      FileStreams.Inputs[input->FileIndex][input->StreamIndex].Decoder.reset();
}

void TCustomFFmpeg::FreeTranscodeTables() {
  if (!Tables) return;
  TTranscodeTables& tables = *Tables;
  tables.FileTable.clear();
  tables.InputStreamTable.clear();   // decode targets, upright chains
  tables.OutputStreamTable.clear();  // pass logs, pictures, chains, scalers, resamplers, filters
  TTranscodeBuffers& buffers = tables.Buffers;
  buffers.ReadPacket.reset();
  buffers.OutPacket.reset();
  buffers.FilteredPacket.reset();
  tables.Deinterlacer.Reset();
  Tables.reset();
}

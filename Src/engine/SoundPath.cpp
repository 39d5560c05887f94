#include "SoundPath.h"

TSoundPath::TSoundPath(TCustomFFmpeg& job, TTranscode& transcode) : TStage(job, transcode) {}
#include <algorithm>
#include <cmath>
#include "FFMpegException.h"
#include "StageClock.h"
#include "Transcode.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LibraryErrors.h"
#include "platform/Format.h"

namespace {
bool TakesSmallLastFrame(const AVCodecContext* encoder) {
  return (encoder->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
}
}  // namespace

// Sound with a picture beside it in the same file keeps its place against
// the picture; sound alone starts where it starts.
bool TSoundPath::SharesFileWithVideo(const OutputStream& output) const {
  for (const auto& other : Transcode.Tables.OutputStreamTable)
    if (other->FileIndex == output.FileIndex && other->Encoder->codec_type == AVMEDIA_TYPE_VIDEO)
      return true;
  return false;
}

// Some muxers (AVI) keep no time for audio and would play a late start from
// zero, so an output beside a picture is filled from its start; a graph
// made again mid-stream goes on where the one before ended.
TSoundSync TSoundPath::SoundSyncOf(const OutputStream& output) {
  TSoundSync sync;
  sync.Method = Audio.AudioSyncMethod;
  sync.DriftThresholdSec = Audio.AudioDriftThreshold;
  sync.FromStart = Audio.AudioSyncMethod != 0 || SharesFileWithVideo(output);
  sync.StartPts = Of(output).NextPts == AV_NOPTS_VALUE ? 0 : Of(output).NextPts;
  return sync;
}

void TSoundPath::SetLoudnessStep(const OutputStream& output, TLoudnessStep step) {
  Of(output).Loudness = std::move(step);
}

void TSoundPath::BuildSoundGraph(OutputStream& output, const AVFrame* frame) {
  const AVCodecContext* enc = output.Encoder;
  TSoundOutput& sound = Of(output);
  if (!sound.Frame) sound.Frame.reset(AVUtilApi.av_frame_alloc());
  if (!sound.Frame) throw FFMpegException("av_mallocz fail");
  if (sound.Graph) EndSoundGraph(output, false);
  Of(output).Graph = std::make_unique<TSoundGraph>();
  ClearLibraryErrorLine();
  const int code = Of(output).Graph->Build(frame, enc, SoundSyncOf(output), Audio.AudioVolume,
                                           Of(output).Loudness);
  if (code < 0) Of(output).Graph.reset();
  ThrowOnLibraryError(code, Format("Can not resample %d channels @ %d Hz to %d channels @ %d Hz",
                                   {frame->ch_layout.nb_channels, frame->sample_rate,
                                    enc->ch_layout.nb_channels, enc->sample_rate}));
}

// What the graph refused, named by what it does for this output.
std::string TSoundPath::SoundGraphFailure(const OutputStream& output, int code) {
  const TSoundGraph& graph = *Of(output).Graph;
  if (graph.Resamples()) return WithLibraryReason("Audio resampling failed", code);
  if (graph.ConvertsFormat()) return "av_audio_convert() failed";
  return WithLibraryReason("Audio filtering failed", code);
}

// Follows what aresample is about to do with the frame and tells it, as the
// engine's sync log always has: the frame's distance from where the output
// expects it, in output samples (positive when the output is behind), filled
// or trimmed at once, or stretched by at most "async" samples a second.
void TSoundPath::NoteSoundSync(const OutputStream& output, const AVFrame* frame) {
  TSoundGraph& graph = *Of(output).Graph;
  const int rate = output.Encoder->sample_rate;
  if (!graph.MatchesStamps() || frame->pts == AV_NOPTS_VALUE) return;
  const double target = static_cast<double>(frame->pts) * graph.RateRatio();
  const double delta = target - graph.ExpectedPts();
  if (std::fabs(delta) <= SoundSyncToleranceSamples) return;
  if (graph.FirstFrame() || std::fabs(delta) > rate * Audio.AudioDriftThreshold) {
    graph.NoteJumpTo(target);
    if (!VerbosityReaches(TEngineLogLevel::All)) return;
    const int samples = static_cast<int>(std::trunc(std::fabs(delta)));
    Log(TEngineLogLevel::Info, delta < 0 ? Format("discarding %d audio samples", {samples})
                                         : Format("adding %d audio samples of silence", {samples}));
  } else if (Audio.AudioSyncMethod > 1) {
    const int compensation = std::clamp(static_cast<int>(std::trunc(delta)), -Audio.AudioSyncMethod,
                                        Audio.AudioSyncMethod);
    graph.NoteStretch(compensation * frame->nb_samples * graph.RateRatio() / rate);
    if (!VerbosityReaches(TEngineLogLevel::All)) return;
    Log(TEngineLogLevel::Info, Format("compensating audio timestamp drift:%f compensation:%d in:%d",
                                      {delta, compensation, rate}));
  }
}

void TSoundPath::Write(OutputStream& output, const InputStream& input, AVFrame* frame) {
  const AVCodecContext* enc = output.Encoder;
  if (frame->ch_layout.nb_channels <= 0 || frame->sample_rate <= 0 ||
      enc->ch_layout.nb_channels <= 0) {
    // No layout or rate to convert from: the frame is left out.
    LogLibraryFailure(Format(
        "Cannot convert the audio of input stream #%d.%d: %d channels @ %d Hz to %d channels",
        {input.FileIndex, input.StreamIndex, frame->ch_layout.nb_channels, frame->sample_rate,
         enc->ch_layout.nb_channels}));
    return;
  }
  // A decoder that changes its rate, format or layout mid-stream gets a
  // graph made for what it delivers now.
  if (!Of(output).Graph || !Of(output).Graph->TakesFramesLike(frame))
    BuildSoundGraph(output, frame);
  NoteSoundSync(output, frame);
  SendToSoundGraph(output, frame, false);
}

// A frame (none: the graph's end) into the graph, and what it gives out to
// the encoder; a refusal is logged.
void TSoundPath::SendToSoundGraph(OutputStream& output, AVFrame* frame, bool streamEnds) {
  ClearLibraryErrorLine();
  const int sent = Of(output).Graph->Send(frame);
  if (sent < 0) {
    LogLibraryFailure(SoundGraphFailure(output, sent));
    return;
  }
  EncodeSoundGraphOutput(output, streamEnds);
}

// Everything the graph has ready. A short frame is the graph's last: only
// the stream's last may stay short, and only for encoders that take it.
void TSoundPath::EncodeSoundGraphOutput(OutputStream& output, bool streamEnds) {
  AVFrame* frame = Of(output).Frame.get();
  for (;;) {
    const int received = Of(output).Graph->Receive(frame);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
    if (received < 0) {
      LogLibraryFailure(SoundGraphFailure(output, received));
      return;
    }
    const bool shortFrame =
        EncoderTakesFixedFrames(output.Encoder) && frame->nb_samples < output.Encoder->frame_size;
    if (shortFrame && !(streamEnds && TakesSmallLastFrame(output.Encoder)))
      PadSoundFrame(output, frame);
    EncodeSoundFrame(output, frame);
    AVUtilApi.av_frame_unref(frame);
  }
}

// An encoder that takes whole frames only gets the rest padded with silence
// rather than losing it.
void TSoundPath::PadSoundFrame(const OutputStream& output, AVFrame* frame) const {
  const AVCodecContext* enc = output.Encoder;
  const TFramePtr whole(AVUtilApi.av_frame_alloc());
  if (!whole) throw FFMpegException("av_malloc failed");
  whole->format = frame->format;
  whole->sample_rate = frame->sample_rate;
  whole->nb_samples = enc->frame_size;
  if (AVUtilApi.av_channel_layout_copy(&whole->ch_layout, &frame->ch_layout) < 0 ||
      AVUtilApi.av_frame_get_buffer(whole.get(), 0) < 0)
    throw FFMpegException("av_malloc failed");
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const int channels = frame->ch_layout.nb_channels;
  if (AVUtilApi.av_samples_copy(whole->extended_data, frame->extended_data, 0, 0, frame->nb_samples,
                                channels, format) < 0 ||
      AVUtilApi.av_samples_set_silence(whole->extended_data, frame->nb_samples,
                                       enc->frame_size - frame->nb_samples, channels, format) < 0)
    throw FFMpegException("av_malloc failed");
  whole->pts = frame->pts;
  AVUtilApi.av_frame_unref(frame);
  AVUtilApi.av_frame_move_ref(frame, whole.get());
}

void TSoundPath::EncodeSoundFrame(OutputStream& output, AVFrame* frame) {
  AVCodecContext* enc = output.Encoder;
  const AVRational samples{1, enc->sample_rate};
  int64_t start = frame->pts == AV_NOPTS_VALUE ? Of(output).NextPts : frame->pts;
  if (start == AV_NOPTS_VALUE) start = 0;
  // Encoders and muxers need rising timestamps, whatever the input clock did.
  if (Of(output).NextPts != AV_NOPTS_VALUE) start = std::max(start, Of(output).NextPts);
  Of(output).NextPts = start + frame->nb_samples;
  output.SyncOpts = Of(output).NextPts;
  frame->pts = AVUtilApi.av_rescale_q(start, samples, enc->time_base);
  ThrowOnLibraryError(Transcode.Encode.Send(output, frame, &Stats.AudioSize),
                      "Audio encoding failed");
}

// The graph's last samples: at the stream's end, or before a graph for
// frames of another kind takes over.
void TSoundPath::EndSoundGraph(OutputStream& output, bool streamEnds) {
  SendToSoundGraph(output, nullptr, streamEnds);
}

void TSoundPath::Drain(OutputStream& output) {
  if (Of(output).Graph) EndSoundGraph(output, true);
  Of(output).Graph.reset();
  // Sample-based encoders hold nothing back.
  if (!EncoderTakesFixedFrames(output.Encoder)) return;
  ThrowOnLibraryError(Transcode.Encode.Send(output, nullptr, &Stats.AudioSize),
                      "Audio encoding failed");
}

TSoundPath::TSoundOutput& TSoundPath::Of(const OutputStream& output) {
  return RecordOf(outputs_, output.Index, Transcode.Tables.OutputStreamTable.size());
}

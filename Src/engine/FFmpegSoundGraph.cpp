#include "FFmpegSoundGraph.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "FFmpeg.h"
#include "PictureGraph.h"
#include "binding/AVFilterHlpr.h"
#include "binding/AVUtilHlpr.h"

namespace {
// Option values in the "C" notation the libraries parse.
std::string Number(double value) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.9g", value);
  return text.data();
}

std::string SourceArguments(const AVFrame* sample) {
  const std::string rate = std::to_string(sample->sample_rate);
  return "time_base=1/" + rate + ":sample_rate=" + rate + ":sample_fmt=" +
         AVUtilApi.av_get_sample_fmt_name(static_cast<AVSampleFormat>(sample->format)) +
         ":channel_layout=" + FilterLayoutText(sample->ch_layout);
}

// aresample's own timestamp matching carries the engine's sync methods: a
// distance over the tolerance is filled or trimmed at the start and when it
// exceeds the drift threshold; "async" above 1 stretches or squeezes by at
// most that many samples a second for the distances between.
std::string ResampleArguments(const AVCodecContext* encoder, const TSoundSync& sync) {
  std::string arguments = "out_sample_rate=" + std::to_string(encoder->sample_rate);
  if (sync.Method == 0 && !sync.FromStart) return arguments;  // the stamps as they are
  arguments += ":async=" + std::to_string(std::max(1, sync.Method)) +
               ":min_comp=" + Number(SoundSyncToleranceSamples / encoder->sample_rate) +
               ":min_hard_comp=" + Number(sync.DriftThresholdSec) +
               ":first_pts=" + std::to_string(sync.StartPts);
  // Stretching needs the resampler running from the first frame: one that
  // joins in later at the same rate loses aresample's count of the output.
  if (sync.Method > 1) arguments += ":flags=res";
  return arguments;
}

// Integer samples are scaled in 8-bit fixed point, as "vol" counts.
std::string VolumeArguments(int volume, const AVCodecContext* encoder) {
  const AVSampleFormat packed = AVUtilApi.av_get_packed_sample_fmt(encoder->sample_fmt);
  const bool integer =
      packed == AV_SAMPLE_FMT_U8 || packed == AV_SAMPLE_FMT_S16 || packed == AV_SAMPLE_FMT_S32;
  return "volume=" + Number(static_cast<double>(volume) / AudioVolumeUnity) +
         ":precision=" + (integer ? "fixed" : "float");
}

std::string FormatArguments(const AVCodecContext* encoder) {
  return std::string("sample_fmts=") + AVUtilApi.av_get_sample_fmt_name(encoder->sample_fmt) +
         ":sample_rates=" + std::to_string(encoder->sample_rate) +
         ":channel_layouts=" + FilterLayoutText(encoder->ch_layout);
}

}  // namespace

// A layout the filters take: the stream's own when it names its channels,
// otherwise the usual one for that many channels. Empty when it cannot be
// told, which the filter then refuses with the library's reason.
std::string FilterLayoutText(const AVChannelLayout& layout) {
  TChannelLayout usable;
  if (layout.order == AV_CHANNEL_ORDER_NATIVE || layout.order == AV_CHANNEL_ORDER_CUSTOM) {
    if (AVUtilApi.av_channel_layout_copy(usable.get(), &layout) < 0) return "";
  } else {
    AVUtilApi.av_channel_layout_default(usable.get(), std::max(1, layout.nb_channels));
  }
  std::array<char, 128> text{};
  if (AVUtilApi.av_channel_layout_describe(usable.get(), text.data(), text.size()) < 0) return "";
  return text.data();
}

bool EncoderTakesFixedFrames(const AVCodecContext* encoder) {
  return encoder->frame_size > 1 &&
         !(encoder->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
}

int TSoundGraph::Connect(const AVFrame* sample, const AVCodecContext* encoder,
                         const TSoundSync& sync, int volume, const TLoudnessStep& loudness) {
  source_ = sink_ = nullptr;
  graph_.reset(AVFilterApi.avfilter_graph_alloc());
  if (!graph_) return AVERROR(ENOMEM);
  AVFilterGraph* graph = graph_.get();
  int code = 0;
  source_ = AppendGraphFilter(graph, nullptr, "abuffer", SourceArguments(sample), code);
  AVFilterContext* last =
      AppendGraphFilter(graph, source_, "aresample", ResampleArguments(encoder, sync), code);
  if (volume != AudioVolumeUnity)
    last = AppendGraphFilter(graph, last, "volume", VolumeArguments(volume, encoder), code);
  if (!loudness.Filter.empty())
    last = AppendGraphFilter(graph, last, loudness.Filter.c_str(), loudness.Arguments, code);
  last = AppendGraphFilter(graph, last, "aformat", FormatArguments(encoder), code);
  sink_ = AppendGraphFilter(graph, last, "abuffersink", "", code);
  return code < 0 ? code : AVFilterApi.avfilter_graph_config(graph, nullptr);
}

int TSoundGraph::Build(const AVFrame* sample, const AVCodecContext* encoder, const TSoundSync& sync,
                       int volume, const TLoudnessStep& loudness) {
  int code = Connect(sample, encoder, sync, volume, loudness);
  if (code >= 0) code = AVUtilApi.av_channel_layout_copy(inLayout_.get(), &sample->ch_layout);
  if (code < 0) {
    graph_.reset();
    return code;
  }
  frameSize_ = EncoderTakesFixedFrames(encoder) ? encoder->frame_size : 0;
  if (frameSize_ > 0) AVFilterApi.av_buffersink_set_frame_size(sink_, frameSize_);
  inRate_ = sample->sample_rate;
  inFormat_ = sample->format;
  outRate_ = encoder->sample_rate;
  matchesStamps_ = sync.Method != 0 || sync.FromStart;
  resamples_ = inRate_ != outRate_ || sync.Method > 1 ||
               sample->ch_layout.nb_channels != encoder->ch_layout.nb_channels;
  convertsFormat_ = AVUtilApi.av_get_packed_sample_fmt(static_cast<AVSampleFormat>(inFormat_)) !=
                    AVUtilApi.av_get_packed_sample_fmt(encoder->sample_fmt);
  expectedPts_ = static_cast<double>(sync.StartPts);
  emittedEnd_ = AV_NOPTS_VALUE;
  sentFrames_ = false;
  return 0;
}

bool TSoundGraph::TakesFramesLike(const AVFrame* frame) const {
  return graph_ && frame->sample_rate == inRate_ && frame->format == inFormat_ &&
         AVUtilApi.av_channel_layout_compare(&frame->ch_layout, inLayout_.get()) == 0;
}

int TSoundGraph::Send(AVFrame* frame) {
  // The decoded frame may feed further outputs: the graph takes a reference.
  const int code =
      AVFilterApi.av_buffersrc_add_frame_flags(source_, frame, AV_BUFFERSRC_FLAG_KEEP_REF);
  if (code >= 0 && frame) NoteSent(frame);
  return code;
}

int TSoundGraph::Receive(AVFrame* frame) {
  const int code = AVFilterApi.av_buffersink_get_frame(sink_, frame);
  if (code >= 0) NoteReceived(frame);
  return code;
}

void TSoundGraph::NoteSent(const AVFrame* frame) {
  sentFrames_ = true;
  expectedPts_ += frame->nb_samples * RateRatio();
}

// The sink's frames carry aresample's own count of output samples, stretches
// included, so they correct the expectation: exactly when the sink hands
// frames as they come; when it cuts them, at most one frame stays inside.
void TSoundGraph::NoteReceived(const AVFrame* frame) {
  if (frame->pts == AV_NOPTS_VALUE) return;
  emittedEnd_ = frame->pts + frame->nb_samples;
  const auto end = static_cast<double>(emittedEnd_);
  expectedPts_ = frameSize_ == 0 ? end : std::clamp(expectedPts_, end, end + frameSize_);
}

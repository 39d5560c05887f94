/*
 * Measures a track's integrated loudness, loudness range and true peak by feeding its decoded
 * audio through an ebur128 filter graph, optionally after a layout conversion and a gain step. It
 * also turns a measurement into the gain step needed for a target. A TLoudnessMeter serves one
 * measurement: Run opens the reader, builds the graph from the first block's format, meters the
 * chosen span and flushes. The running figures arrive as metadata on the blocks the meter hands
 * on; the last reading wins, and the peak is the largest seen.
 */
#include "LoudnessMeasure.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "PictureGraph.h"
#include "StreamReader.h"
#include "binding/AVFilterHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LibraryErrors.h"
#include "platform/Format.h"
#include "platform/Thread.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace {
std::string Number(double value) {
  return Format("%.2f", {value});
}

// Where the block's sound ends, in microseconds.
int64_t EndUs(const AVFrame* block) {
  // Takes pts in microseconds, as the graph's source does: 1024 samples at 48000 Hz add 21333 µs,
  // and a zero rate counts as 1.
  return block->pts + int64_t{block->nb_samples} * AV_TIME_BASE / std::max(1, block->sample_rate);
}

// The source's time base is 1/AV_TIME_BASE, so block times in microseconds pass through as they
// are.
std::string SourceArguments(const AVFrame* block) {
  return Format("time_base=1/%d:sample_rate=%d:sample_fmt=%s:channel_layout=%s",
                {AV_TIME_BASE, block->sample_rate,
                 AVUtilApi.av_get_sample_fmt_name(static_cast<AVSampleFormat>(block->format)),
                 FilterLayoutText(block->ch_layout)});
}
}  // namespace

// One measurement: the track's reader and the graph.
class TLoudnessMeter {
 public:
  explicit TLoudnessMeter(const TLoudnessRun& run) : run_(run) {}
  std::optional<TLoudnessFigures> Run(std::string& failure);

 private:
  // A null Stop pointer means the run cannot be stopped.
  bool Stopped() const { return run_.Stop && *run_.Stop; }
  bool BuildGraph(const AVFrame* first, std::string& failure);
  int MeterTrack();
  int TakeReadings();

  const TLoudnessRun& run_;
  TStreamReader reader_;
  TFilterGraphPtr graph_;
  AVFilterContext* source_ = nullptr;  // owned by the graph
  AVFilterContext* sink_ = nullptr;    // owned by the graph
  TFramePtr block_;
  TFramePtr reading_;
  TLoudnessFigures figures_;
  double largestPeak_ = 0;
  bool read_ = false;
};

std::optional<TLoudnessFigures> MeasureLoudness(const TLoudnessRun& run, std::string& failure) {
  return TLoudnessMeter(run).Run(failure);
}

std::optional<TLoudnessFigures> TLoudnessMeter::Run(std::string& failure) {
  block_.reset(AVUtilApi.av_frame_alloc());
  reading_.reset(AVUtilApi.av_frame_alloc());
  // Set before the allocations are checked, so a failed allocation reports it; Open may write its
  // own text instead.
  failure = "av_malloc fail";
  if (!block_ || !reading_ ||
      !reader_.Open(run_.Path, run_.Format, run_.Stream, AVMEDIA_TYPE_AUDIO, 1, failure))
    return std::nullopt;
  if (!reader_.Next(block_.get())) {
    failure = "the track holds no sound";
    return std::nullopt;
  }
  // The graph's source is configured from the first block's rate, format and layout.
  if (!BuildGraph(block_.get(), failure)) return std::nullopt;
  const int code = MeterTrack();
  // Cleared so that a stopped run returns no figures and no failure text.
  failure.clear();
  if (Stopped()) return std::nullopt;
  if (code < 0 || !read_) {
    failure = code < 0 ? LibraryErrorText(code) : "the meter gave no reading";
    return std::nullopt;
  }
  // A largest peak of 0.5 gives -6.02 dBTP; with no positive peak the result is -200.
  figures_.TruePeakDbtp = largestPeak_ > 0 ? 20 * std::log10(largestPeak_) : -200;
  return figures_;
}

// The blocks of the part measured through the graph, then its end; a
// library error code, or 0.
int TLoudnessMeter::MeterTrack() {
  // The span ends at FromUs plus ForUs, so 10000000 with 5000000 ends at 15000000; an unset start,
  // or a sum that would overflow, means the track's end.
  const int64_t endUs = run_.FromUs == INT64_MIN || run_.ForUs > INT64_MAX - run_.FromUs
                            ? INT64_MAX
                            : run_.FromUs + run_.ForUs;
  int code = 0;
  int64_t lastReport = AVUtilApi.av_gettime();
  bool more = true;
  while (code >= 0 && more && !Stopped() && block_->pts < endUs) {
    TThread::PausePoint();
    // Blocks ending at or before FromUs are read but not metered, and the loop stops at the first
    // block that starts at or after the end.
    if (EndUs(block_.get()) > run_.FromUs) {
      code = AVFilterApi.av_buffersrc_add_frame_flags(source_, block_.get(), 0);
      if (code >= 0) code = TakeReadings();
    }
    AVUtilApi.av_frame_unref(block_.get());
    more = reader_.Next(block_.get());
    if (const int64_t now = AVUtilApi.av_gettime();
        run_.Progress && now - lastReport > run_.ReportIntervalUs) {
      lastReport = now;
      run_.Progress(std::max<int64_t>(reader_.LastUs(), 0));
    }
  }
  // A null frame ends the source, so the meter hands out its final figures to the last
  // TakeReadings.
  if (code >= 0 && !Stopped()) code = AVFilterApi.av_buffersrc_add_frame_flags(source_, nullptr, 0);
  if (code >= 0 && !Stopped()) code = TakeReadings();
  return code;
}

// abuffer -> [aformat to the output's layout] -> [step] -> ebur128 ->
// abuffersink; the meter puts its running figures on the blocks it hands on.
bool TLoudnessMeter::BuildGraph(const AVFrame* first, std::string& failure) {
  graph_.reset(AVFilterApi.avfilter_graph_alloc());
  if (!graph_) return false;
  AVFilterGraph* graph = graph_.get();
  // code is carried through every append and checked once: the graph is configured only if all
  // appends left it non-negative.
  int code = 0;
  source_ = AppendGraphFilter(graph, nullptr, "abuffer", SourceArguments(first), code);
  AVFilterContext* last = source_;
  if (!run_.ChannelLayout.empty())
    last = AppendGraphFilter(graph, last, "aformat", "channel_layouts=" + run_.ChannelLayout, code);
  if (!run_.Step.Filter.empty())
    last = AppendGraphFilter(graph, last, run_.Step.Filter.c_str(), run_.Step.Arguments, code);
  // peak=true asks for the true peak, and metadata=1 puts the figures on the output frames under
  // lavfi.r128 keys.
  last = AppendGraphFilter(graph, last, "ebur128", "peak=true:metadata=1", code);
  sink_ = AppendGraphFilter(graph, last, "abuffersink", "", code);
  if (code >= 0) code = AVFilterApi.avfilter_graph_config(graph, nullptr);
  if (code < 0) failure = "the meter's graph: " + LibraryErrorText(code);
  return code >= 0;
}

// Drains every frame the sink holds; EAGAIN (more input needed) and end of stream both count as
// success.
int TLoudnessMeter::TakeReadings() {
  int code = 0;
  AVFrame* reading = reading_.get();
  while ((code = AVFilterApi.av_buffersink_get_frame(sink_, reading)) >= 0) {
    double integrated = 0;
    double range = 0;
    // A reading counts only when both numbers are present.
    if (FrameMetadataNumber(reading, "lavfi.r128.I", integrated) &&
        FrameMetadataNumber(reading, "lavfi.r128.LRA", range)) {
      figures_.IntegratedLufs = integrated;
      figures_.RangeLu = range;
      read_ = true;
    }
    // The block's own true peak (linear): the track's is the largest.
    if (double peak = 0; FrameMetadataNumber(reading, "lavfi.r128.true_peak", peak))
      largestPeak_ = std::max(largestPeak_, peak);
    AVUtilApi.av_frame_unref(reading);
  }
  return code == AVERROR(EAGAIN) || code == AVERROR_EOF ? 0 : code;
}

// GainDb is the target minus the measured loudness: -20 LUFS to a -16 target gives +4 dB. If the
// true peak raised by that gain stays at or below LoudnessStepCeilingDbtp, a plain volume change
// at double precision is used.
TLoudnessStep LoudnessStepFor(const TLoudnessFigures& measured, double targetLufs,
                              std::optional<double> aimLufs) {
  TLoudnessStep step;
  step.GainDb = targetLufs - measured.IntegratedLufs;
  step.Linear = measured.TruePeakDbtp + step.GainDb <= LoudnessStepCeilingDbtp;
  if (step.Linear) {
    step.Filter = "volume";
    step.Arguments = "volume=" + Number(step.GainDb) + "dB:precision=double";
    return step;
  }
  // Otherwise loudnorm runs in its non-linear mode. It aims at aimLufs, or else the target,
  // clamped to the allowed targets, with the peak ceiling as TP and the measured range clamped to
  // 7..20 LU, so 3.5 becomes 7.00.
  const double aim =
      std::clamp(aimLufs.value_or(targetLufs), LowestLoudnessTarget, HighestLoudnessTarget);
  step.Filter = "loudnorm";
  step.Arguments = "I=" + Number(aim) + ":TP=" + Number(LoudnessStepCeilingDbtp) +
                   ":LRA=" + Number(std::clamp(measured.RangeLu, 7.0, 20.0)) + ":linear=false";
  return step;
}

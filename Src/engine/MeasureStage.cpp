/*
 * Measures the sound and pictures around the conversion and hands the results on. PlanLoudness
 * runs before the conversion. For each encoded sound output it measures the source with
 * MeasureLoudness and picks a step with LoudnessStepFor. A dynamic step gets a second measurement
 * through the step, and its aim is moved by the miss. The sound path receives the step through
 * SetLoudnessStep. MeasureOutputs runs afterwards: it flushes the written files, then reads them
 * back by path to measure the first video output against its source and the first sound output as
 * written, storing the figures in Job.Outcome. Progress from every run reaches the job's callback
 * through ReportProgress.
 */
#include "MeasureStage.h"

#include <algorithm>

#include "LoudnessMeasure.h"
#include "QualityMeasure.h"
#include "Transcode.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "platform/Format.h"

namespace {
// A dynamic step landing nearer its target than this is left as it is.
constexpr double AimedMissLu = 0.2;

// One decimal for each figure, for example "-23.0 LUFS (range 7.4 LU, true peak -1.6 dBTP)".
std::string LoudnessText(const TLoudnessFigures& figures) {
  return Format("%.1f LUFS (range %.1f LU, true peak %.1f dBTP)",
                {figures.IntegratedLufs, figures.RangeLu, figures.TruePeakDbtp});
}
}  // namespace

// Output file and stream indexes joined as "#file.stream", for example "#0.1" for the second
// stream of the first output.
std::string TMeasureStage::Named(const OutputStream& output) const {
  return Format("#%d.%d", {output.FileIndex, output.StreamIndex});
}

// The measurement's progress is reported as the conversion's is.
void TMeasureStage::ReportProgress(int64_t pictures, int64_t measuredUs) {
  // The time reached goes in as whole milliseconds (2,500,000 µs becomes 2500) and the pictures as
  // a count, 0 for sound. The remaining figures are 0, and the whole output's duration is given so
  // the progress reads against it.
  if (Job.OnJobProgress)
    Job.OnJobProgress(&Job, static_cast<int>(pictures), 0, static_cast<int>(measuredUs / 1000), 0,
                      0, 0, Job.OutputDurationMs);
}

void TMeasureStage::PlanLoudness() {
  // Without a target no sound output is measured and no step is set.
  if (!Audio.LoudnessTarget) return;
  const auto& outputs = Transcode.Tables.OutputStreamTable;
  const auto isSound = [](const auto& output) {
    return output->Stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
  };
  // When no output carries sound, the log names which side lacks it: the output only, or the
  // source as well.
  if (std::none_of(outputs.begin(), outputs.end(), isSound)) {
    const auto& inputs = Transcode.Tables.InputStreamTable;
    const bool sourceHasSound = std::any_of(inputs.begin(), inputs.end(), [](const auto& input) {
      return input->Stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
    });
    Log(TEngineLogLevel::Info, sourceHasSound
                                   ? "Loudness is not normalised: the output has no sound"
                                   : "Loudness is not normalised: the source has no sound");
    return;
  }
  // Cleared after the first sound output, whether or not it could be measured, so LoudnessIn can
  // only ever hold the first sound output's figures.
  bool first = true;
  for (const auto& output : outputs) {
    // Once the stop flag is set, the remaining outputs are passed over without being measured.
    if (!isSound(output) || Job.StopFlag) continue;
    PlanLoudness(*output, *Audio.LoudnessTarget, first);
    first = false;
  }
}

// A source that can be read only once (a pipe, a device) cannot be
// measured ahead of its conversion.
bool TMeasureStage::Measurable(const OutputStream& output, std::string& reason) const {
  // A copied track has no encoder and no sound path, so a step could not be applied to it.
  if (!output.EncodingNeeded) {
    reason = "its sound is copied as it was";
    return false;
  }
  const InputStream& input = *Transcode.Tables.InputStreamTable[output.SourceIndex];
  const AVFormatContext* source = Files.InputFiles[input.FileIndex].get();
  // The measurement opens the source again by its url. It therefore needs a demuxer that reads a
  // real file (no AVFMT_NOFILE), an IO context, and normal seeking.
  const bool rereadable = !(source->iformat->flags & AVFMT_NOFILE) && source->pb &&
                          (source->pb->seekable & AVIO_SEEKABLE_NORMAL);
  if (!rereadable) reason = "its source can be read only once";
  return rereadable;
}

void TMeasureStage::PlanLoudness(OutputStream& output, double target, bool first) {
  const std::string stream = Named(output);
  std::string reason;
  if (!Measurable(output, reason)) {
    Log(TEngineLogLevel::Info,
        "The loudness of output stream " + stream + " is not normalised: " + reason);
    return;
  }
  const InputStream& input = *Transcode.Tables.InputStreamTable[output.SourceIndex];
  const AVFormatContext* source = Files.InputFiles[input.FileIndex].get();
  TLoudnessRun run;
  // The source is read again by its url with the demuxer the job chose, so the same streams and
  // indexes are found.
  run.Path = source->url;
  run.Format = source->iformat;
  run.Stream = input.StreamIndex;
  // The encoder's channel layout, so a downmix is measured as it will be encoded rather than as
  // the source has it.
  run.ChannelLayout = FilterLayoutText(output.Encoder->ch_layout);
  // Example: a start_time of 1,400,000 µs and a seek of 10 s give 11,400,000. A missing start_time
  // counts as 0.
  run.FromUs = (source->start_time == AV_NOPTS_VALUE ? 0 : source->start_time) + Timing.SeekTimeUs;
  run.ForUs = Timing.RecordingTimeUs;
  run.Stop = &Job.StopFlag;
  run.ReportIntervalUs = Job.ReportInterval;
  run.Progress = [this](int64_t measuredUs) { ReportProgress(0, measuredUs); };
  Log(TEngineLogLevel::Info, "Measuring the loudness of output stream " + stream);
  std::string failure;
  const std::optional<TLoudnessFigures> measured = MeasureLoudness(run, failure);
  // No figures and an empty failure mean the run was stopped; nothing is logged then.
  if (!measured) {
    if (!failure.empty())
      Log(TEngineLogLevel::Error, "The loudness of output stream " + stream +
                                      " cannot be measured, so it is not normalised: " + failure);
    return;
  }
  // Recorded before the silence check, so a silent first track still has its figures kept for the
  // after-measurement.
  if (first) Job.Outcome.LoudnessIn = measured;
  // At or below the lowest target (-70 LUFS), for example -80, the track is taken as silent and
  // given no step.
  if (measured->IntegratedLufs <= LowestLoudnessTarget) {
    Log(TEngineLogLevel::Info,
        "The loudness of output stream " + stream + " is not normalised: its sound is silent");
    return;
  }
  TLoudnessStep step = LoudnessStepFor(*measured, target);
  // A plain gain lands where it is aimed; only loudnorm's dynamic mode is checked with a second
  // measurement.
  if (!step.Linear) step = AimedDynamicStep(run, *measured, target, step);
  Log(TEngineLogLevel::Info,
      "Loudness of output stream " + stream + ": " + LoudnessText(*measured) + "; " +
          (step.Linear ? Format("a gain of %s%.1f dB brings it to %.1f LUFS",
                                {step.GainDb > 0 ? "+" : "", step.GainDb, target})
                       : Format("loudnorm brings it to %.1f LUFS and keeps its peaks under "
                                "%.1f dBTP",
                                {target, LoudnessStepCeilingDbtp})));
  // Moved to the sound path, which applies it to this output during the conversion.
  Transcode.Sound.SetLoudnessStep(output, std::move(step));
}

// loudnorm's dynamic mode may land beside its target; the sound is
// measured once more as the step leaves it, and the step aimed off by the
// distance.
TLoudnessStep TMeasureStage::AimedDynamicStep(TLoudnessRun run, const TLoudnessFigures& measured,
                                              double target, const TLoudnessStep& step) {
  // The run is a copy, so adding the step leaves the caller's run untouched. The same part of the
  // same track is decoded again, this time through the step.
  run.Step = step;
  std::string failure;
  const std::optional<TLoudnessFigures> result = MeasureLoudness(run, failure);
  if (!result) {
    if (!failure.empty())
      Log(TEngineLogLevel::Error, "The loudness step cannot be checked: " + failure);
    // Without a second figure the first step stands as it was built.
    return step;
  }
  // Example: target -16 and a landing at -16.6 give a miss of 0.6, so the new aim is -15.4. A
  // landing at -15.9 misses by -0.1 and is kept.
  const double miss = target - result->IntegratedLufs;
  if (std::abs(miss) < AimedMissLu) return step;
  Log(TEngineLogLevel::Info, Format("loudnorm lands at %.1f LUFS: aimed at %.1f LUFS instead",
                                    {result->IntegratedLufs, target + miss}));
  // Built from the first measurement with the shifted aim. The result is not measured again, so
  // there is only ever one correction.
  return LoudnessStepFor(measured, target, target + miss);
}

void TMeasureStage::MeasureOutputs() {
  // Loudness out is measured only when loudness in was, so there is always a pair of before and
  // after figures.
  if (Stats.MeasureQuality) MeasureQuality();
  if (Job.Outcome.LoudnessIn) MeasureLoudnessOut();
}

// The first video output the job encoded, against its source. A
// measurement that cannot be made is logged; the output stays as good as
// it is.
void TMeasureStage::MeasureQuality() {
  // Only the first video output is considered: every path through the body returns.
  for (const auto& output : Transcode.Tables.OutputStreamTable) {
    if (output->Stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    const std::string stream = Named(*output);
    TQualityRun run;
    run.ReferenceChain = Transcode.Pictures.ReferenceChain(*output);
    // An empty reference chain means the pictures were copied, and there is nothing to compare
    // them against.
    if (run.ReferenceChain.empty()) {
      Log(TEngineLogLevel::Info,
          "Output stream " + stream + " is not measured: its pictures are copied as they were");
      return;
    }
    const InputStream& input = *Transcode.Tables.InputStreamTable[output->SourceIndex];
    const AVFormatContext* source = Files.InputFiles[input.FileIndex].get();
    AVFormatContext* written = Files.OutputFiles[output->FileIndex].get();
    // Flushed so the bytes the muxer buffered are in the file before it is read back by path.
    if (written->pb) AVFormatApi.avio_flush(written->pb);
    run.SourcePath = source->url;
    run.SourceFormat = source->iformat;
    run.SourceStream = input.StreamIndex;
    run.OutputPath = written->url;
    run.OutputStream = output->StreamIndex;
    run.Threads = Job.Runtime.ThreadCount;
    run.Stop = &Job.StopFlag;
    run.ReportIntervalUs = Job.ReportInterval;
    run.Progress = [this](int64_t pictures, int64_t measuredUs) {
      ReportProgress(pictures, measuredUs);
    };
    Log(TEngineLogLevel::Info, "Measuring the quality of output stream " + stream);
    std::string failure;
    // The free function from QualityMeasure.h, not this member.
    Job.Outcome.Quality = ::MeasureQuality(run, failure);
    if (Job.Outcome.Quality)
      Log(TEngineLogLevel::Info,
          Format("Quality of output stream %s against its source over %d pictures: SSIM %.4f "
                 "(Y %.4f), PSNR %.2f dB",
                 {stream, static_cast<int>(Job.Outcome.Quality->Pictures),
                  Job.Outcome.Quality->SsimAll, Job.Outcome.Quality->SsimY,
                  Job.Outcome.Quality->PsnrDb}));
    else if (!failure.empty())
      Log(TEngineLogLevel::Error,
          Format("The quality of output stream %s cannot be measured: %s", {stream, failure}));
    return;
  }
}

// The first sound output as written, what its listener will hear.
void TMeasureStage::MeasureLoudnessOut() {
  // Only the first sound output, the same one whose source figures were kept in LoudnessIn; the
  // body returns after it.
  for (const auto& output : Transcode.Tables.OutputStreamTable) {
    if (output->Stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    AVFormatContext* written = Files.OutputFiles[output->FileIndex].get();
    if (written->pb) AVFormatApi.avio_flush(written->pb);
    TLoudnessRun run;
    // No demuxer and no layout are given, so the written file is probed and the track is measured
    // with its own layout and over its whole length.
    run.Path = written->url;
    run.Stream = output->StreamIndex;
    run.Stop = &Job.StopFlag;
    run.ReportIntervalUs = Job.ReportInterval;
    run.Progress = [this](int64_t measuredUs) { ReportProgress(0, measuredUs); };
    std::string failure;
    Job.Outcome.LoudnessOut = MeasureLoudness(run, failure);
    const std::string stream = Named(*output);
    if (Job.Outcome.LoudnessOut)
      Log(TEngineLogLevel::Info, "Loudness of output stream " + stream +
                                     " as written: " + LoudnessText(*Job.Outcome.LoudnessOut));
    else if (!failure.empty())
      Log(TEngineLogLevel::Error,
          Format("The loudness of output stream %s as written cannot be measured: %s",
                 {stream, failure}));
    return;
  }
}

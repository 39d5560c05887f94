#pragma once
// What the transcode measures besides converting: the loudness of every
// encoded sound track before the conversion, so that the sound path can
// bring it to its target ("loudness"), and after it the finished outputs:
// the video against its source ("measure=quality") and the sound's
// loudness. Each measurement reads the files again on its own; a
// measurement that cannot be made is logged and the conversion goes on.
#include <string>

#include "LoudnessMeasure.h"
#include "Stage.h"

struct OutputStream;

class TMeasureStage : TStage {
 public:
  TMeasureStage(TCustomFFmpeg& job, TTranscode& transcode) : TStage(job, transcode) {}

  // Before the main loop: each encoded sound track measured and its
  // loudness step handed to the sound path.
  void PlanLoudness();
  // After the trailers, when the job was not stopped.
  void MeasureOutputs();

 private:
  void PlanLoudness(OutputStream& output, double target, bool first);
  bool Measurable(const OutputStream& output, std::string& reason) const;
  TLoudnessStep AimedDynamicStep(TLoudnessRun run, const TLoudnessFigures& measured, double target,
                                 const TLoudnessStep& step);
  void MeasureQuality();
  void MeasureLoudnessOut();
  void ReportProgress(int64_t pictures, int64_t measuredUs);
  std::string Named(const OutputStream& output) const;
};

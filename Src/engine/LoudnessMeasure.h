#pragma once
// Loudness after EBU R128: one sound track decoded and measured by
// libavfilter's ebur128 filter (integrated loudness, loudness range, true
// peak), brought first to the channel layout its output has, so that a
// downmix is measured as it will be heard. And the step that brings a
// measured track to a target.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "FFmpeg.h"
#include "FFmpegSoundGraph.h"

struct TLoudnessRun {
  std::string Path;
  const AVInputFormat* Format = nullptr;  // the one the job opened it with; null: found
  int Stream = 0;
  std::string ChannelLayout;  // the layout measured ("stereo"); empty: the track's own
  // Measures the sound as this step leaves it; none when Filter is empty.
  TLoudnessStep Step;
  // The part measured: from FromUs (the file's time) for ForUs.
  int64_t FromUs = INT64_MIN;
  int64_t ForUs = INT64_MAX;
  const std::atomic<bool>* Stop = nullptr;
  // Called about every ReportIntervalUs with the track's time reached.
  std::function<void(int64_t measuredUs)> Progress;
  int64_t ReportIntervalUs = 500000;
};

// The figures; none with the reason in failure, or with failure empty when
// the run was stopped.
std::optional<TLoudnessFigures> MeasureLoudness(const TLoudnessRun& run, std::string& failure);

// The range of targets a user may ask for, in LUFS.
inline constexpr double LowestLoudnessTarget = -70;
inline constexpr double HighestLoudnessTarget = -5;
// The true peak a normalised output keeps under, in dBTP. A lossy encoder
// adds peaks of its own, so the step aims half a decibel lower.
inline constexpr double LoudnessCeilingDbtp = -1;
inline constexpr double LoudnessStepCeilingDbtp = -1.5;

// The step that brings a measured track to its target: a plain gain
// (volume) when the true peak stays under the ceiling, else loudnorm's
// dynamic mode, whose limiter keeps the peaks down. Its aim is the target
// unless given: the dynamic mode may land beside the target, and a second
// measurement then aims it off by as much.
TLoudnessStep LoudnessStepFor(const TLoudnessFigures& measured, double targetLufs,
                              std::optional<double> aimLufs = std::nullopt);

#pragma once
// Measuring a finished video output against its source. The source's
// pictures are shaped again as the conversion shaped them (the same turn
// upright, chain, pads and rate step, given as filter text), the output's
// pictures are decoded, and libavfilter's ssim and psnr filters compare
// the two, pairing the pictures by time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "FFmpeg.h"

struct TQualityRun {
  std::string SourcePath;
  const AVInputFormat* SourceFormat = nullptr;  // the one the job opened it with; null: found
  int SourceStream = 0;
  std::string ReferenceChain = "null";  // shapes the source's pictures as the output's were
  std::string OutputPath;
  int OutputStream = 0;
  int Threads = 0;  // the decoders' threads; 0 the library's choice
  const std::atomic<bool>* Stop = nullptr;
  // Called about every ReportIntervalUs with the pictures compared and the
  // output's time reached.
  std::function<void(int64_t pictures, int64_t measuredUs)> Progress;
  int64_t ReportIntervalUs = 500000;
};

// The figures; none with the reason in failure, or with failure empty when
// the run was stopped.
std::optional<TQualityFigures> MeasureQuality(const TQualityRun& run, std::string& failure);

#pragma once
// A loudness meter of the tests' own, after ITU-R BS.1770: K-weighted mean
// squares over 400 ms blocks every 100 ms, gated at -70 LUFS and at 10 LU
// under the ungated mean, and the true peak from four times oversampled
// sound. It checks what the engine's measurement and normalisation made,
// without the library's filters that made it.
#include <vector>

struct TMeterReading {
  double IntegratedLufs = -70;
  double TruePeakDbtp = -200;
};

// Planar sound: one vector of samples (full scale 1.0) per channel, each
// counted with weight 1 (left, right, centre; the meter has no surrounds).
TMeterReading MeterLoudness(const std::vector<std::vector<double>>& channels, int sampleRate);

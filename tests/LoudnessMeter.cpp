/*
 * Measures integrated loudness and true peak of planar sound without the media libraries. For
 * loudness, each channel runs through a fresh shelf and high-pass pair, the squared outputs are
 * summed across channels, averaged over overlapping blocks and gated twice before conversion to
 * LUFS. The true peak is taken separately from the raw samples and three interpolated points
 * between each pair. Nothing is kept between calls.
 */
#include "LoudnessMeter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {
// A biquad in transposed direct form II: Z1 and Z2 carry the state from one sample to the next,
// and the A coefficients are already divided by a0. The defaults pass the input through.
struct TBiquad {
  double B0 = 1, B1 = 0, B2 = 0, A1 = 0, A2 = 0;
  double Z1 = 0, Z2 = 0;
  double Run(double x) {
    const double y = B0 * x + Z1;
    Z1 = B1 * x - A1 * y + Z2;
    Z2 = B2 * x - A2 * y;
    return y;
  }
};

// The two stages of the K filter at any rate, by the bilinear transform of
// their analogue prototypes: a high shelf of about +4 dB above 1.7 kHz (the
// head), then a high pass at 38 Hz.
TBiquad HeadShelf(int rate) {
  const double f0 = 1681.974450955533;
  const double gainDb = 3.999843853973347;
  const double q = 0.7071752369554196;
  // k is the tangent of the bilinear transform at the prototype's frequency; at 48000 Hz it is
  // tan(0.1101), about 0.1105.
  const double k = std::tan(std::numbers::pi * f0 / rate);
  // The shelf's linear gain, about 1.585 for 4 dB.
  const double vh = std::pow(10.0, gainDb / 20);
  const double vb = std::pow(vh, 0.4996667741545416);
  const double a0 = 1 + k / q + k * k;
  TBiquad shelf;
  shelf.B0 = (vh + vb * k / q + k * k) / a0;
  shelf.B1 = 2 * (k * k - vh) / a0;
  shelf.B2 = (vh - vb * k / q + k * k) / a0;
  shelf.A1 = 2 * (k * k - 1) / a0;
  shelf.A2 = (1 - k / q + k * k) / a0;
  return shelf;
}

TBiquad LowCut(int rate) {
  const double f0 = 38.13547087602444;
  const double q = 0.5003270373238773;
  const double k = std::tan(std::numbers::pi * f0 / rate);
  const double a0 = 1 + k / q + k * k;
  TBiquad cut;
  // The numerator stays 1, -2, 1 at every rate, a double zero at 0 Hz; only the poles follow the
  // rate.
  cut.B0 = 1;
  cut.B1 = -2;
  cut.B2 = 1;
  cut.A1 = 2 * (k * k - 1) / a0;
  cut.A2 = (1 - k / q + k * k) / a0;
  return cut;
}

double Lufs(double meanSquare) {
  // A mean square of 1.0 gives -0.691 LUFS.
  return -0.691 + 10 * std::log10(meanSquare);
}

double IntegratedLoudness(const std::vector<std::vector<double>>& channels, int rate) {
  // Every channel is taken to be at least as long as the first; MeterLoudness makes sure the first
  // is not empty.
  const size_t length = channels.front().size();
  // Each channel's K-weighted squares, summed over the channels.
  std::vector<double> squares(length, 0.0);
  for (const auto& channel : channels) {
    TBiquad shelf = HeadShelf(rate);
    TBiquad cut = LowCut(rate);
    for (size_t i = 0; i < length; ++i) {
      const double y = cut.Run(shelf.Run(channel[i]));
      squares[i] += y * y;
    }
  }
  // At 48000 Hz a block is 19200 samples and the step 4800, so 5 s of sound gives 47 blocks; sound
  // shorter than one block gives none, and the result is -70.
  const size_t block = static_cast<size_t>(rate) * 4 / 10;
  const size_t step = static_cast<size_t>(rate) / 10;
  std::vector<double> blocks;
  for (size_t start = 0; start + block <= length; start += step) {
    double sum = 0;
    for (size_t i = start; i < start + block; ++i) sum += squares[i];
    blocks.push_back(sum / static_cast<double>(block));
  }
  // Averages the mean squares of the blocks strictly louder than the gate; returns false when no
  // block passes.
  const auto gatedMean = [&blocks](double gateLufs, double& mean) {
    double sum = 0;
    int count = 0;
    for (const double z : blocks)
      if (Lufs(z) > gateLufs) {
        sum += z;
        ++count;
      }
    mean = count ? sum / count : 0;
    return count > 0;
  };
  double absolute = 0;
  if (!gatedMean(-70, absolute)) return -70;
  double relative = 0;
  // The relative gate lies 10 LU under the mean of the blocks that passed -70: a mean of -20 LUFS
  // gates at -30.
  if (!gatedMean(Lufs(absolute) - 10, relative)) return -70;
  return Lufs(relative);
}

// Four times oversampled by a windowed sinc (48 taps of the original rate,
// Blackman window), the largest magnitude found, the samples' own included.
double TruePeak(const std::vector<std::vector<double>>& channels) {
  constexpr int Factor = 4;
  constexpr int HalfTaps = 24;
  constexpr int Taps = 2 * HalfTaps;
  // kernel[phase][k] weighs the sample at tap k - HalfTaps + 1 from the
  // one before the point.
  double kernel[Factor][Taps];
  // Phase 0 is the sample itself, taken directly below, so its row of the kernel is never filled
  // or read.
  for (int phase = 1; phase < Factor; ++phase)
    for (int k = 0; k < Taps; ++k) {
      // x is the distance in samples from a tap to the point; phase 2 at tap 23 gives x = 0.5. For
      // phases 1 to 3 it is never a whole number, so the sinc never divides by zero.
      const double x = static_cast<double>(phase) / Factor - (k - HalfTaps + 1);
      const double sinc = std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double w = (x + HalfTaps) / Taps;  // 0..1 across the window
      kernel[phase][k] = sinc * (0.42 - 0.5 * std::cos(2 * std::numbers::pi * w) +
                                 0.08 * std::cos(4 * std::numbers::pi * w));
    }
  double peak = 0;
  for (const auto& channel : channels) {
    const auto n = static_cast<long>(channel.size());
    for (long i = 0; i < n; ++i) {
      peak = std::max(peak, std::abs(channel[i]));
      for (int phase = 1; phase < Factor; ++phase) {
        double value = 0;
        for (int k = 0; k < Taps; ++k) {
          const long index = i + k - HalfTaps + 1;
          // Taps beyond either end of the channel count as silence.
          if (index >= 0 && index < n) value += channel[index] * kernel[phase][k];
        }
        peak = std::max(peak, std::abs(value));
      }
    }
  }
  // Sound that is silent throughout gives -200, the same value as the default reading.
  return peak > 0 ? 20 * std::log10(peak) : -200;
}
}  // namespace

TMeterReading MeterLoudness(const std::vector<std::vector<double>>& channels, int sampleRate) {
  TMeterReading reading;
  // Empty sound keeps the defaults of -70 LUFS and -200 dBTP.
  if (channels.empty() || channels.front().empty()) return reading;
  reading.IntegratedLufs = IntegratedLoudness(channels, sampleRate);
  reading.TruePeakDbtp = TruePeak(channels);
  return reading;
}

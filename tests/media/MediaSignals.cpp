/*
 * Draws repeatable test pictures into YUV420P frames, and writes or reads audio samples in any
 * packed or planar libavutil sample format. The picture fillers write the luma plane at full size
 * and both chroma planes at half size, rounded up. Each row is reached through PlaneRow, so padded
 * line sizes are respected. Sample access goes through LayoutOf, which gives a format's byte size
 * and whether each channel has its own plane. FillSamples and SampleOf compute the same slot
 * address, so a written sample reads back from where it was stored.
 */
#include "MediaSignals.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "platform/Format.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace {
// Peak of every generated tone, so a sine stays well inside [-1, 1] in every sample format.
constexpr double ToneAmplitude = 0.3;
// Channel c with tone offset f plays BaseToneHz + ToneStepHz × (f + c): 440 Hz, 550 Hz, 660 Hz and
// so on.
constexpr double BaseToneHz = 440.0;
constexpr double ToneStepHz = 110.0;
constexpr int BarStepPixels = 4;
// 8-bit limited-range luma levels; NoColour is the chroma value that adds no tint.
constexpr uint8_t White = 235;
constexpr uint8_t Grey = 128;
constexpr uint8_t Black = 16;
constexpr uint8_t NoColour = 128;
constexpr double MatrixUnit = 65536.0;  // 16.16 fixed point

// The cast to ptrdiff_t keeps row × linesize from overflowing int. Rows are reached by linesize
// rather than width, because planes may be padded.
uint8_t* PlaneRow(AVFrame& frame, int plane, int row) {
  return frame.data[plane] + static_cast<ptrdiff_t>(row) * frame.linesize[plane];
}

void FillLuma(AVFrame& frame, int64_t pictureIndex) {
  // With width 320 the bar is 32 pixels wide; the floor of 2 keeps it visible in tiny frames.
  const int barWidth = std::max(2, frame.width / 10);
  // Picture 100 at width 320 starts the bar at 400 % 320 = 80. A bar near the right edge is cut
  // off there rather than wrapped.
  const int barLeft = static_cast<int>(pictureIndex * BarStepPixels % frame.width);
  for (int y = 0; y < frame.height; ++y) {
    uint8_t* row = PlaneRow(frame, 0, y);
    for (int x = 0; x < frame.width; ++x) {
      const bool inBar = x >= barLeft && x < barLeft + barWidth;
      // Outside the bar, luma is at most 16 + 159 + 39 = 214, so the gradient never reaches the
      // bar's 235.
      row[x] =
          inBar ? 235 : static_cast<uint8_t>(16 + (x * 160 / frame.width + y * 40 / frame.height));
    }
  }
}

void FillChroma(AVFrame& frame) {
  // Chroma planes are half size, rounded up: a 15-pixel width gives 8 chroma samples.
  const int width = (frame.width + 1) / 2;
  const int height = (frame.height + 1) / 2;
  for (int y = 0; y < height; ++y) {
    uint8_t* blue = PlaneRow(frame, 1, y);
    uint8_t* red = PlaneRow(frame, 2, y);
    for (int x = 0; x < width; ++x) {
      // Cb rises from 64 across each row and Cr falls from 192 down the picture; with width 8, x =
      // 7 gives 64 + 896 / 8 = 176.
      blue[x] = static_cast<uint8_t>(64 + x * 128 / width);
      red[x] = static_cast<uint8_t>(192 - y * 128 / height);
    }
  }
}

// The upper half white; below it mid-grey on the left, black on the right.
uint8_t OrientationLuma(double x, double y, double width, double height) {
  if (y < height / 2) return White;
  return x < width / 2 ? Grey : Black;
}

// Where the display matrix puts a stored pixel, about the picture's centre.
struct TTurn {
  double A, B, C, D;  // p' = A p + C q, q' = B p + D q
  // Takes the 2×2 part of the row-major 3×3 matrix, entries 0, 1, 3 and 4, from 16.16 fixed point,
  // so 65536 becomes 1.0.
  explicit TTurn(const int32_t matrix[9])
      : A(matrix[0] / MatrixUnit),
        B(matrix[1] / MatrixUnit),
        C(matrix[3] / MatrixUnit),
        D(matrix[4] / MatrixUnit) {}
};

void FillOrientationLuma(AVFrame& frame, const TTurn& turn) {
  const double width = frame.width;
  const double height = frame.height;
  // The bounding size of the turned picture. Identity keeps width × height, while a quarter turn
  // (A and D zero, B and C ±1) gives a picture height wide and width high.
  const double uprightWidth = std::abs(turn.A) * width + std::abs(turn.C) * height;
  const double uprightHeight = std::abs(turn.B) * width + std::abs(turn.D) * height;
  for (int y = 0; y < frame.height; ++y) {
    uint8_t* row = PlaneRow(frame, 0, y);
    // Pixel centres, measured from the middle of the stored picture, so the turn pivots about the
    // centre.
    const double q = y + 0.5 - height / 2;
    for (int x = 0; x < frame.width; ++x) {
      const double p = x + 0.5 - width / 2;
      // The turned point is moved back so the upright picture's top-left corner is the origin.
      // With identity, shownX = x + 0.5 and each pixel samples its own place.
      const double shownX = turn.A * p + turn.C * q + uprightWidth / 2;
      const double shownY = turn.B * p + turn.D * q + uprightHeight / 2;
      row[x] = OrientationLuma(shownX, shownY, uprightWidth, uprightHeight);
    }
  }
}

void FillNeutralChroma(AVFrame& frame) {
  const int width = (frame.width + 1) / 2;
  const int height = (frame.height + 1) / 2;
  // Both chroma planes are filled one row at a time, because linesize may exceed the chroma width.
  for (int plane = 1; plane <= 2; ++plane)
    for (int y = 0; y < height; ++y) std::memset(PlaneRow(frame, plane, y), NoColour, width);
}

// Stores one sample value in [-1, 1] in the given packed sample type.
void StoreSample(AVSampleFormat format, uint8_t* slot, double value) {
  switch (format) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
      *slot = static_cast<uint8_t>(std::lround(128 + value * 127));
      break;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P: {
      // memcpy writes through a byte pointer without assuming the slot is aligned for int16_t.
      const int16_t sample = static_cast<int16_t>(std::lround(value * 32767));
      std::memcpy(slot, &sample, sizeof sample);
      break;
    }
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P: {
      const int32_t sample = static_cast<int32_t>(std::lround(value * 2147483647.0));
      std::memcpy(slot, &sample, sizeof sample);
      break;
    }
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP: {
      const float sample = static_cast<float>(value);
      std::memcpy(slot, &sample, sizeof sample);
      break;
    }
    default:
      // Callers check LayoutOf first, so only DBL and DBLP reach this case.
      std::memcpy(slot, &value, sizeof value);
      break;
  }
}

struct TSampleLayout {
  int Bytes;
  bool Planar;
};

// False leaves the layout unset; every caller stops on false before using it.
bool LayoutOf(AVSampleFormat format, TSampleLayout& layout) {
  switch (format) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_DBL:
      layout.Planar = false;
      break;
    case AV_SAMPLE_FMT_U8P:
    case AV_SAMPLE_FMT_S16P:
    case AV_SAMPLE_FMT_S32P:
    case AV_SAMPLE_FMT_FLTP:
    case AV_SAMPLE_FMT_DBLP:
      layout.Planar = true;
      break;
    default:
      return false;
  }
  switch (format) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
      layout.Bytes = 1;
      break;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
      layout.Bytes = 2;
      break;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
      layout.Bytes = 4;
      break;
    default:
      // After the first switch, only DBL and DBLP arrive here.
      layout.Bytes = 8;
      break;
  }
  return true;
}
}  // namespace

void FillPicture(AVFrame& frame, int64_t pictureIndex) {
  FillLuma(frame, pictureIndex);
  FillChroma(frame);
}

void FillHdrPatches(AVFrame& frame, bool hlg) {
  struct TPatch {
    uint8_t Y, Cb, Cr;
  };
  // PQ: 100 nits is a signal of 0.508, 1000 nits 0.752. HLG on a 1000-nit
  // display with its system gamma of 1.2: 100 nits is 0.630, 1000 nits 1.0.
  // The green is G' = 0.75 in BT.2020 (Y' 0.678 G').
  const TPatch patches[4] = {{16, 128, 128},
                             {static_cast<uint8_t>(hlg ? 154 : 127), 128, 128},
                             {static_cast<uint8_t>(hlg ? 235 : 181), 128, 128},
                             {127, 67, 51}};
  // Splits a row into four equal bands: at width 100, x = 25 to 49 is band 1.
  const auto band = [&frame](int x, int width) { return std::min(3, x * 4 / width); };
  for (int y = 0; y < frame.height; ++y) {
    uint8_t* row = PlaneRow(frame, 0, y);
    for (int x = 0; x < frame.width; ++x) row[x] = patches[band(x, frame.width)].Y;
  }
  // Chroma bands are computed on the chroma width, so they fall under the matching luma bands.
  const int width = (frame.width + 1) / 2;
  for (int y = 0; y < (frame.height + 1) / 2; ++y) {
    uint8_t* blue = PlaneRow(frame, 1, y);
    uint8_t* red = PlaneRow(frame, 2, y);
    for (int x = 0; x < width; ++x) {
      blue[x] = patches[band(x, width)].Cb;
      red[x] = patches[band(x, width)].Cr;
    }
  }
}

void FillOrientationPicture(AVFrame& frame, const int32_t displayMatrix[9]) {
  FillOrientationLuma(frame, TTurn(displayMatrix));
  FillNeutralChroma(frame);
}

bool FillSamples(AVFrame& frame, int64_t firstSample, std::string& error,
                 const std::function<double(int channel, int64_t sample)>& value) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  TSampleLayout layout{};
  if (!LayoutOf(format, layout)) {
    error = Format("cannot write samples of format #%d", {frame.format});
    return false;
  }
  const int channels = frame.ch_layout.nb_channels;
  for (int channel = 0; channel < channels; ++channel)
    for (int i = 0; i < frame.nb_samples; ++i) {
      // Planar formats keep channel c in its own plane at i × Bytes. Packed formats interleave in
      // plane 0: stereo S16, channel 1, sample 3 sits at (3 × 2 + 1) × 2 = 14 bytes.
      uint8_t* slot = layout.Planar
                          ? frame.extended_data[channel] + i * layout.Bytes
                          : frame.extended_data[0] + (i * channels + channel) * layout.Bytes;
      // The callback gets the sample's position in the clip rather than in the frame, so
      // consecutive frames continue one signal.
      StoreSample(format, slot, value(channel, firstSample + i));
    }
  return true;
}

bool FillTone(AVFrame& frame, int64_t firstSample, std::string& error, int firstTone) {
  const int rate = frame.sample_rate;
  return FillSamples(frame, firstSample, error, [firstTone, rate](int channel, int64_t sample) {
    // Phase advance per sample in radians. Channel 1 at 48000 Hz with firstTone 0 plays 550 Hz:
    // about 0.072.
    const double step =
        2 * std::numbers::pi * (BaseToneHz + ToneStepHz * (firstTone + channel)) / rate;
    // Phase comes from the absolute sample position, so the tone runs on without a jump at frame
    // edges.
    return ToneAmplitude * std::sin(step * static_cast<double>(sample));
  });
}

double SampleOf(const AVFrame& frame, int channel, int index) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  TSampleLayout layout{};
  // Unknown formats read as silence instead of failing.
  if (!LayoutOf(format, layout)) return 0;
  const int channels = frame.ch_layout.nb_channels;
  const uint8_t* slot = layout.Planar
                            ? frame.extended_data[channel] + index * layout.Bytes
                            : frame.extended_data[0] + (index * channels + channel) * layout.Bytes;
  switch (format) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
      // 255 reads as 127 / 128 = 0.9921875 and 0 as -1.0.
      return (*slot - 128) / 128.0;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P: {
      int16_t sample = 0;
      std::memcpy(&sample, slot, sizeof sample);
      return sample / 32768.0;
    }
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P: {
      int32_t sample = 0;
      std::memcpy(&sample, slot, sizeof sample);
      return sample / 2147483648.0;
    }
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP: {
      float sample = 0;
      std::memcpy(&sample, slot, sizeof sample);
      return sample;
    }
    default: {
      double sample = 0;
      std::memcpy(&sample, slot, sizeof sample);
      return sample;
    }
  }
}

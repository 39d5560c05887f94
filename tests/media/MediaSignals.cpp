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
constexpr double ToneAmplitude = 0.3;
constexpr double BaseToneHz = 440.0;
constexpr double ToneStepHz = 110.0;
constexpr int BarStepPixels = 4;

uint8_t* PlaneRow(AVFrame& frame, int plane, int row) {
  return frame.data[plane] + static_cast<ptrdiff_t>(row) * frame.linesize[plane];
}

void FillLuma(AVFrame& frame, int64_t pictureIndex) {
  const int barWidth = std::max(2, frame.width / 10);
  const int barLeft = static_cast<int>(pictureIndex * BarStepPixels % frame.width);
  for (int y = 0; y < frame.height; ++y) {
    uint8_t* row = PlaneRow(frame, 0, y);
    for (int x = 0; x < frame.width; ++x) {
      const bool inBar = x >= barLeft && x < barLeft + barWidth;
      row[x] =
          inBar ? 235 : static_cast<uint8_t>(16 + (x * 160 / frame.width + y * 40 / frame.height));
    }
  }
}

void FillChroma(AVFrame& frame) {
  const int width = (frame.width + 1) / 2;
  const int height = (frame.height + 1) / 2;
  for (int y = 0; y < height; ++y) {
    uint8_t* blue = PlaneRow(frame, 1, y);
    uint8_t* red = PlaneRow(frame, 2, y);
    for (int x = 0; x < width; ++x) {
      blue[x] = static_cast<uint8_t>(64 + x * 128 / width);
      red[x] = static_cast<uint8_t>(192 - y * 128 / height);
    }
  }
}

constexpr int32_t One = 1 << 16;          // 1.0 in 16.16
constexpr int32_t MatrixScale = 1 << 30;  // 1.0 in 2.30

// Where a stored point (p, q), taken from the picture's centre, is shown:
// (a p + c q, b p + d q) with the matrix entries a, b, c, d.
struct TTurn {
  int A, B, C, D;
};

TTurn TurnOf(int rotationDegrees, bool flip) {
  TTurn turn{1, 0, 0, 1};
  switch (((rotationDegrees % 360) + 360) % 360) {
    case 90:
      turn = {0, 1, -1, 0};
      break;
    case 180:
      turn = {-1, 0, 0, -1};
      break;
    case 270:
      turn = {0, -1, 1, 0};
      break;
    default:
      break;
  }
  // Mirroring after the turn negates the shown horizontal coordinate.
  if (flip) {
    turn.A = -turn.A;
    turn.C = -turn.C;
  }
  return turn;
}

uint8_t OrientationLuma(double u, double v, int shownWidth, int shownHeight) {
  if (v < shownHeight / 2.0) return 235;
  return u < shownWidth / 2.0 ? 128 : 16;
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
      std::memcpy(slot, &value, sizeof value);
      break;
  }
}

struct TSampleLayout {
  int Bytes;
  bool Planar;
};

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
      layout.Bytes = 8;
      break;
  }
  return true;
}
}  // namespace

void OrientationMatrix(int rotationDegrees, bool flip, int32_t matrix[9]) {
  const TTurn turn = TurnOf(rotationDegrees, flip);
  for (int i = 0; i < 9; ++i) matrix[i] = 0;
  matrix[0] = turn.A * One;
  matrix[1] = turn.B * One;
  matrix[3] = turn.C * One;
  matrix[4] = turn.D * One;
  matrix[8] = MatrixScale;
}

void FillOrientationPicture(AVFrame& frame, int rotationDegrees, bool flip) {
  const TTurn turn = TurnOf(rotationDegrees, flip);
  const bool quarter = turn.A == 0;
  const int shownWidth = quarter ? frame.height : frame.width;
  const int shownHeight = quarter ? frame.width : frame.height;
  for (int y = 0; y < frame.height; ++y) {
    uint8_t* row = PlaneRow(frame, 0, y);
    for (int x = 0; x < frame.width; ++x) {
      const double p = x + 0.5 - frame.width / 2.0;
      const double q = y + 0.5 - frame.height / 2.0;
      const double u = turn.A * p + turn.C * q + shownWidth / 2.0;
      const double v = turn.B * p + turn.D * q + shownHeight / 2.0;
      row[x] = OrientationLuma(u, v, shownWidth, shownHeight);
    }
  }
  for (int plane = 1; plane < 3; ++plane)
    for (int y = 0; y < (frame.height + 1) / 2; ++y)
      std::memset(PlaneRow(frame, plane, y), 128, (frame.width + 1) / 2);
}

void FillPicture(AVFrame& frame, int64_t pictureIndex) {
  FillLuma(frame, pictureIndex);
  FillChroma(frame);
}

bool FillTone(AVFrame& frame, int64_t firstSample, std::string& error) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  TSampleLayout layout{};
  if (!LayoutOf(format, layout)) {
    error = Format("cannot write samples of format #%d", {frame.format});
    return false;
  }
  const int channels = frame.ch_layout.nb_channels;
  for (int channel = 0; channel < channels; ++channel) {
    const double step =
        2 * std::numbers::pi * (BaseToneHz + ToneStepHz * channel) / frame.sample_rate;
    for (int i = 0; i < frame.nb_samples; ++i) {
      const double value = ToneAmplitude * std::sin(step * static_cast<double>(firstSample + i));
      uint8_t* slot = layout.Planar
                          ? frame.extended_data[channel] + i * layout.Bytes
                          : frame.extended_data[0] + (i * channels + channel) * layout.Bytes;
      StoreSample(format, slot, value);
    }
  }
  return true;
}

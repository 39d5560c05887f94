#include "Orientation.h"

#include <cmath>

#include "AVFormatHlpr.h"
#include "AVUtilHlpr.h"

namespace {
constexpr int DisplayMatrixSize = 9 * sizeof(int32_t);

// -1, 0 or 1: the sign of a 16.16 entry, with small values (rounding of
// a turn by a multiple of 90 degrees) counting as 0.
int Sign(int32_t entry) {
  constexpr int32_t Half = 1 << 15;
  return entry > Half ? 1 : entry < -Half ? -1 : 0;
}

// The matrix maps a stored point (p, q) to the displayed point
// (a p + c q, b p + d q), with q counting downwards. Each of the eight
// quarter turns and mirrors has its own sign pattern and its own filter.
struct TTurn {
  int A, B, C, D;
  const char* Chain;
};
constexpr TTurn Turns[] = {
    {1, 0, 0, 1, ""},
    {-1, 0, 0, -1, "hflip,vflip"},
    {-1, 0, 0, 1, "hflip"},
    {1, 0, 0, -1, "vflip"},
    {0, 1, -1, 0, "transpose=clock"},
    {0, -1, 1, 0, "transpose=cclock"},
    {0, 1, 1, 0, "transpose=cclock_flip"},
    {0, -1, -1, 0, "transpose=clock_flip"},
};

int QuarterTurns(double degrees) {
  const long turns = std::lround(degrees / 90.0);
  return static_cast<int>(((turns % 4) + 4) % 4);
}
}  // namespace

TOrientation OrientationOfMatrix(const int32_t matrix[9]) {
  TOrientation orientation;
  const int a = Sign(matrix[0]);
  const int b = Sign(matrix[1]);
  const int c = Sign(matrix[3]);
  const int d = Sign(matrix[4]);
  const TTurn* turn = nullptr;
  for (const TTurn& candidate : Turns)
    if (candidate.A == a && candidate.B == b && candidate.C == c && candidate.D == d)
      turn = &candidate;
  if (!turn) return orientation;
  orientation.UprightChain = turn->Chain;
  orientation.SwapsSides = a == 0;
  orientation.Mirrored = a * d - b * c < 0;
  // A mirrored matrix is a turn followed by a left-right mirror, which
  // negates the first column; the library reads the turn counterclockwise.
  int32_t turnOnly[9];
  for (int i = 0; i < 9; ++i) turnOnly[i] = matrix[i];
  if (orientation.Mirrored) {
    turnOnly[0] = -turnOnly[0];
    turnOnly[3] = -turnOnly[3];
  }
  const double counterclockwise = AVUtilApi.av_display_rotation_get(turnOnly);
  if (!std::isnan(counterclockwise)) orientation.Rotation = 90 * QuarterTurns(-counterclockwise);
  return orientation;
}

TOrientation StreamOrientation(const AVStream* stream) {
  size_t size = 0;
  const uint8_t* data =
      AVFormatApi.av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!data || size < DisplayMatrixSize) return TOrientation{};
  return OrientationOfMatrix(reinterpret_cast<const int32_t*>(data));
}

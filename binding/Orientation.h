#pragma once
// How a video stream's pictures are turned for display: the display matrix
// a stream may carry (phone clips stored landscape and shown portrait, or
// mirrored by a front camera), read into the turn that makes the stored
// picture upright.
#include <cstdint>

struct AVStream;

struct TOrientation {
  // Degrees the stored picture is turned clockwise for display: 0, 90, 180
  // or 270. For a mirrored picture, the turn before the mirroring.
  int Rotation = 0;
  // The displayed picture is mirrored left to right after the turn.
  bool Mirrored = false;
  // The libavfilter chain that makes the stored picture upright; empty when
  // it already is.
  const char* UprightChain = "";
  // Width and height trade places on the way (a quarter turn).
  bool SwapsSides = false;
};

// From the nine entries of a display matrix (16.16 fixed point); a matrix
// that is no quarter turn (or mirror of one) counts as upright.
TOrientation OrientationOfMatrix(const int32_t matrix[9]);
// The stream's display matrix, upright when it has none.
TOrientation StreamOrientation(const AVStream* stream);

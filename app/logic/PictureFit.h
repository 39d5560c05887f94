#pragma once
// Pictures keep their shape: the source's picture as it is shown (turned
// upright, its sample aspect honoured) placed inside an output frame of a
// fixed size and display aspect, scaled to fit and centred between black
// bars when the two shapes differ.
#include <string>

#include "probe/AVProbe.h"

// Display aspects closer than this (relative) count as the same shape.
inline constexpr double SameShapeTolerance = 0.02;

// The source's picture as shown: upright size and display aspect. Width and
// height are 0 and the aspect 0 when the stream says nothing of them.
struct TShownPicture {
  int Width = 0;
  int Height = 0;
  double Aspect = 0;
};
TShownPicture ShownPicture(const TVideoStreamInfo& video);

// The picture inside a frame: its size and the bars around it. Every value
// is even, as the pad options and 4:2:0 pictures need.
struct TPictureInFrame {
  int Width = 0;
  int Height = 0;
  int PadTop = 0;
  int PadBottom = 0;
  int PadLeft = 0;
  int PadRight = 0;
  bool HasBars() const { return PadTop + PadBottom + PadLeft + PadRight > 0; }
};
// A picture of display aspect pictureAspect inside a frame of frameWidth x
// frameHeight shown at frameAspect: the whole frame when the shapes are
// within SameShapeTolerance, else letterboxed or pillarboxed, centred.
TPictureInFrame FitPicture(double pictureAspect, int frameWidth, int frameHeight,
                           double frameAspect);

// Rows or columns on each side of a picture: a crop or pads.
struct TPictureSides {
  int Top = 0;
  int Bottom = 0;
  int Left = 0;
  int Right = 0;
  bool Any() const { return Top + Bottom + Left + Right > 0; }
};

// The display aspect of the shown picture once the crop has cut it (the
// crop counts in the upright picture's pixels); the picture's own aspect
// when its size is unknown or the crop leaves nothing.
double CroppedAspect(const TShownPicture& shown, const TPictureSides& crop);

// A frame shape grown by pads around a frame of width x height, so that the
// frame's pixels keep their shape; the shape itself without pads.
AVRational PaddedAspect(AVRational shape, int width, int height, const TPictureSides& pads);

// The nearest even number, at least 2.
int EvenSize(double size);

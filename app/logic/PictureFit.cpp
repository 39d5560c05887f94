/*
 * Geometry for placing a source picture in a fixed output frame. ShownPicture turns the stream's
 * record upright and chooses its display aspect; FitPicture shrinks one side of the frame to that
 * aspect and splits what is left into even bars; CroppedAspect and PaddedAspect follow how a crop
 * or pads change the display shape. All are pure functions with no shared state.
 */
#include "PictureFit.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>

namespace {
bool QuarterTurned(const TVideoStreamInfo& video) {
  return video.Rotation == 90 || video.Rotation == 270;
}

}  // namespace

TShownPicture ShownPicture(const TVideoStreamInfo& video) {
  TShownPicture shown;
  if (video.Width <= 0 || video.Height <= 0) return shown;
  // An unknown sample aspect means square pixels; a square one is taken
  // exactly, as the record's single-precision aspect would blur it.
  const double bySize = static_cast<double>(video.Width) / video.Height;
  // The stored aspect is used only when it differs from Width/Height by more than 1e-4 relative:
  // 720x576 stored at 1.7778 keeps 1.7778, while 1920x1080 stored at about 1.7778 takes the exact
  // 1920/1080.
  const double stored = video.AspectRatio > 0 && std::fabs(video.AspectRatio / bySize - 1) > 1e-4
                            ? static_cast<double>(video.AspectRatio)
                            : bySize;
  const bool turned = QuarterTurned(video);
  shown.Width = turned ? video.Height : video.Width;
  shown.Height = turned ? video.Width : video.Height;
  // A quarter turn swaps the sides and inverts the aspect: 1920x1080 at 1.7778 turned 90 gives
  // 1080x1920 at 0.5625.
  shown.Aspect = turned ? 1.0 / stored : stored;
  return shown;
}

int EvenSize(double size) {
  // Rounds half of the size, then doubles it: 101.0 gives lround(50.5) = 51, so 102; 0.4 gives 0,
  // which is raised to 2.
  const long even = 2 * std::lround(size / 2);
  return static_cast<int>(even < 2 ? 2 : even);
}

TPictureInFrame FitPicture(double pictureAspect, int frameWidth, int frameHeight,
                           double frameAspect) {
  TPictureInFrame fit;
  fit.Width = frameWidth;
  fit.Height = frameHeight;
  if (pictureAspect <= 0 || frameAspect <= 0 || frameWidth <= 0 || frameHeight <= 0 ||
      std::fabs(pictureAspect / frameAspect - 1) <= SameShapeTolerance)
    return fit;
  // A narrower picture keeps the frame's height and loses width; a wider one keeps the width and
  // loses height. A 4:3 picture in 1920x1080 shown at 16:9 gets width EvenSize(1920 * 1.3333 /
  // 1.7778) = 1440.
  if (pictureAspect < frameAspect)
    fit.Width = EvenSize(frameWidth * pictureAspect / frameAspect);
  else
    fit.Height = EvenSize(frameHeight * frameAspect / pictureAspect);
  // Bars are even on each side; an odd remainder of the frame goes right
  // or down.
  fit.PadLeft = (frameWidth - fit.Width) / 2 / 2 * 2;
  // Left bar is half the spare room rounded down to even, and the right takes the rest: 1920 -
  // 1438 = 482 gives 241, so 240 left and 242 right.
  fit.PadRight = frameWidth - fit.Width - fit.PadLeft;
  fit.PadTop = (frameHeight - fit.Height) / 2 / 2 * 2;
  fit.PadBottom = frameHeight - fit.Height - fit.PadTop;
  return fit;
}

double CroppedAspect(const TShownPicture& shown, const TPictureSides& crop) {
  const int width = shown.Width - crop.Left - crop.Right;
  const int height = shown.Height - crop.Top - crop.Bottom;
  if (!crop.Any() || shown.Width <= 0 || shown.Height <= 0 || width <= 0 || height <= 0)
    return shown.Aspect;
  // The aspect is scaled by the share of width kept over the share of height kept: 1920x1080 at
  // 1.7778 with 240 cut from left and right keeps 1440/1920 = 0.75 of the width, giving 1.3333.
  return shown.Aspect * (static_cast<double>(width) / shown.Width) /
         (static_cast<double>(height) / shown.Height);
}

AVRational PaddedAspect(AVRational shape, int width, int height, const TPictureSides& pads) {
  if (!pads.Any() || width <= 0 || height <= 0 || shape.num <= 0 || shape.den <= 0) return shape;
  // Products are taken in 64 bits so they cannot overflow int, then reduced by their gcd: 4/3 on
  // 1440x1080 with 240 pads left and right gives 4*1920*1080 over 3*1080*1440, which reduces to
  // 16/9.
  int64_t num = shape.num * static_cast<int64_t>(width + pads.Left + pads.Right) * height;
  int64_t den = shape.den * static_cast<int64_t>(height + pads.Top + pads.Bottom) * width;
  const int64_t divisor = std::gcd(num, den);
  return {static_cast<int>(num / divisor), static_cast<int>(den / divisor)};
}

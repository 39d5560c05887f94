#include "PictureFit.h"

#include <cmath>
#include <cstdlib>

namespace {
bool QuarterTurned(const TVideoStreamInfo& video) {
  return video.Rotation == 90 || video.Rotation == 270;
}

// A number of the "aspect" syntax: digits with an optional point.
bool ReadNumber(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}
}  // namespace

TShownPicture ShownPicture(const TVideoStreamInfo& video) {
  TShownPicture shown;
  if (video.Width <= 0 || video.Height <= 0) return shown;
  // An unknown sample aspect means square pixels; a square one is taken
  // exactly, as the record's single-precision aspect would blur it.
  const double bySize = static_cast<double>(video.Width) / video.Height;
  const double stored = video.AspectRatio > 0 && std::fabs(video.AspectRatio / bySize - 1) > 1e-4
                            ? static_cast<double>(video.AspectRatio)
                            : bySize;
  const bool turned = QuarterTurned(video);
  shown.Width = turned ? video.Height : video.Width;
  shown.Height = turned ? video.Width : video.Height;
  shown.Aspect = turned ? 1.0 / stored : stored;
  return shown;
}

double ParseDisplayAspect(const std::string& text) {
  const size_t colon = text.find(':');
  double first = 0;
  double second = 0;
  if (colon == std::string::npos) return ReadNumber(text, first) && first > 0 ? first : 0;
  if (!ReadNumber(text.substr(0, colon), first) || !ReadNumber(text.substr(colon + 1), second) ||
      first <= 0 || second <= 0)
    return 0;
  return first / second;
}

int EvenSize(double size) {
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
  if (pictureAspect < frameAspect)
    fit.Width = EvenSize(frameWidth * pictureAspect / frameAspect);
  else
    fit.Height = EvenSize(frameHeight * frameAspect / pictureAspect);
  // Bars are even on each side; an odd remainder of the frame goes right
  // or down.
  fit.PadLeft = (frameWidth - fit.Width) / 2 / 2 * 2;
  fit.PadRight = frameWidth - fit.Width - fit.PadLeft;
  fit.PadTop = (frameHeight - fit.Height) / 2 / 2 * 2;
  fit.PadBottom = frameHeight - fit.Height - fit.PadTop;
  return fit;
}

// The frame hooks the job holds: the ranges the hook modules run in, the
// bitmap the custom hook gets, and the release of what the hooks keep. The
// picture path runs them (PictureHooks.cpp).
#include <algorithm>
#include <utility>

#include "FFmpeg.h"

void TCustomFFmpeg::SetHookRanges(std::vector<THookRange> ranges) {
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const THookRange& a, const THookRange& b) { return a.EndUs < b.EndUs; });
  Hooks.HookRanges = std::move(ranges);
  Hooks.HookRangeCount = static_cast<int>(Hooks.HookRanges.size());
  Hooks.HookRangeIndex = 0;
}

std::unique_ptr<TBitmap24> TCustomFFmpeg::CreateHookBitmap(int width, int height) {
  return std::make_unique<TBitmap24>(width, height);
}

void TCustomFFmpeg::ReleaseHookState() {
  ReleaseFrameHooks(Hooks.HookList);
  Hooks.HookBuffer.reset();
  Hooks.HookRgbBuffer.reset();
  Hooks.HookedPicture.reset();
  Hooks.ToRgbContext.reset();
  Hooks.FromRgbContext.reset();
  Hooks.HookBitmap.reset();
}

// The frame hooks of the picture path: before any output sees a decoded
// picture, the application's custom hook gets it as a bitmap, or the hook
// modules run on it (every picture, the pictures the before-hook handler
// lets through, or those inside the hook ranges). Both work on a copy that
// then replaces the decoded picture for every output.

#include <algorithm>
#include <exception>
#include <utility>

#include "FFMpegException.h"
#include "PicturePath.h"
#include "StageClock.h"
#include "Transcode.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LibraryErrors.h"
#include "binding/SwScaleHlpr.h"
#include "platform/Format.h"

namespace {
// Gives frame a writable buffer of that format and size, reusing the one it
// has when nobody else still refers to it.
bool ReadyPictureBuffer(AVFrame* frame, int format, int width, int height) {
  if (frame->buf[0] && frame->format == format && frame->width == width && frame->height == height)
    return AVUtilApi.av_frame_make_writable(frame) >= 0;
  AVUtilApi.av_frame_unref(frame);
  frame->format = format;
  frame->width = width;
  frame->height = height;
  return AVUtilApi.av_frame_get_buffer(frame, 0) >= 0;
}

const char* MessageOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace

void TPicturePath::PreProcess(const InputStream& input, AVFrame* picture) {
  ++Job.Hooks.HookFrameCounter;
  const int64_t pts = input.Pts;
  if (!Job.OnJobCustomHook && Job.Hooks.VideoHookUsed) DecideHookModules(pts);
  if (Video.Deinterlace && !DeinterlacePicture(picture))
    Log(TEngineLogLevel::Error, "Deinterlacing failed.");
  const bool modulesRun =
      !Job.OnJobCustomHook && Job.Hooks.VideoHookUsed && Job.Hooks.HookAction == haContinue;
  if (!Job.OnJobCustomHook && !modulesRun) return;
  AVFrame* working = HookWorkingCopy(picture);
  if (!working) {
    Log(TEngineLogLevel::Error, "hook buf malloc error.");
    return;
  }
  if (Job.OnJobCustomHook)
    RunCustomHook(working, pts);
  else
    RunHookModules(working, pts);
  if (!HandOnHookedPicture(picture, working)) Log(TEngineLogLevel::Error, "hook buf malloc error.");
}

// The before-hook handler decides, or else the hook ranges; the decision
// stays as it was when neither is there.
void TPicturePath::DecideHookModules(int64_t pts) {
  if (Job.OnJobBeforeHook) {
    try {
      Job.OnJobBeforeHook(&Job, pts, Job.Hooks.HookAction);
    } catch (...) {
      Log(TEngineLogLevel::Error,
          Format("Error occurs OnBeforeHook: %s", {MessageOf(std::current_exception())}));
      Job.Hooks.HookAction = haStop;
    }
    if (Job.Hooks.HookAction == haStop) Job.Hooks.VideoHookUsed = false;
  } else if (!Job.Hooks.HookRanges.empty()) {
    DecideByHookRanges(pts);
  }
}

// Ranges are sorted by end and pictures come in time order, so the search
// resumes at the range of the last hooked picture.
void TPicturePath::DecideByHookRanges(int64_t pts) {
  Job.Hooks.HookAction = haIgnore;
  const int last = static_cast<int>(Job.Hooks.HookRanges.size()) - 1;
  for (int index = Job.Hooks.HookRangeIndex; index <= last; ++index) {
    const THookRange& range = Job.Hooks.HookRanges[index];
    if (range.StartUs <= pts && pts <= range.EndUs) {
      Job.Hooks.HookRangeIndex = index;
      Job.Hooks.HookAction = haContinue;
      return;
    }
    if (index == last && range.EndUs < pts) {
      Job.Hooks.HookAction = haStop;
      Job.Hooks.VideoHookUsed = false;
    }
  }
}

// The decoded (or deinterlaced) picture copied into the job's own buffer;
// nullptr when there is no memory for it.
AVFrame* TPicturePath::HookWorkingCopy(const AVFrame* picture) {
  if (!Job.Hooks.HookBuffer) Job.Hooks.HookBuffer.reset(AVUtilApi.av_frame_alloc());
  AVFrame* working = Job.Hooks.HookBuffer.get();
  if (!working || !ReadyPictureBuffer(working, picture->format, picture->width, picture->height))
    return nullptr;
  AVUtilApi.av_image_copy(working->data, working->linesize,
                          const_cast<const uint8_t**>(picture->data), picture->linesize,
                          static_cast<AVPixelFormat>(picture->format), picture->width,
                          picture->height);
  return working;
}

void TPicturePath::RunCustomHook(AVFrame* working, int64_t pts) {
  const int width = working->width;
  const int height = working->height;
  PrepareHookBitmap(width, height);
  AVFrame* rgb = HookRgbPicture(working);
  bool stop = !rgb;
  if (rgb) {
    TBitmap24& bitmap = *Job.Hooks.HookBitmap;
    bitmap.CopyPixelsFrom(rgb->data[0], rgb->linesize[0], width, height);
    bool update = true;
    {
      TCanvasGuard canvas(bitmap);
      try {
        Job.OnJobCustomHook(&Job, &bitmap, Job.Hooks.HookFrameCounter, pts, update, stop);
      } catch (...) {
        Log(TEngineLogLevel::Error,
            Format("Error occurs OnCustomHook: %s", {MessageOf(std::current_exception())}));
        update = false;
      }
    }
    if (update) {
      bitmap.CopyPixelsTo(rgb->data[0], rgb->linesize[0], width, height);
      if (rgb != working && !ConvertFromHookRgb(rgb, working)) stop = true;
    }
  }
  if (stop) SwitchOffHooks();
}

// The bitmap has the size of the picture it shows: a decoder that changes
// its picture size gets a bitmap of the new size.
void TPicturePath::PrepareHookBitmap(int width, int height) {
  if (!Job.Hooks.HookBitmap) {
    Job.Hooks.HookBitmap = TCustomFFmpeg::CreateHookBitmap(width, height);
    return;
  }
  TBitmap24& bitmap = *Job.Hooks.HookBitmap;
  if (bitmap.Width() == width && bitmap.Height() == height) return;
  {
    TCanvasGuard canvas(bitmap);
    bitmap.SetSize(width, height);
  }
  Log(TEngineLogLevel::Info,
      Format("The hook bitmap follows the picture size: %dx%d", {width, height}));
}

// The working picture in the hook's format: itself when it already has that
// format, else converted; nullptr when no converter can be had.
AVFrame* TPicturePath::HookRgbPicture(AVFrame* working) {
  if (working->format == Job.Hooks.HookRgbFormat) return working;
  const int width = working->width;
  const int height = working->height;
  // The cached-context call frees the context it is given when it makes a
  // new one, so the handle lets go of it first.
  Job.Hooks.ToRgbContext.reset(SwScaleApi.sws_getCachedContext(
      Job.Hooks.ToRgbContext.release(), width, height, static_cast<AVPixelFormat>(working->format),
      width, height, Job.Hooks.HookRgbFormat, SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!Job.Hooks.HookRgbBuffer) Job.Hooks.HookRgbBuffer.reset(AVUtilApi.av_frame_alloc());
  AVFrame* rgb = Job.Hooks.HookRgbBuffer.get();
  if (!Job.Hooks.ToRgbContext) {
    Log(TEngineLogLevel::Error, "Cannot initialize the toRGB conversion context");
    return nullptr;
  }
  if (!rgb || !ReadyPictureBuffer(rgb, Job.Hooks.HookRgbFormat, width, height)) {
    Log(TEngineLogLevel::Error, "hook buf malloc error.");
    return nullptr;
  }
  SwScaleApi.sws_scale(Job.Hooks.ToRgbContext.get(), working->data, working->linesize, 0, height,
                       rgb->data, rgb->linesize);
  return rgb;
}

bool TPicturePath::ConvertFromHookRgb(AVFrame* rgb, AVFrame* working) {
  Job.Hooks.FromRgbContext.reset(SwScaleApi.sws_getCachedContext(
      Job.Hooks.FromRgbContext.release(), rgb->width, rgb->height, Job.Hooks.HookRgbFormat,
      working->width, working->height, static_cast<AVPixelFormat>(working->format), SWS_BICUBIC,
      nullptr, nullptr, nullptr));
  if (!Job.Hooks.FromRgbContext) {
    Log(TEngineLogLevel::Error, "Cannot initialize the fromRGB conversion context");
    return false;
  }
  SwScaleApi.sws_scale(Job.Hooks.FromRgbContext.get(), rgb->data, rgb->linesize, 0, rgb->height,
                       working->data, working->linesize);
  return true;
}

void TPicturePath::RunHookModules(AVFrame* working, int64_t pts) const {
  FrameHookPicture picture{};
  for (int plane = 0; plane < 4; ++plane) {
    picture.data[plane] = working->data[plane];
    picture.linesize[plane] = working->linesize[plane];
  }
  ProcessFrameHooks(Job.Hooks.HookList, picture, working->format, working->width, working->height,
                    pts);
}

// The decoded picture keeps its properties and takes the processed pixels.
// The outputs hold a reference of their own, so the copy stays valid for
// every one of them and for a filter chain that keeps pictures.
bool TPicturePath::HandOnHookedPicture(AVFrame* picture, AVFrame* working) {
  if (!Job.Hooks.HookedPicture) Job.Hooks.HookedPicture.reset(AVUtilApi.av_frame_alloc());
  AVFrame* hooked = Job.Hooks.HookedPicture.get();
  if (!hooked || AVUtilApi.av_frame_ref(hooked, working) < 0) return false;
  if (AVUtilApi.av_frame_copy_props(hooked, picture) < 0) {
    AVUtilApi.av_frame_unref(hooked);
    return false;
  }
  AVUtilApi.av_frame_unref(picture);
  AVUtilApi.av_frame_move_ref(picture, hooked);
  return true;
}

void TPicturePath::SwitchOffHooks() {
  Job.OnJobCustomHook = nullptr;
  Job.Hooks.HookAction = haStop;
  Job.Hooks.VideoHookUsed = false;
}

// The video path: deinterlacing of decoded pictures, and per output stream
// the frame-rate synchronisation with drops and duplicates, crop, scale,
// pad and encode.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "FFMpegException.h"
#include "FFmpeg.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFilterHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LibraryErrors.h"
#include "binding/SwScaleHlpr.h"
#include "platform/Format.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/video_enc_params.h>
}

namespace {
constexpr double DropThreshold = -1.1;
// A picture more than this many slots after the next free one goes to its
// own slot; a smaller lateness is jitter and takes the next free slot.
constexpr double LateSlotThreshold = 0.6;

// Bytes from one pixel to the next in each plane of the format.
std::array<int, 4> PlaneSteps(const AVPixFmtDescriptor* descriptor) {
  std::array<int, 4> steps{};
  for (int component = 0; component < descriptor->nb_components; ++component) {
    const AVComponentDescriptor& c = descriptor->comp[component];
    steps[c.plane] = std::max(steps[c.plane], c.step);
  }
  return steps;
}

bool IsChromaPlane(const AVPixFmtDescriptor* descriptor, int plane) {
  return (plane == 1 || plane == 2) && !(descriptor->flags & AV_PIX_FMT_FLAG_RGB);
}

// Moves the plane pointers of a view by rows and columns of luma pixels.
bool OffsetView(AVFrame* view, int pixFmt, int rows, int columns) {
  const AVPixFmtDescriptor* descriptor =
      AVUtilApi.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(pixFmt));
  if (!descriptor || (descriptor->flags &
                      (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL)))
    return false;
  const std::array<int, 4> steps = PlaneSteps(descriptor);
  for (int plane = 0; plane < 4 && view->data[plane]; ++plane) {
    const bool chroma = IsChromaPlane(descriptor, plane);
    const int planeRows = chroma ? rows >> descriptor->log2_chroma_h : rows;
    const int planeColumns = chroma ? columns >> descriptor->log2_chroma_w : columns;
    view->data[plane] += static_cast<ptrdiff_t>(planeRows) * view->linesize[plane] +
                         static_cast<ptrdiff_t>(planeColumns) * steps[plane];
  }
  return true;
}

void FillRows(uint8_t* start, int lineSize, int bytes, int rows, uint8_t value) {
  for (int row = 0; row < rows; ++row)
    std::memset(start + static_cast<ptrdiff_t>(row) * lineSize, value, bytes);
}

// Paints the borders around the inner picture of each plane with the pad
// colour (luma, blue and red difference); the inside stays as it is.
void PaintPadBorders(AVFrame* picture, int top, int bottom, int left, int right,
                     const std::array<int, 3>& color) {
  const AVPixFmtDescriptor* descriptor =
      AVUtilApi.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture->format));
  if (!descriptor) return;
  const std::array<int, 4> steps = PlaneSteps(descriptor);
  const bool yuv = !(descriptor->flags & AV_PIX_FMT_FLAG_RGB);
  for (int plane = 0; plane < 4 && picture->data[plane]; ++plane) {
    const bool chroma = IsChromaPlane(descriptor, plane);
    const int shiftH = chroma ? descriptor->log2_chroma_h : 0;
    const int shiftW = chroma ? descriptor->log2_chroma_w : 0;
    const int step = steps[plane];
    const int height = AV_CEIL_RSHIFT(picture->height, shiftH);
    const int width = AV_CEIL_RSHIFT(picture->width, shiftW) * step;
    const int padTop = top >> shiftH;
    const int padBottom = bottom >> shiftH;
    const int padLeft = (left >> shiftW) * step;
    const int padRight = (right >> shiftW) * step;
    const uint8_t value =
        yuv && plane < 3 ? static_cast<uint8_t>(color[plane]) : static_cast<uint8_t>(0);
    uint8_t* data = picture->data[plane];
    const int lineSize = picture->linesize[plane];
    FillRows(data, lineSize, width, padTop, value);
    FillRows(data + static_cast<ptrdiff_t>(height - padBottom) * lineSize, lineSize, width,
             padBottom, value);
    for (int row = padTop; row < height - padBottom; ++row) {
      uint8_t* line = data + static_cast<ptrdiff_t>(row) * lineSize;
      std::memset(line, value, padLeft);
      std::memset(line + width - padRight, value, padRight);
    }
  }
}

// The area-weighted mean of the blocks' quantisers on the scale of the
// MPEG-4 family (1 to 31); 0 when the parameters say nothing usable.
double MeanQuantiser(const AVVideoEncParams& params, size_t size) {
  double sum = 0;
  double area = 0;
  const auto* base = reinterpret_cast<const uint8_t*>(&params);
  for (unsigned index = 0; index < params.nb_blocks; ++index) {
    const size_t offset = params.blocks_offset + index * params.block_size;
    if (offset + sizeof(AVVideoBlockParams) > size) break;
    const auto* block = reinterpret_cast<const AVVideoBlockParams*>(base + offset);
    const double blockArea = static_cast<double>(block->w) * block->h;
    sum += (params.qp + block->delta_qp) * blockArea;
    area += blockArea;
  }
  const double value = area > 0 ? sum / area : params.qp;
  switch (params.type) {
    case AV_VIDEO_ENC_PARAMS_MPEG2:  // twice the MPEG-4 quantiser
      return value / 2;
    case AV_VIDEO_ENC_PARAMS_H264:  // logarithmic: six steps double it
      return 0.85 * std::pow(2.0, (value - 12) / 6);
    default:
      return 0;
  }
}

bool BuildDeinterlacer(TDeinterlacer& deinterlacer, const AVFrame* picture) {
  deinterlacer.Graph.reset(AVFilterApi.avfilter_graph_alloc());
  AVFilterGraph* graph = deinterlacer.Graph.get();
  if (!graph) return false;
  const std::string arguments =
      PictureSourceArguments(picture->width, picture->height, picture->format, AVRational{1, 1});
  if (AVFilterApi.avfilter_graph_create_filter(&deinterlacer.Source,
                                               AVFilterApi.avfilter_get_by_name("buffer"), "src",
                                               arguments.c_str(), nullptr, graph) < 0 ||
      AVFilterApi.avfilter_graph_create_filter(&deinterlacer.Sink,
                                               AVFilterApi.avfilter_get_by_name("buffersink"),
                                               "out", nullptr, nullptr, graph) < 0)
    return false;
  if (ParseChainBetween(graph, deinterlacer.Source, deinterlacer.Sink, "pp=fd") < 0 ||
      AVFilterApi.avfilter_graph_config(graph, nullptr) < 0)
    return false;
  deinterlacer.Width = picture->width;
  deinterlacer.Height = picture->height;
  deinterlacer.PixFmt = picture->format;
  return true;
}
}  // namespace

// Replaces the decoded picture by its deinterlaced form; false when the
// picture stays as decoded.
bool TCustomFFmpeg::DeinterlacePicture(AVFrame* picture) {
  TDeinterlacer& deinterlacer = Tables->Deinterlacer;
  if (!deinterlacer.Graph || deinterlacer.Width != picture->width ||
      deinterlacer.Height != picture->height || deinterlacer.PixFmt != picture->format) {
    if (!BuildDeinterlacer(deinterlacer, picture)) {
      deinterlacer.Graph.reset();
      return false;
    }
  }
  if (!deinterlacer.Output) deinterlacer.Output.reset(AVUtilApi.av_frame_alloc());
  if (!deinterlacer.Output) return false;
  if (AVFilterApi.av_buffersrc_add_frame_flags(deinterlacer.Source, picture,
                                               AV_BUFFERSRC_FLAG_KEEP_REF) < 0 ||
      AVFilterApi.av_buffersink_get_frame(deinterlacer.Sink, deinterlacer.Output.get()) < 0)
    return false;
  AVUtilApi.av_frame_unref(picture);
  AVUtilApi.av_frame_move_ref(picture, deinterlacer.Output.get());
  return true;
}

// The quantiser the source picture was coded with, in lambda units, from
// the coding parameters the decoder exports; the picture's own quality when
// there are none.
float TCustomFFmpeg::SourcePictureQuality(const AVFrame* picture) const {
  for (int index = 0; index < picture->nb_side_data; ++index) {
    const AVFrameSideData* side = picture->side_data[index];
    if (side->type != AV_FRAME_DATA_VIDEO_ENC_PARAMS || side->size < sizeof(AVVideoEncParams))
      continue;
    const auto* params = reinterpret_cast<const AVVideoEncParams*>(side->data);
    const double quantiser = MeanQuantiser(*params, side->size);
    if (quantiser > 0) return static_cast<float>(quantiser * FF_QP2LAMBDA);
  }
  return static_cast<float>(picture->quality);
}

// How many times the picture is written: 0 drops it, more than 1 repeats it.
int TCustomFFmpeg::VideoFramesToWrite(OutputStream& output) {
  const double timeBase = av_q2d(output.Encoder->time_base);
  const double syncIpts = static_cast<double>(output.SyncInput->Pts - Timing.SeekTimeUs) / 1e6;
  const int method = Video.VideoSyncMethod;
  int count = 1;
  if (method > VideoSyncPassThrough || (method != VideoSyncPassThrough && timeBase > 0.001)) {
    const double behind = syncIpts / timeBase - static_cast<double>(output.SyncOpts);
    if (behind < DropThreshold)
      count = 0;
    else if (method == VideoSyncInputClock) {
      // Following the input clock never goes back to a position already
      // written: such a picture is dropped instead.
      const int64_t position = std::llrint(syncIpts / timeBase);
      if (position < output.SyncOpts)
        count = 0;
      else
        output.SyncOpts = position;
    } else if (behind > LateSlotThreshold) {
      // Up to and including this picture's own slot: the slots before it
      // repeat the picture before, and this one is shown at its own time.
      count = static_cast<int>(std::nearbyint(behind + 1));
    }
    if (count == 0) {
      ++Stats.FramesDrop;
      if (VerbosityReaches(TEngineLogLevel::All)) Log(TEngineLogLevel::Info, "*** drop!");
    } else if (count > 1) {
      Stats.FramesDup += count - 1;
      if (VerbosityReaches(TEngineLogLevel::All))
        Log(TEngineLogLevel::Info, Format("*** %d dup!", {count - 1}));
    }
  } else {
    // Pictures keep their own times; one that would land on a position
    // already written (an output rate below the input's) is left out, as
    // encoders and muxers take no timestamp twice.
    const int64_t position = std::llrint(syncIpts / timeBase);
    if (output.FrameNumber > 0 && position < output.SyncOpts) {
      count = 0;
      ++Stats.FramesDrop;
    } else {
      output.SyncOpts = position;
    }
  }
  return std::min(count, Timing.MaxFrames[AVMEDIA_TYPE_VIDEO] - output.FrameNumber);
}

// A decoder that changes its picture size or format mid-stream: from now on
// the scaler brings its pictures to the output size.
bool TCustomFFmpeg::AdaptToPicture(OutputStream& output, const AVFrame* picture) const {
  const AVCodecContext* enc = output.Encoder;
  const int width = picture->width - Video.CropLeft - Video.CropRight;
  const int height = picture->height - Video.CropTop - Video.CropBottom;
  if (width <= 0 || height <= 0) return false;
  if (!output.TempPicture) {
    output.TempPicture.reset(AVUtilApi.av_frame_alloc());
    if (!output.TempPicture) return false;
    output.TempPicture->format = enc->pix_fmt;
    output.TempPicture->width = enc->width;
    output.TempPicture->height = enc->height;
    if (AVUtilApi.av_frame_get_buffer(output.TempPicture.get(), 0) < 0) return false;
  }
  // The cached-context call frees the context it is given when it makes a
  // new one (or fails), so the handle lets go of it first.
  output.ScaleContext.reset(SwScaleApi.sws_getCachedContext(
      output.ScaleContext.release(), width, height, static_cast<AVPixelFormat>(picture->format),
      enc->width - output.PadLeft - output.PadRight, enc->height - output.PadTop - output.PadBottom,
      enc->pix_fmt, Runtime.ScalerFlags, nullptr, nullptr, nullptr));
  if (!output.ScaleContext) return false;
  output.VideoResample = true;
  output.ResampleHeight = height;
  output.SourceWidth = picture->width;
  output.SourceHeight = picture->height;
  output.SourcePixFmt = picture->format;
  return true;
}

// The picture as the encoder wants it: cropped (a view), scaled into the
// output picture, padded around.
AVFrame* TCustomFFmpeg::FormatPicture(OutputStream& output, AVFrame* picture) {
  const AVCodecContext* enc = output.Encoder;
  AVFrame* formatted = picture;
  if ((picture->width != output.SourceWidth || picture->height != output.SourceHeight ||
       picture->format != output.SourcePixFmt) &&
      !AdaptToPicture(output, picture)) {
    LogLibraryFailure("error cropping picture");
    return nullptr;
  }
  if (output.VideoCrop) {
    AVFrame* view = output.EncodeFrame.get();
    AVUtilApi.av_frame_unref(view);
    if (AVUtilApi.av_frame_ref(view, picture) < 0 ||
        !OffsetView(view, picture->format, output.TopBand, output.LeftBand)) {
      AVUtilApi.av_frame_unref(view);
      LogLibraryFailure("error cropping picture");
      return nullptr;
    }
    view->width = picture->width - Video.CropLeft - Video.CropRight;
    view->height = picture->height - Video.CropTop - Video.CropBottom;
    formatted = view;
  }
  if (!output.VideoPad && !output.VideoResample) return formatted;
  AVFrame* target = WritableOutputPicture(output);
  AVFrame inner = *target;  // a view; owns nothing
  if (output.VideoPad && !OffsetView(&inner, enc->pix_fmt, output.PadTop, output.PadLeft)) {
    LogLibraryFailure("error padding picture");
    return nullptr;
  }
  if (output.VideoResample) {
    SwScaleApi.sws_scale(output.ScaleContext.get(), formatted->data, formatted->linesize, 0,
                         output.ResampleHeight, inner.data, inner.linesize);
  } else {
    AVUtilApi.av_image_copy(inner.data, inner.linesize,
                            const_cast<const uint8_t**>(formatted->data), formatted->linesize,
                            static_cast<AVPixelFormat>(formatted->format), formatted->width,
                            formatted->height);
  }
  if (output.VideoPad)
    PaintPadBorders(target, output.PadTop, output.PadBottom, output.PadLeft, output.PadRight,
                    Video.PadColor);
  target->interlaced_frame = picture->interlaced_frame;
  target->top_field_first = picture->top_field_first;
  if (formatted == output.EncodeFrame.get()) AVUtilApi.av_frame_unref(output.EncodeFrame.get());
  return target;
}

// Every pixel of the output picture is written anew for each picture (the
// scaled or copied inside, the painted pads), so a buffer that the kept last
// picture still holds is swapped for the spare one instead of being copied.
AVFrame* TCustomFFmpeg::WritableOutputPicture(OutputStream& output) {
  AVFrame* current = output.TempPicture.get();
  if (!AVUtilApi.av_frame_is_writable(current)) {
    TFramePtr& spare = output.SparePicture;
    if (spare && (spare->width != current->width || spare->height != current->height ||
                  spare->format != current->format))
      spare.reset();
    if (!spare) {
      spare.reset(AVUtilApi.av_frame_alloc());
      if (!spare) throw FFMpegException("av_malloc fail");
      spare->format = current->format;
      spare->width = current->width;
      spare->height = current->height;
      if (AVUtilApi.av_frame_get_buffer(spare.get(), 0) < 0)
        throw FFMpegException("av_malloc fail");
    }
    std::swap(output.TempPicture, spare);
  }
  // Still held (by the encoder too): then the library copies.
  if (AVUtilApi.av_frame_make_writable(output.TempPicture.get()) < 0)
    throw FFMpegException("av_malloc fail");
  return output.TempPicture.get();
}

int TCustomFFmpeg::EncodePicture(OutputStream& output, AVFrame* encoded, AVFrame* decoded) {
  const AVCodecContext* enc = output.Encoder;
  const int optionFlags = Generic.CodecOptionContexts[AVMEDIA_TYPE_VIDEO]
                              ? Generic.CodecOptionContexts[AVMEDIA_TYPE_VIDEO]->flags
                              : enc->flags;
  encoded->interlaced_frame = decoded->interlaced_frame;
  if (optionFlags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME))
    encoded->top_field_first =
        Video.TopFieldFirst == -1 ? decoded->top_field_first : Video.TopFieldFirst;
  const InputStream& source = *Tables->InputStreamTable[output.SourceIndex];
  const float ownQuality =
      FileStreams.Outputs[output.FileIndex].Streams[output.StreamIndex].Quality;
  encoded->quality =
      static_cast<int>(std::nearbyint(Video.SameQuality ? source.Quality : ownQuality));
  if (Video.MeThreshold == 0) encoded->pict_type = AV_PICTURE_TYPE_NONE;
  encoded->pts = output.SyncOpts;
  const int result = SendAndWritePackets(output, encoded, &Stats.VideoSize);
  ThrowOnLibraryError(result, "Video encoding failed");
  return result;
}

void TCustomFFmpeg::DoVideoOut(OutputStream& output, InputStream& /*input*/, AVFrame* picture,
                               int& frameSize) {
  frameSize = 0;
  const int count = VideoFramesToWrite(output);
  if (count <= 0) return;
  AVFrame* final = FormatPicture(output, picture);
  if (!final) return;
  // A gap before this picture (a decoder that left pictures out, a slower
  // clock after a filter) is filled with the picture before it: this one
  // starts at its own time.
  AVFrame* previous =
      output.LastPicture && output.LastPicture->buf[0] ? output.LastPicture.get() : nullptr;
  for (int copy = 0; copy < count; ++copy) {
    if (copy > 0) TThread::PausePoint();
    if (StopFlag) break;
    AVFrame* shown = previous && copy < count - 1 ? previous : final;
    const int written = EncodePicture(output, shown, picture);
    if (written > 0) frameSize = written;
    ++output.SyncOpts;
    ++output.FrameNumber;
  }
  KeepLastPicture(output, final);
  if (final == output.EncodeFrame.get()) AVUtilApi.av_frame_unref(output.EncodeFrame.get());
}

void TCustomFFmpeg::KeepLastPicture(OutputStream& output, const AVFrame* picture) {
  if (!output.LastPicture) output.LastPicture.reset(AVUtilApi.av_frame_alloc());
  if (!output.LastPicture) throw FFMpegException("av_malloc fail");
  AVUtilApi.av_frame_unref(output.LastPicture.get());
  if (AVUtilApi.av_frame_ref(output.LastPicture.get(), picture) < 0)
    throw FFMpegException("av_malloc fail");
}

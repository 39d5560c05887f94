// Turning decoded pictures upright: a stream whose display matrix turns or
// mirrors its pictures gets them turned by libavfilter ("transpose",
// "hflip", "vflip") right after decoding, so that the hooks, the crop, the
// scaler and the pads all see the picture as it is meant to be shown, and
// the outputs need no display matrix of their own.
#include "FFMpegException.h"
#include "FFmpeg.h"
#include "binding/AVFilterHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LibraryErrors.h"
#include "platform/Format.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace {
[[noreturn]] void CannotTurnUpright(const InputStream& input, int code) {
  throw FFMpegException(
      WithLibraryReason(Format("Cannot turn the pictures of input stream #%d.%d upright",
                               {input.FileIndex, input.StreamIndex}),
                        code));
}

AVFilterContext* CreateFilter(AVFilterGraph* graph, const char* filterName,
                              const char* instanceName, const std::string& arguments, int& code) {
  AVFilterContext* context = nullptr;
  code = AVFilterApi.avfilter_graph_create_filter(
      &context, AVFilterApi.avfilter_get_by_name(filterName), instanceName,
      arguments.empty() ? nullptr : arguments.c_str(), nullptr, graph);
  return code < 0 ? nullptr : context;
}
}  // namespace

void TCustomFFmpeg::BuildUprightTurn(InputStream& input, const AVFrame* picture) {
  TUprightTurn& turn = input.Upright;
  turn.Source = turn.Sink = nullptr;
  turn.Graph.reset(AVFilterApi.avfilter_graph_alloc());
  if (!turn.Graph) CannotTurnUpright(input, AVERROR(ENOMEM));
  AVFilterGraph* graph = turn.Graph.get();
  int code = 0;
  turn.Source = CreateFilter(graph, "buffer", "src",
                             PictureSourceArguments(picture->width, picture->height,
                                                    picture->format, picture->sample_aspect_ratio),
                             code);
  if (turn.Source) turn.Sink = CreateFilter(graph, "buffersink", "out", "", code);
  if (code >= 0)
    code = ParseChainBetween(graph, turn.Source, turn.Sink, input.Orientation.UprightChain);
  if (code >= 0) code = AVFilterApi.avfilter_graph_config(graph, nullptr);
  if (code < 0) {
    turn.Graph.reset();
    CannotTurnUpright(input, code);
  }
  turn.Width = picture->width;
  turn.Height = picture->height;
  turn.PixFmt = picture->format;
}

void TCustomFFmpeg::TurnUpright(InputStream& input, AVFrame* picture) {
  // The picture is shown as it is from here on.
  AVUtilApi.av_frame_remove_side_data(picture, AV_FRAME_DATA_DISPLAYMATRIX);
  if (!*input.Orientation.UprightChain) return;
  TUprightTurn& turn = input.Upright;
  if (!turn.Graph || turn.Width != picture->width || turn.Height != picture->height ||
      turn.PixFmt != picture->format)
    BuildUprightTurn(input, picture);
  if (!turn.Output) turn.Output.reset(AVUtilApi.av_frame_alloc());
  if (!turn.Output) CannotTurnUpright(input, AVERROR(ENOMEM));
  int code =
      AVFilterApi.av_buffersrc_add_frame_flags(turn.Source, picture, AV_BUFFERSRC_FLAG_KEEP_REF);
  if (code >= 0) code = AVFilterApi.av_buffersink_get_frame(turn.Sink, turn.Output.get());
  if (code < 0) CannotTurnUpright(input, code);
  AVUtilApi.av_frame_remove_side_data(turn.Output.get(), AV_FRAME_DATA_DISPLAYMATRIX);
  AVUtilApi.av_frame_unref(picture);
  AVUtilApi.av_frame_move_ref(picture, turn.Output.get());
}

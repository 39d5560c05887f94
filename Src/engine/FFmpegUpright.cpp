// Turning decoded pictures upright: a stream whose display matrix turns or
// mirrors its pictures gets them turned by libavfilter ("transpose",
// "hflip", "vflip") right after decoding, so that the hooks, the crop, the
// scaler and the pads all see the picture as it is meant to be shown, and
// the outputs need no display matrix of their own.

#include "FFMpegException.h"
#include "PictureGraph.h"
#include "PicturePath.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LibraryErrors.h"
#include "platform/Format.h"

namespace {
[[noreturn]] void CannotTurnUpright(const InputStream& input, int code) {
  throw FFMpegException(
      WithLibraryReason(Format("Cannot turn the pictures of input stream #%d.%d upright",
                               {input.FileIndex, input.StreamIndex}),
                        code));
}

}  // namespace

void TPicturePath::TurnUpright(const InputStream& input, AVFrame* picture) {
  // The picture is shown as it is from here on.
  AVUtilApi.av_frame_remove_side_data(picture, AV_FRAME_DATA_DISPLAYMATRIX);
  TPictureInput& pictures = In(input);
  if (!*pictures.Orientation.UprightChain) return;
  TPictureGraph& turn = pictures.Upright;
  int code = 0;
  if (!turn.Takes(picture))
    code = turn.Build(TPictureFormat::Of(picture), pictures.Orientation.UprightChain);
  if (code >= 0) code = turn.FilterInPlace(picture);
  if (code < 0) CannotTurnUpright(input, code);
  AVUtilApi.av_frame_remove_side_data(picture, AV_FRAME_DATA_DISPLAYMATRIX);
}

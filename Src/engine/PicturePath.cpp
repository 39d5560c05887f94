#include "PicturePath.h"

#include <algorithm>
#include <cmath>

#include "FFMpegException.h"
#include "StageClock.h"
#include "Transcode.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFilterHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LibraryErrors.h"
#include "binding/Orientation.h"
#include "platform/Format.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavutil/video_enc_params.h>
}

namespace {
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
}  // namespace

TPicturePath::TPicturePath(TCustomFFmpeg& job, TTranscode& transcode) : TStage(job, transcode) {}

TPicturePath::TPictureOutput& TPicturePath::Of(const OutputStream& output) {
  return RecordOf(outputs_, output.Index, Transcode.Tables.OutputStreamTable.size());
}

TPicturePath::TPictureInput& TPicturePath::In(const InputStream& input) {
  return RecordOf(inputs_, input.Index, Transcode.Tables.InputStreamTable.size());
}

// The size and sample aspect of the stream's pictures once turned upright.
void TPicturePath::OpenInput(const InputStream& input, const TOrientation& orientation) {
  const AVCodecContext* dec = input.Decoder;
  AVRational aspect = input.Stream->sample_aspect_ratio.num != 0 ? input.Stream->sample_aspect_ratio
                                                                 : dec->sample_aspect_ratio;
  if (orientation.SwapsSides && aspect.num != 0) aspect = AVRational{aspect.den, aspect.num};
  TPictureInput& pictures = In(input);
  pictures.Orientation = orientation;
  pictures.Width = orientation.SwapsSides ? dec->height : dec->width;
  pictures.Height = orientation.SwapsSides ? dec->width : dec->height;
  pictures.Aspect = aspect;
}

void TPicturePath::Prepare(const InputStream& input, AVFrame* picture) {
  In(input).Quality = SourcePictureQuality(picture);
  TurnUpright(input, picture);
  PreProcess(input, picture);
}

bool TPicturePath::HasGraph(const OutputStream& output) const {
  return output.Index < static_cast<int>(outputs_.size()) && outputs_[output.Index].Graph.Built();
}

std::string TPicturePath::ReferenceChain(const OutputStream& output) {
  return HasGraph(output) ? Of(output).ReferenceChain : std::string();
}

// Replaces the decoded picture by its deinterlaced form; false when the
// picture stays as decoded.
bool TPicturePath::DeinterlacePicture(AVFrame* picture) {
  TPictureGraph& deinterlacer = deinterlacer_;
  if (!deinterlacer.Takes(picture) &&
      deinterlacer.Build({picture->width, picture->height, picture->format, AVRational{1, 1}},
                         "pp=fd") < 0)
    return false;
  return deinterlacer.FilterInPlace(picture) >= 0;
}

// The quantiser the source picture was coded with, in lambda units, from
// the coding parameters the decoder exports; the picture's own quality when
// there are none.
float TPicturePath::SourcePictureQuality(const AVFrame* picture) {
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

// Whether the output's pictures fill the slots of its rate, dropped and
// repeated by the graph's rate step; otherwise they keep their own times.
// Automatic: a constant rate unless the output's clock is 1 ms or finer.
bool TPicturePath::AtConstantRate(const OutputStream& output) const {
  const int method = Video.VideoSyncMethod;
  return method == VideoSyncConstantRate ||
         (method == VideoSyncAutomatic && av_q2d(output.Encoder->time_base) > 0.001);
}

// The picture's place on the encoder's clock: the slot the rate step gave
// it, or its own time. A picture that would land on a place already written
// (a clock coarser than the pictures' times, an input clock going back) is
// left out, as encoders and muxers take no time twice: none then.
std::optional<int64_t> TPicturePath::PictureSlot(OutputStream& output, const AVFrame* picture) {
  if (picture->pts == AV_NOPTS_VALUE) return output.SyncOpts;
  const AVRational graphClock = AVFilterApi.av_buffersink_get_time_base(Of(output).Graph.Sink());
  const int64_t slot = AVUtilApi.av_rescale_q(picture->pts, graphClock, output.Encoder->time_base);
  if (output.FrameNumber == 0 || slot >= output.SyncOpts) return slot;
  ++Stats.FramesDrop;
  if (VerbosityReaches(TEngineLogLevel::All)) Log(TEngineLogLevel::Info, "*** drop!");
  return std::nullopt;
}

int TPicturePath::EncodePicture(const OutputStream& output, AVFrame* picture) {
  const AVCodecContext* enc = output.Encoder;
  const int optionFlags = Job.Generic.CodecOptionContexts[AVMEDIA_TYPE_VIDEO]
                              ? Job.Generic.CodecOptionContexts[AVMEDIA_TYPE_VIDEO]->flags
                              : enc->flags;
  if ((optionFlags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME)) &&
      Video.TopFieldFirst != -1)
    picture->top_field_first = Video.TopFieldFirst;
  const InputStream& source = *Transcode.Tables.InputStreamTable[output.SourceIndex];
  const float ownQuality =
      FileStreams.Outputs[output.FileIndex].Streams[output.StreamIndex].Quality;
  picture->quality =
      static_cast<int>(std::nearbyint(Video.SameQuality ? In(source).Quality : ownQuality));
  if (Video.MeThreshold == 0) picture->pict_type = AV_PICTURE_TYPE_NONE;
  picture->pts = output.SyncOpts;
  return Transcode.EncodePicture(output, picture);
}

void TPicturePath::Write(OutputStream& output, AVFrame* picture, int& frameSize) {
  frameSize = 0;
  if (output.FrameNumber >= Timing.MaxFrames[AVMEDIA_TYPE_VIDEO]) return;
  const std::optional<int64_t> slot = PictureSlot(output, picture);
  if (!slot) return;
  if (Of(output).Repeated) {
    ++Stats.FramesDup;
    if (VerbosityReaches(TEngineLogLevel::All)) Log(TEngineLogLevel::Info, "*** 1 dup!");
  }
  output.SyncOpts = *slot;
  frameSize = std::max(0, EncodePicture(output, picture));
  ++output.SyncOpts;
  ++output.FrameNumber;
}

void TPicturePath::KeepLastPicture(const OutputStream& output, const AVFrame* picture) {
  TFramePtr& last = Of(output).LastPicture;
  if (!last) last.reset(AVUtilApi.av_frame_alloc());
  if (!last) throw FFMpegException("av_malloc fail");
  AVUtilApi.av_frame_unref(last.get());
  if (AVUtilApi.av_frame_ref(last.get(), picture) < 0) throw FFMpegException("av_malloc fail");
}

void TPicturePath::Drain(OutputStream& output) {
  Transcode.EncodePicture(output, nullptr);
}

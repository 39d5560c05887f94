// The video path: deinterlacing of decoded pictures, and per output stream
// the frame-rate synchronisation with drops and duplicates of the pictures
// the output's graph made, and encoding.
#include <algorithm>
#include <cmath>

#include "FFMpegException.h"
#include "FFmpeg.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFilterHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LibraryErrors.h"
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

// Replaces the decoded picture by its deinterlaced form; false when the
// picture stays as decoded.
bool TCustomFFmpeg::DeinterlacePicture(AVFrame* picture) {
  TPictureGraph& deinterlacer = Tables->Deinterlacer;
  if (!deinterlacer.Takes(picture) &&
      deinterlacer.Build({picture->width, picture->height, picture->format, AVRational{1, 1}},
                         "pp=fd") < 0)
    return false;
  return deinterlacer.FilterInPlace(picture) >= 0;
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
  // A gap before this picture (a decoder that left pictures out, a slower
  // clock after a filter) is filled with the picture before it: this one
  // starts at its own time.
  AVFrame* previous =
      output.LastPicture && output.LastPicture->buf[0] ? output.LastPicture.get() : nullptr;
  for (int copy = 0; copy < count; ++copy) {
    if (copy > 0) TThread::PausePoint();
    if (StopFlag) break;
    // The graph made the picture what the encoder takes.
    AVFrame* shown = previous && copy < count - 1 ? previous : picture;
    const int written = EncodePicture(output, shown, picture);
    if (written > 0) frameSize = written;
    ++output.SyncOpts;
    ++output.FrameNumber;
  }
  KeepLastPicture(output, picture);
}

void TCustomFFmpeg::KeepLastPicture(OutputStream& output, const AVFrame* picture) {
  if (!output.LastPicture) output.LastPicture.reset(AVUtilApi.av_frame_alloc());
  if (!output.LastPicture) throw FFMpegException("av_malloc fail");
  AVUtilApi.av_frame_unref(output.LastPicture.get());
  if (AVUtilApi.av_frame_ref(output.LastPicture.get(), picture) < 0)
    throw FFMpegException("av_malloc fail");
}

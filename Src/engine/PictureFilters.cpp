// The picture graph of an encoded video output. Decoded pictures, turned
// upright and through the hooks, enter a "buffer" source, are cropped,
// scaled to the size inside the pads, pass the user's chain ("vfilters"),
// the pads and, at a constant output rate, the "fps" step that drops and
// repeats them into the rate's slots, and leave through a "buffersink" that
// only accepts the encoder's pixel format. The graph's clock is the output's:
// microseconds from the seek time.

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <numeric>
#include <vector>

#include "FFMpegException.h"
#include "PicturePath.h"
#include "StageClock.h"
#include "Transcode.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFilterHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/ColourTags.h"
#include "binding/LibraryErrors.h"
#include "platform/Format.h"
#include "platform/Thread.h"

namespace {

// The pads' and the frame rate's filters in an output's graph, by their
// instance names.
constexpr const char* FramePadName = "pads";
constexpr const char* FrameRateStepName = "rate";

const char* const PadWithResizingChain =
    "Cannot enable pad options and the filters which resize frame at the same time. (crop, "
    "rotate, scale, transpose, etc.)";

std::string HexByte(int value) {
  constexpr const char* Digits = "0123456789abcdef";
  return {Digits[(value >> 4) & 15], Digits[value & 15]};
}

bool EndOfPictures(int result) {
  return result == AVERROR(EAGAIN) || result == AVERROR_EOF;
}

// The pad colour is kept as the picture's Y, Cb and Cr; the pad filter
// takes RGB and converts it into the picture's format and range. So the
// colour handed over is the one that gives those components in video range;
// components outside it (the black of an output record is Y 0) are clamped
// to it, and bars are never darker than video black.
std::string PadColorText(const std::array<int, 3>& ycbcr) {
  const double y = (ycbcr[0] - 16) * 255.0 / 219;
  const double cb = (ycbcr[1] - 128) * 255.0 / 224;
  const double cr = (ycbcr[2] - 128) * 255.0 / 224;
  const auto channel = [](double value) {
    return std::clamp(static_cast<int>(std::lround(value)), 0, 255);
  };
  const int red = channel(y + 1.402 * cr);
  const int green = channel(y - 0.344136 * cb - 0.714136 * cr);
  const int blue = channel(y + 1.772 * cb);
  return "0x" + HexByte(red) + HexByte(green) + HexByte(blue);
}
}  // namespace

// The description of an output's pictures between the source and the
// pads: the crop, the scale to the size inside the pads with the change of
// colours (or the tone mapping of HDR pictures), the colour tags, the
// user's chain.
std::string TPicturePath::PictureGraphDescription(const OutputStream& output, int width, int height,
                                                  int pixFmt) {
  std::vector<std::string> steps;
  const int cropWidth = Video.CropLeft + Video.CropRight;
  const int cropHeight = Video.CropTop + Video.CropBottom;
  if (cropWidth + cropHeight != 0)
    steps.push_back(
        Format("crop=w=%d:h=%d:x=%d:y=%d:exact=1",
               {width - cropWidth, height - cropHeight, Video.CropLeft, Video.CropTop}));
  const bool resized =
      width - cropWidth != Of(output).ChainWidth || height - cropHeight != Of(output).ChainHeight;
  const int encoderFormat = output.Encoder->pix_fmt;
  const TColourPlan& colours = Of(output).Colours;
  const std::string colourOptions = colours.ToneMap ? "" : ScalerColourOptions(colours);
  // A change of matrix or range is made in the encoder's format, so that
  // no later conversion takes the pictures for what they were.
  const bool converted = (Video.VideoFilters.empty() || !colourOptions.empty()) &&
                         encoderFormat != AV_PIX_FMT_NONE && pixFmt != encoderFormat;
  if (const std::string colourSteps = ColourSteps(output, colourOptions, resized, converted);
      !colourSteps.empty())
    steps.push_back(colourSteps);
  if (!Video.VideoFilters.empty()) steps.push_back(Video.VideoFilters);
  std::string description;
  for (const std::string& step : steps) description += (description.empty() ? "" : ",") + step;
  return description.empty() ? "null" : description;
}

// The scaler converts into the encoder's format with the scaler options,
// where the graph would add a conversion with its own. HDR pictures are
// scaled before they are tone-mapped: fewer pixels to map when they shrink.
std::string TPicturePath::ColourSteps(const OutputStream& output, const std::string& colourOptions,
                                      bool resized, bool converted) {
  const TPictureOutput& pictures = Of(output);
  const TColourPlan& colours = pictures.Colours;
  std::vector<std::string> steps;
  if (resized || (!colours.ToneMap && (converted || !colourOptions.empty())))
    steps.push_back(Format("scale=w=%d:h=%d:flags=%d",
                           {pictures.ChainWidth, pictures.ChainHeight, Job.Runtime.ScalerFlags}) +
                    colourOptions);
  const int encoderFormat = output.Encoder->pix_fmt;
  if (colours.ToneMap)
    steps.push_back(ToneMapSteps(colours, Video.ToneMap, pictures.PeakNits, encoderFormat));
  else if (converted)
    steps.push_back(Format("format=pix_fmts=%s", {AVUtilApi.av_get_pix_fmt_name(
                                                     static_cast<AVPixelFormat>(encoderFormat))}));
  if (const std::string tags = ColourTagStep(colours.Output); !tags.empty()) steps.push_back(tags);
  std::string text;
  for (const std::string& step : steps) text += (text.empty() ? "" : ",") + step;
  return text;
}

// The graph for pictures of this format; it stays with the output (and is
// released with the tables) whether or not it could be built. The pads come
// after the chain, around whatever arrives, so that a picture of another
// size is named by the check after the set-up rather than by the filter.
bool TPicturePath::BuildFilterChain(const OutputStream& output, const TPictureFormat& format) {
  std::vector<TFilterStep> tail;
  if (Video.PadLeft + Video.PadRight + Video.PadTop + Video.PadBottom != 0)
    tail.push_back({"pad", FramePadName,
                    Format("w=iw+%d:h=ih+%d:x=%d:y=%d:color=%s",
                           {Video.PadLeft + Video.PadRight, Video.PadTop + Video.PadBottom,
                            Video.PadLeft, Video.PadTop, PadColorText(Video.PadColor)})});
  if (Of(output).RateStep) {
    // The slots start at the first picture's own, so that a picture that
    // starts after the sound keeps its distance.
    const AVRational rate = av_inv_q(output.Encoder->time_base);
    tail.push_back({"fps", FrameRateStepName, Format("fps=%d/%d", {rate.num, rate.den})});
  }
  const std::string chain =
      PictureGraphDescription(output, format.Width, format.Height, format.PixFmt);
  std::string shaping = chain;
  for (const TFilterStep& step : tail)
    shaping += "," + std::string(step.Filter) + "=" + step.Arguments;
  Of(output).ShapingChain = shaping;
  return Of(output).Graph.Build(format, chain, output.Encoder->pix_fmt, tail) >= 0;
}

[[noreturn]] void TPicturePath::FailOpeningFilters(const std::string& reason) {
  throw FFMpegException(reason.empty() ? "Error opening filters!"
                                       : "Error opening filters: " + reason);
}

// Raises when the graph cannot be made: with the engine's reason, else the
// library's last error line.
void TPicturePath::Configure(InputStream& input, OutputStream& output) {
  const bool cropped = Video.CropLeft + Video.CropRight + Video.CropTop + Video.CropBottom != 0;
  if (cropped && !Video.VideoFilters.empty())
    FailOpeningFilters("Cannot enable crop options and filters at the same time.");
  AVCodecContext* enc = output.Encoder;
  const int padWidth = Video.PadLeft + Video.PadRight;
  const int padHeight = Video.PadTop + Video.PadBottom;
  Of(output).ChainWidth = enc->width - padWidth;
  Of(output).ChainHeight = enc->height - padHeight;
  Of(output).RateStep = AtConstantRate(output);
  PlanColours(input, output);
  // The graph gets the pictures turned upright.
  ClearLibraryErrorLine();
  const TPictureInput& pictures = In(input);
  if (!BuildFilterChain(output,
                        {pictures.Width, pictures.Height, input.Decoder->pix_fmt, pictures.Aspect}))
    FailOpeningFilters(Video.VideoFilters.empty() ? std::string() : LibraryErrorLine());
  std::string reference =
      *pictures.Orientation.UprightChain ? pictures.Orientation.UprightChain : "";
  if (Video.Deinterlace) reference += std::string(reference.empty() ? "" : ",") + "pp=fd";
  Of(output).ReferenceChain = reference + (reference.empty() ? "" : ",") + Of(output).ShapingChain;
  const AVFilterContext* pad = Of(output).Graph.Find(FramePadName);
  const AVFilterLink* padded = pad ? pad->inputs[0] : nullptr;
  if (padded && (padded->w != Of(output).ChainWidth || padded->h != Of(output).ChainHeight))
    FailOpeningFilters(PadWithResizingChain);
  AVFilterContext* sink = Of(output).Graph.Sink();
  const int width = AVFilterApi.av_buffersink_get_w(sink);
  const int height = AVFilterApi.av_buffersink_get_h(sink);
  if (width != enc->width || height != enc->height) KeepDisplayAspect(output, width, height);
  enc->width = width;
  enc->height = height;
}

// What the output's colours become, told to the encoder (which writes them
// into the stream and, through the stream's parameters, the container).
void TPicturePath::PlanColours(const InputStream& input, const OutputStream& output) {
  const AVCodecContext* dec = input.Decoder;
  AVCodecContext* enc = output.Encoder;
  const TPictureInput& pictures = In(input);
  const TColourTags tags = ColourTagsOf(*dec);
  const TColours source = SourceColours({tags.Primaries, tags.Transfer, tags.Matrix, tags.Range},
                                        dec->pix_fmt, pictures.Width, pictures.Height);
  const AVPixFmtDescriptor* format =
      AVUtilApi.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(enc->pix_fmt));
  const bool keepHdr = Video.KeepHdr && enc->codec && EncoderCarriesHdr(enc->codec->name) &&
                       format && format->comp[0].depth >= 10;
  TPictureOutput& shaped = Of(output);
  shaped.Colours = ::PlanColours(source, keepHdr, enc->pix_fmt, enc->width, enc->height);
  if (shaped.Colours.ToneMap) shaped.PeakNits = Transcode.Inputs.HdrMetadata(input).PeakNits();
  const TColours& colours = shaped.Colours.Output;
  enc->color_primaries = static_cast<AVColorPrimaries>(colours.Primaries);
  enc->color_trc = static_cast<AVColorTransferCharacteristic>(colours.Transfer);
  enc->colorspace = static_cast<AVColorSpace>(colours.Matrix);
  enc->color_range = static_cast<AVColorRange>(colours.Range);
}

bool TPicturePath::KeepsHdr(const OutputStream& output) const {
  if (output.Index >= static_cast<int>(outputs_.size())) return false;
  const TColourPlan& colours = outputs_[output.Index].Colours;
  return !colours.ToneMap && IsHdrTransfer(colours.Output.Transfer);
}

// A chain that resizes the pictures leaves the display aspect the encoder
// was set up for: the pixels take the shape that keeps it.
void TPicturePath::KeepDisplayAspect(const OutputStream& output, int width, int height) {
  AVCodecContext* enc = output.Encoder;
  const AVRational sample = enc->sample_aspect_ratio;
  if (sample.num <= 0 || sample.den <= 0 || width <= 0 || height <= 0) return;
  // display = sample x old size; new sample = display / new size.
  int64_t num = static_cast<int64_t>(sample.num) * enc->width * height;
  int64_t den = static_cast<int64_t>(sample.den) * enc->height * width;
  const int64_t divisor = std::gcd(num, den);
  num /= divisor;
  den /= divisor;
  while (num > INT_MAX || den > INT_MAX) {
    num = (num + 1) / 2;
    den = (den + 1) / 2;
  }
  enc->sample_aspect_ratio = AVRational{static_cast<int>(num), static_cast<int>(den)};
  output.Stream->sample_aspect_ratio = enc->sample_aspect_ratio;
}

// Takes the next picture out of the chain into PictureRef; 1, or the
// library's code (EAGAIN: the chain wants more pictures, EOF: it is drained).
int TPicturePath::GetFilteredPicture(const OutputStream& output, int64_t& pts) {
  if (!Of(output).Picture) Of(output).Picture.reset(AVUtilApi.av_frame_alloc());
  if (!Of(output).Picture) return AVERROR(ENOMEM);
  AVFrame* picture = Of(output).Picture.get();
  AVUtilApi.av_frame_unref(picture);
  AVFilterContext* sink = Of(output).Graph.Sink();
  const int result = AVFilterApi.av_buffersink_get_frame(sink, picture);
  if (result < 0) return result;
  if (picture->pts != AV_NOPTS_VALUE)
    pts = AVUtilApi.av_rescale_q(picture->pts, AVFilterApi.av_buffersink_get_time_base(sink),
                                 Microseconds) +
          Timing.SeekTimeUs;
  return 1;
}

// The end of the pictures is the end of the last one's time, so that the
// rate step gives it its slots too.
int TPicturePath::SendToPictureGraph(const InputStream& input, const OutputStream& output,
                                     AVFrame* picture) {
  AVFilterContext* source = Of(output).Graph.Source();
  if (!picture) return AVFilterApi.av_buffersrc_close(source, Of(output).PicturesEndPts, 0);
  const int result =
      AVFilterApi.av_buffersrc_add_frame_flags(source, picture, AV_BUFFERSRC_FLAG_KEEP_REF);
  if (result < 0) return result;
  ++Of(output).PicturesIn;
  const int64_t length =
      input.NextPts == AV_NOPTS_VALUE ? 0 : std::max<int64_t>(0, input.NextPts - input.Pts);
  Of(output).PicturesEndPts = std::max(Of(output).PicturesEndPts, picture->pts + length);
  return result;
}

// Hands the picture (none: the end of the input) to the output's chain and
// every picture the chain gives to the output. The filtered picture's time
// becomes the input's clock, which the frame-rate synchronisation follows.
int TPicturePath::PassThroughChain(InputStream& input, int inputIndex, OutputStream& output,
                                   AVFrame* picture) {
  if (picture && !Of(output).Graph.Takes(picture)) {
    // The decoder changed its pictures: what the chain holds leaves first,
    // then a chain made for the new pictures takes over.
    if (PassThroughChain(input, inputIndex, output, nullptr) < 0) return -1;
    ClearLibraryErrorLine();
    if (!BuildFilterChain(output, TPictureFormat::Of(picture)))
      FailOpeningFilters(LibraryErrorLine());
  }
  if (SendToPictureGraph(input, output, picture) < 0) return -1;
  // The filtered time is this output's clock only while its pictures are
  // written; the input keeps the decoder's clock for the other outputs and
  // for the next packet.
  const int64_t decodedPts = input.Pts;
  int result = 0;
  for (;;) {
    result = GetFilteredPicture(output, input.Pts);
    if (result < 0) break;
    NoteLeavingPicture(output, Of(output).Picture.get());
    // A long run of repeats (a gap in the source) holds a pause between them.
    if (Of(output).Repeated) TThread::PausePoint();
    try {
      Transcode.FeedOutputs(input, inputIndex, nullptr, 0, Of(output).Picture.get(), nullptr,
                            &output);
    } catch (...) {
      input.Pts = decodedPts;
      throw;
    }
    AVUtilApi.av_frame_unref(Of(output).Picture.get());
  }
  input.Pts = decodedPts;
  if (!picture) NoteRateStepDrops(output);
  return EndOfPictures(result) ? 0 : -1;
}

// A picture the rate step repeats is the one that left before it, buffers
// and all; the last one is held, so its buffers cannot be another's.
void TPicturePath::NoteLeavingPicture(const OutputStream& output, const AVFrame* picture) {
  TPictureOutput& pictures = Of(output);
  // Without a rate step nothing repeats, and no picture need be held.
  if (!pictures.RateStep) return;
  const AVFrame* last = pictures.LastPicture.get();
  pictures.Repeated =
      last && last->buf[0] && picture->buf[0] && last->buf[0]->buffer == picture->buf[0]->buffer;
  if (!pictures.Repeated) ++pictures.PicturesOut;
  KeepLastPicture(output, picture);
}

// The rate step's drops are known once its graph is drained: the pictures
// that entered it and never left.
void TPicturePath::NoteRateStepDrops(const OutputStream& output) {
  if (!Of(output).RateStep) return;
  const int64_t lost = Of(output).PicturesIn - Of(output).PicturesOut;
  Stats.FramesDrop += static_cast<int>(lost - Of(output).RateStepDrops);
  Of(output).RateStepDrops = lost;
}

int TPicturePath::Filter(InputStream& input, int inputIndex, AVFrame* picture) {
  // Every chain gets the decoded picture's time, whatever an earlier chain
  // made of the input's clock, on the output's clock.
  if (picture) picture->pts = input.Pts - Timing.SeekTimeUs;
  for (auto& entry : Transcode.Tables.OutputStreamTable) {
    OutputStream& output = *entry;
    if (output.SourceIndex != inputIndex || !Of(output).Graph.Built()) continue;
    if (PassThroughChain(input, inputIndex, output, picture) < 0) return -1;
  }
  return 0;
}

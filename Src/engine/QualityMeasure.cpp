#include "QualityMeasure.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

#include "LibraryLock.h"
#include "PictureGraph.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFilterHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LibraryErrors.h"
#include "platform/Format.h"
#include "platform/Thread.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/pixdesc.h>
}

namespace {
constexpr AVRational Microseconds{1, AV_TIME_BASE};
// Identical pictures have an infinite PSNR; it is reported as this.
constexpr double IdenticalPsnrDb = 100;

// A number the filters put on a picture ("lavfi.ssim.Y"); false when the
// picture has none.
bool MetadataNumber(const AVFrame* picture, const char* key, double& value) {
  const AVDictionaryEntry* entry = AVUtilApi.av_dict_get(picture->metadata, key, nullptr, 0);
  if (!entry) return false;
  const char* end = entry->value + std::strlen(entry->value);
  return std::from_chars(entry->value, end, value).ec == std::errc();
}

std::string BufferArguments(const AVFrame* picture) {
  AVRational aspect = picture->sample_aspect_ratio;
  if (aspect.num <= 0 || aspect.den <= 0) aspect = AVRational{0, 1};
  return Format(
      "video_size=%dx%d:pix_fmt=%d:time_base=1/%d:pixel_aspect=%d/%d",
      {picture->width, picture->height, picture->format, AV_TIME_BASE, aspect.num, aspect.den});
}

// An open end of the comparison's text joined to one of our filters.
TFilterInOutPtr End(const char* label, AVFilterContext* filter, TFilterInOutPtr next) {
  TFilterInOutPtr end(AVFilterApi.avfilter_inout_alloc());
  if (!end) return end;
  end->name = AVUtilApi.av_strdup(label);
  end->filter_ctx = filter;
  end->next = next.release();
  if (!end->name) end.reset();
  return end;
}
}  // namespace

// One comparison: the two files, their decoders and the graph.
class TQualityComparison {
 public:
  explicit TQualityComparison(const TQualityRun& run) : run_(run) {}
  std::optional<TQualityFigures> Run(std::string& failure);

 private:
  // One file being decoded: the source or the output.
  struct TSide {
    TInputFormatPtr File;
    int Stream = -1;
    TCodecContextPtr Decoder;
    AVFilterContext* Buffer = nullptr;  // owned by the graph
    TFramePtr Picture;                  // decoded, not yet handed to the graph
    bool Ended = false;                 // the decoder gave its last picture
    int64_t LastUs = INT64_MIN;         // the last picture's time
  };
  struct TScores {
    double SsimY = 0;
    double SsimAll = 0;
    double Mse = 0;
    int64_t Pictures = 0;
  };

  bool Stopped() const { return run_.Stop && *run_.Stop; }
  bool Open(TSide& side, const std::string& path, const AVInputFormat* format, int stream,
            std::string& failure) const;
  // The side's next picture in Picture; false at its end (or a failure).
  bool Decode(TSide& side);
  bool BuildGraph(std::string& failure);
  int Feed(TSide& side);
  int TakeScores();
  TQualityFigures Figures() const;

  const TQualityRun& run_;
  TSide source_;
  TSide output_;
  TFilterGraphPtr graph_;
  AVFilterContext* sink_ = nullptr;  // owned by the graph
  TPacketPtr packet_;
  TFramePtr scored_;
  TScores scores_;
  int maxValue_ = 255;  // of the compared pictures' samples, for the PSNR
};

std::optional<TQualityFigures> MeasureQuality(const TQualityRun& run, std::string& failure) {
  return TQualityComparison(run).Run(failure);
}

std::optional<TQualityFigures> TQualityComparison::Run(std::string& failure) {
  packet_.reset(AVCodecApi.av_packet_alloc());
  scored_.reset(AVUtilApi.av_frame_alloc());
  failure = "av_malloc fail";
  const bool ready =
      packet_ && scored_ &&
      Open(source_, run_.SourcePath, run_.SourceFormat, run_.SourceStream, failure) &&
      Open(output_, run_.OutputPath, nullptr, run_.OutputStream, failure);
  if (!ready) return std::nullopt;
  if (!Decode(source_) || !Decode(output_)) {
    failure = "no pictures to compare";
    return std::nullopt;
  }
  if (!BuildGraph(failure)) return std::nullopt;
  int code = 0;
  int64_t lastReport = AVUtilApi.av_gettime();
  while (code >= 0 && !Stopped() && !(source_.Ended && output_.Ended)) {
    TThread::PausePoint();
    // The side behind in time goes next, so the graph holds few pictures.
    TSide& next =
        output_.Ended || (!source_.Ended && source_.LastUs <= output_.LastUs) ? source_ : output_;
    code = Feed(next);
    if (code >= 0) code = TakeScores();
    if (const int64_t now = AVUtilApi.av_gettime();
        run_.Progress && now - lastReport > run_.ReportIntervalUs) {
      lastReport = now;
      run_.Progress(scores_.Pictures, std::max<int64_t>(output_.LastUs, 0));
    }
  }
  if (code >= 0 && !Stopped()) code = TakeScores();
  failure.clear();
  if (Stopped()) return std::nullopt;
  if (code < 0 || scores_.Pictures == 0) {
    failure = code < 0 ? LibraryErrorText(code) : "no pictures could be paired";
    return std::nullopt;
  }
  return Figures();
}

TQualityFigures TQualityComparison::Figures() const {
  const double pictures = static_cast<double>(scores_.Pictures);
  const double mse = scores_.Mse / pictures;
  const double peak = static_cast<double>(maxValue_);
  TQualityFigures figures;
  figures.SsimY = scores_.SsimY / pictures;
  figures.SsimAll = scores_.SsimAll / pictures;
  figures.PsnrDb =
      mse <= 0 ? IdenticalPsnrDb : std::min(IdenticalPsnrDb, 10 * std::log10(peak * peak / mse));
  figures.Pictures = scores_.Pictures;
  return figures;
}

bool TQualityComparison::Open(TSide& side, const std::string& path, const AVInputFormat* format,
                              int stream, std::string& failure) const {
  AVFormatContext* file = nullptr;
  int code = AVFormatApi.avformat_open_input(&file, path.c_str(), format, nullptr);
  side.File.reset(file);
  if (code >= 0) code = AVFormatApi.avformat_find_stream_info(file, nullptr);
  if (code < 0) {
    failure = path + ": " + LibraryErrorText(code);
    return false;
  }
  if (stream < 0 || stream >= static_cast<int>(file->nb_streams) ||
      file->streams[stream]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
    failure = path + ": its video stream is not where it was written";
    return false;
  }
  side.Stream = stream;
  const AVCodecParameters* parameters = file->streams[stream]->codecpar;
  const AVCodec* codec = AVCodecApi.avcodec_find_decoder(parameters->codec_id);
  if (!codec) {
    failure = path + ": no decoder for " + AVCodecApi.avcodec_get_name(parameters->codec_id);
    return false;
  }
  side.Decoder.reset(AVCodecApi.avcodec_alloc_context3(codec));
  side.Picture.reset(AVUtilApi.av_frame_alloc());
  if (!side.Decoder || !side.Picture) return false;
  code = AVCodecApi.avcodec_parameters_to_context(side.Decoder.get(), parameters);
  side.Decoder->pkt_timebase = file->streams[stream]->time_base;
  side.Decoder->thread_count = run_.Threads;
  if (code >= 0) {
    std::lock_guard lock(LibraryLock());
    code = AVCodecApi.avcodec_open2(side.Decoder.get(), codec, nullptr);
  }
  if (code < 0) failure = path + ": " + LibraryErrorText(code);
  return code >= 0;
}

bool TQualityComparison::Decode(TSide& side) {
  AVCodecContext* decoder = side.Decoder.get();
  AVFrame* picture = side.Picture.get();
  for (;;) {
    const int received = AVCodecApi.avcodec_receive_frame(decoder, picture);
    if (received >= 0) {
      const int64_t stamp = picture->best_effort_timestamp;
      picture->pts = stamp == AV_NOPTS_VALUE
                         ? side.LastUs + 1
                         : AVUtilApi.av_rescale_q(stamp, side.File->streams[side.Stream]->time_base,
                                                  Microseconds);
      side.LastUs = picture->pts;
      return true;
    }
    if (received != AVERROR(EAGAIN)) return false;
    // The decoder wants more: the next packet of the stream, or its end.
    int read = 0;
    while ((read = AVFormatApi.av_read_frame(side.File.get(), packet_.get())) >= 0 &&
           packet_->stream_index != side.Stream)
      AVCodecApi.av_packet_unref(packet_.get());
    const int sent = AVCodecApi.avcodec_send_packet(decoder, read >= 0 ? packet_.get() : nullptr);
    AVCodecApi.av_packet_unref(packet_.get());
    // A damaged packet is passed over, as the conversion passed over it.
    if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN)) return false;
  }
}

// [ref] the source shaped as the conversion shaped it, [dist] the output;
// both start at 0 and end in the output's format and size.
bool TQualityComparison::BuildGraph(std::string& failure) {
  graph_.reset(AVFilterApi.avfilter_graph_alloc());
  if (!graph_) return false;
  const AVFrame* written = output_.Picture.get();
  const char* format = AVUtilApi.av_get_pix_fmt_name(static_cast<AVPixelFormat>(written->format));
  if (const AVPixFmtDescriptor* descriptor =
          AVUtilApi.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(written->format)))
    maxValue_ = (1 << descriptor->comp[0].depth) - 1;
  const std::string like =
      Format("scale=w=%d:h=%d,format=pix_fmts=%s", {written->width, written->height, format});
  const std::string text = "[ref]" + run_.ReferenceChain + ",setpts=PTS-STARTPTS," + like +
                           ",split[r1][r2];[dist]setpts=PTS-STARTPTS,format=pix_fmts=" + format +
                           "[d];[d][r1]ssim[s];[s][r2]psnr[score]";
  AVFilterGraph* graph = graph_.get();
  int code = CreateGraphFilter(graph, "buffer", "ref", BufferArguments(source_.Picture.get()),
                               source_.Buffer);
  if (code >= 0)
    code = CreateGraphFilter(graph, "buffer", "dist", BufferArguments(written), output_.Buffer);
  if (code >= 0) code = CreateGraphFilter(graph, "buffersink", "score", "", sink_);
  if (code >= 0) {
    TFilterInOutPtr sources = End("ref", source_.Buffer, End("dist", output_.Buffer, nullptr));
    TFilterInOutPtr sinks = End("score", sink_, nullptr);
    code = sources && sinks ? AVFilterApi.avfilter_graph_parse_ptr(
                                  graph, text.c_str(), InOut(sinks), InOut(sources), nullptr)
                            : AVERROR(ENOMEM);
  }
  if (code >= 0) code = AVFilterApi.avfilter_graph_config(graph, nullptr);
  if (code < 0) failure = "the comparison graph: " + LibraryErrorText(code);
  return code >= 0;
}

// The side's waiting picture into the graph and the next one decoded; at
// its end the graph is told so.
int TQualityComparison::Feed(TSide& side) {
  int code = AVFilterApi.av_buffersrc_add_frame_flags(side.Buffer, side.Picture.get(), 0);
  if (code >= 0 && !Decode(side)) {
    side.Ended = true;
    code = AVFilterApi.av_buffersrc_add_frame_flags(side.Buffer, nullptr, 0);
  }
  return code;
}

int TQualityComparison::TakeScores() {
  int code = 0;
  AVFrame* picture = scored_.get();
  while ((code = AVFilterApi.av_buffersink_get_frame(sink_, picture)) >= 0) {
    double ssimY = 0;
    double ssimAll = 0;
    double mse = 0;
    if (MetadataNumber(picture, "lavfi.ssim.Y", ssimY) &&
        MetadataNumber(picture, "lavfi.ssim.All", ssimAll) &&
        MetadataNumber(picture, "lavfi.psnr.mse_avg", mse)) {
      scores_.SsimY += ssimY;
      scores_.SsimAll += ssimAll;
      scores_.Mse += mse;
      ++scores_.Pictures;
    }
    AVUtilApi.av_frame_unref(picture);
  }
  return code == AVERROR(EAGAIN) || code == AVERROR_EOF ? 0 : code;
}

/*
 * Measures a finished output against its source by decoding the two video streams and comparing
 * them in one filter graph. Run opens both readers and decodes a first picture from each, because
 * the graph's buffer sources take their formats from those pictures. It then feeds whichever side
 * lags in time, takes every score the sink has ready after each feed, and drains once more after
 * both sides end. Each scored picture adds its SSIM and MSE to running sums, and Figures averages
 * them over the pictures counted.
 */
#include "QualityMeasure.h"

#include <algorithm>
#include <cmath>

#include "PictureGraph.h"
#include "StreamReader.h"
#include "binding/AVFilterHlpr.h"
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
// Identical pictures have an infinite PSNR; it is reported as this.
constexpr double IdenticalPsnrDb = 100;

}  // namespace

// One comparison: the two files, their decoders and the graph.
class TQualityComparison {
 public:
  explicit TQualityComparison(const TQualityRun& run) : run_(run) {}
  std::optional<TQualityFigures> Run(std::string& failure);

 private:
  // One file being decoded: the source or the output.
  struct TSide {
    TStreamReader Reader;
    AVFilterContext* Buffer = nullptr;  // owned by the graph
    TFramePtr Picture;                  // decoded, not yet handed to the graph
    bool Ended = false;                 // the decoder gave its last picture
  };
  struct TScores {
    double SsimY = 0;
    double SsimAll = 0;
    double Mse = 0;
    int64_t Pictures = 0;
  };

  // A null Stop pointer means the run can never be stopped.
  bool Stopped() const { return run_.Stop && *run_.Stop; }
  bool Open(TSide& side, const std::string& path, const AVInputFormat* format, int stream,
            std::string& failure) const;
  bool BuildGraph(std::string& failure);
  int Feed(TSide& side);
  int TakeScores();
  TQualityFigures Figures() const;

  const TQualityRun& run_;
  TSide source_;
  TSide output_;
  TFilterGraphPtr graph_;
  AVFilterContext* sink_ = nullptr;  // owned by the graph
  TFramePtr scored_;
  TScores scores_;
  // Set from the bit depth of the output format's first component: 8 bits gives 255, 10 bits gives
  // 1023.
  int maxValue_ = 255;  // of the compared pictures' samples, for the PSNR
};

std::optional<TQualityFigures> MeasureQuality(const TQualityRun& run, std::string& failure) {
  return TQualityComparison(run).Run(failure);
}

std::optional<TQualityFigures> TQualityComparison::Run(std::string& failure) {
  scored_.reset(AVUtilApi.av_frame_alloc());
  // Preset so that a failed frame allocation reports this text, while a reader that fails to open
  // can put its own reason here.
  failure = "av_malloc fail";
  const bool ready =
      scored_ && Open(source_, run_.SourcePath, run_.SourceFormat, run_.SourceStream, failure) &&
      Open(output_, run_.OutputPath, nullptr, run_.OutputStream, failure);
  if (!ready) return std::nullopt;
  // Both first pictures must exist before BuildGraph, which reads their formats and sizes.
  if (!source_.Reader.Next(source_.Picture.get()) || !output_.Reader.Next(output_.Picture.get())) {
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
        output_.Ended || (!source_.Ended && source_.Reader.LastUs() <= output_.Reader.LastUs())
            ? source_
            : output_;
    code = Feed(next);
    if (code >= 0) code = TakeScores();
    if (const int64_t now = AVUtilApi.av_gettime();
        run_.Progress && now - lastReport > run_.ReportIntervalUs) {
      lastReport = now;
      // The output's time is clamped at 0 for the progress callback.
      run_.Progress(scores_.Pictures, std::max<int64_t>(output_.Reader.LastUs(), 0));
    }
  }
  // After both ends are sent, the graph may still hold scored pictures, so it is drained once
  // more.
  if (code >= 0 && !Stopped()) code = TakeScores();
  failure.clear();
  // A stopped run returns nothing and leaves failure empty, which tells it apart from an error.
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
  // With peak 255 and a mean MSE of 6.5025, the ratio is 65025 / 6.5025 = 10000, so the PSNR is 40
  // dB; zero MSE and anything above 100 dB are both reported as 100.
  figures.PsnrDb =
      mse <= 0 ? IdenticalPsnrDb : std::min(IdenticalPsnrDb, 10 * std::log10(peak * peak / mse));
  figures.Pictures = scores_.Pictures;
  return figures;
}

bool TQualityComparison::Open(TSide& side, const std::string& path, const AVInputFormat* format,
                              int stream, std::string& failure) const {
  side.Picture.reset(AVUtilApi.av_frame_alloc());
  return side.Picture &&
         side.Reader.Open(path, format, stream, AVMEDIA_TYPE_VIDEO, run_.Threads, failure);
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
  // The source passes through the reference chain, has its time reset to 0 and is scaled to the
  // output's size and format, then split so that ssim and psnr each get a copy. ssim's result goes
  // on through psnr, so TakeScores expects both filters' keys on each picture that reaches the
  // sink.
  const std::string text = "[ref]" + run_.ReferenceChain + ",setpts=PTS-STARTPTS," + like +
                           ",split[r1][r2];[dist]setpts=PTS-STARTPTS,format=pix_fmts=" + format +
                           "[d];[d][r1]ssim[s];[s][r2]psnr[score]";
  AVFilterGraph* graph = graph_.get();
  int code = CreateGraphFilter(graph, "buffer", "ref",
                               PictureSourceArguments(TPictureFormat::Of(source_.Picture.get())),
                               source_.Buffer);
  if (code >= 0)
    code = CreateGraphFilter(graph, "buffer", "dist",
                             PictureSourceArguments(TPictureFormat::Of(written)), output_.Buffer);
  if (code >= 0) code = CreateGraphFilter(graph, "buffersink", "score", "", sink_);
  if (code >= 0) {
    // These open ends tie the labels ref, dist and score in the text to the buffer and sink
    // filters already created.
    TFilterInOutPtr sources =
        GraphOpenEnd("ref", source_.Buffer, GraphOpenEnd("dist", output_.Buffer));
    TFilterInOutPtr sinks = GraphOpenEnd("score", sink_);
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
  // A failed Next is treated as the end of the side: the side is marked ended and a null frame
  // tells the buffer source that no more pictures follow.
  int code = AVFilterApi.av_buffersrc_add_frame_flags(side.Buffer, side.Picture.get(), 0);
  if (code >= 0 && !side.Reader.Next(side.Picture.get())) {
    side.Ended = true;
    code = AVFilterApi.av_buffersrc_add_frame_flags(side.Buffer, nullptr, 0);
  }
  return code;
}

int TQualityComparison::TakeScores() {
  int code = 0;
  AVFrame* picture = scored_.get();
  // Drains every picture the sink has ready and unreferences each one so the same frame can be
  // reused.
  while ((code = AVFilterApi.av_buffersink_get_frame(sink_, picture)) >= 0) {
    double ssimY = 0;
    double ssimAll = 0;
    double mse = 0;
    // A picture lacking any of the three values is not counted, so it weighs in neither the sums
    // nor the divisor.
    if (FrameMetadataNumber(picture, "lavfi.ssim.Y", ssimY) &&
        FrameMetadataNumber(picture, "lavfi.ssim.All", ssimAll) &&
        FrameMetadataNumber(picture, "lavfi.psnr.mse_avg", mse)) {
      scores_.SsimY += ssimY;
      scores_.SsimAll += ssimAll;
      scores_.Mse += mse;
      ++scores_.Pictures;
    }
    AVUtilApi.av_frame_unref(picture);
  }
  // EAGAIN (more input needed) and EOF both mean nothing more to take for now; only other errors
  // reach the caller.
  return code == AVERROR(EAGAIN) || code == AVERROR_EOF ? 0 : code;
}

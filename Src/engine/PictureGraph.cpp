/*
 * Builds and runs libavfilter picture graphs: a "buffer" source clocked in microseconds, a chain
 * parsed from filter text, optional tail steps, and a "buffersink". Build drops any previous
 * graph, creates the source and the sink, links the tail backwards from the sink, parses the chain
 * between the source and the tail's first step, then configures; any failure resets, so Built
 * stays false. Takes checks a picture against the format kept from the last successful build, and
 * FilterInPlace pushes one picture and pulls one back through a reused frame.
 */
#include "PictureGraph.h"

#include "binding/AVFilterHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "platform/Format.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace {
// The chain's open ends joined to the source and the sink.
int ParseBetween(AVFilterGraph* graph, AVFilterContext* source, AVFilterContext* sink,
                 const std::string& chain) {
  // In the parser's terms our source is an open output labelled "in" and the sink side an open
  // input labelled "out"; the chain's unlabelled ends are joined to them.
  TFilterInOutPtr outputs = GraphOpenEnd("in", source);
  TFilterInOutPtr inputs = GraphOpenEnd("out", sink);
  if (!outputs || !inputs) return AVERROR(ENOMEM);
  // The parser links what it can and leaves the unlinked ends to the handles.
  return AVFilterApi.avfilter_graph_parse_ptr(graph, chain.empty() ? "null" : chain.c_str(),
                                              InOut(inputs), InOut(outputs), nullptr);
}
}  // namespace

std::string PictureSourceArguments(const TPictureFormat& format) {
  AVRational aspect = format.Aspect;
  // An unusable ratio such as 1/0 or -1/1 becomes 0/1, the unknown aspect, so the source's
  // arguments stay valid.
  if (aspect.num < 0 || aspect.den <= 0) aspect = AVRational{0, 1};
  // time_base 1/AV_TIME_BASE is one microsecond, the clock every graph's pictures carry.
  return Format("video_size=%dx%d:pix_fmt=%d:time_base=1/%d:pixel_aspect=%d/%d",
                {format.Width, format.Height, format.PixFmt, AV_TIME_BASE, aspect.num, aspect.den});
}

int CreateGraphFilter(AVFilterGraph* graph, const char* filterName, const char* instanceName,
                      const std::string& arguments, AVFilterContext*& context) {
  const AVFilter* filter = AVFilterApi.avfilter_get_by_name(filterName);
  if (!filter) return AVERROR_FILTER_NOT_FOUND;
  return AVFilterApi.avfilter_graph_create_filter(&context, filter, instanceName,
                                                  arguments.empty() ? nullptr : arguments.c_str(),
                                                  nullptr, graph);
}

AVFilterContext* AppendGraphFilter(AVFilterGraph* graph, AVFilterContext* previous,
                                   const char* filterName, const std::string& arguments,
                                   int& code) {
  // A failure already in code skips the step, so several appends can be chained and code checked
  // once at the end.
  if (code < 0) return nullptr;
  AVFilterContext* filter = nullptr;
  code = CreateGraphFilter(graph, filterName, filterName, arguments, filter);
  if (code >= 0 && previous) code = AVFilterApi.avfilter_link(previous, 0, filter, 0);
  return code < 0 ? nullptr : filter;
}

TFilterInOutPtr GraphOpenEnd(const char* label, AVFilterContext* filter, TFilterInOutPtr next) {
  TFilterInOutPtr end(AVFilterApi.avfilter_inout_alloc());
  if (!end) return end;
  end->name = AVUtilApi.av_strdup(label);
  end->filter_ctx = filter;
  end->next = next.release();
  if (!end->name) end.reset();
  return end;
}

TPictureFormat TPictureFormat::Of(const AVFrame* picture) {
  return {picture->width, picture->height, picture->format, picture->sample_aspect_ratio};
}

int TPictureGraph::Build(const TPictureFormat& format, const std::string& chain, int sinkFormat,
                         const std::vector<TFilterStep>& tail) {
  // Dropped first, so a failed build leaves no earlier graph behind and Built reports false.
  Reset();
  graph_.reset(AVFilterApi.avfilter_graph_alloc());
  if (!graph_) return AVERROR(ENOMEM);
  AVFilterGraph* graph = graph_.get();
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  int code = CreateGraphFilter(graph, "buffer", "src", PictureSourceArguments(format), source);
  if (code >= 0) code = CreateGraphFilter(graph, "buffersink", "out", "", sink);
  // The sink's format list is set to this single value, so the graph converts into that format
  // before the sink.
  if (code >= 0 && sinkFormat != AV_PIX_FMT_NONE)
    code = AVUtilApi.av_opt_set_bin(sink, "pix_fmts", reinterpret_cast<const uint8_t*>(&sinkFormat),
                                    sizeof sinkFormat, AV_OPT_SEARCH_CHILDREN);
  // The tail is made from its end: each step feeds the one made before it.
  AVFilterContext* end = sink;
  // Made in reverse: for a tail {pad, fps}, fps is created and linked into the sink, then pad into
  // fps, leaving end at pad.
  for (auto step = tail.rbegin(); code >= 0 && step != tail.rend(); ++step) {
    AVFilterContext* next = end;
    code = CreateGraphFilter(graph, step->Filter, step->Instance, step->Arguments, end);
    if (code >= 0) code = AVFilterApi.avfilter_link(end, 0, next, 0);
  }
  // The chain's far end joins end: the first tail step, or the sink itself when the tail is empty.
  if (code >= 0) code = ParseBetween(graph, source, end, chain);
  if (code >= 0) code = AVFilterApi.avfilter_graph_config(graph, nullptr);
  if (code < 0) {
    Reset();
    return code;
  }
  // Set only after configuration succeeds, so a half-built graph is never reachable.
  source_ = source;
  sink_ = sink;
  format_ = format;
  return 0;
}

void TPictureGraph::Reset() {
  source_ = sink_ = nullptr;
  graph_.reset();
}

// The sample aspect is not compared; a picture differing only in aspect is still taken.
bool TPictureGraph::Takes(const AVFrame* picture) const {
  return Built() && picture->width == format_.Width && picture->height == format_.Height &&
         picture->format == format_.PixFmt;
}

AVFilterContext* TPictureGraph::Find(const char* instanceName) const {
  return graph_ ? AVFilterApi.avfilter_graph_get_filter(graph_.get(), instanceName) : nullptr;
}

int TPictureGraph::FilterInPlace(AVFrame* picture) {
  if (!output_) output_.reset(AVUtilApi.av_frame_alloc());
  if (!output_) return AVERROR(ENOMEM);
  // KEEP_REF leaves the caller's reference intact, so on any error the picture is unchanged; it is
  // only replaced once a picture comes back.
  int code = AVFilterApi.av_buffersrc_add_frame_flags(source_, picture, AV_BUFFERSRC_FLAG_KEEP_REF);
  if (code >= 0) code = AVFilterApi.av_buffersink_get_frame(sink_, output_.get());
  if (code < 0) return code;
  AVUtilApi.av_frame_unref(picture);
  AVUtilApi.av_frame_move_ref(picture, output_.get());
  return 0;
}

#pragma once
// A libavfilter graph for pictures: a "buffer" source clocked in
// microseconds, a chain given as filter text, a "buffersink". Every picture
// graph of a job is one of these: the turn upright and the deinterlacing of
// decoded pictures, and the shaping of each video output's pictures.
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/frame.h>
}

#include "binding/LibraryHandles.h"

// A filter put between a chain and the sink, apart from the chain's text
// (whose ends a user may have labelled): its name, instance name, arguments.
struct TFilterStep {
  const char* Filter = nullptr;
  const char* Instance = nullptr;
  std::string Arguments;
};

// The pictures a graph is built for.
struct TPictureFormat {
  int Width = 0;
  int Height = 0;
  int PixFmt = -1;
  AVRational Aspect{0, 1};  // sample aspect ratio; 0/1 unknown

  static TPictureFormat Of(const AVFrame* picture);
};

// The arguments of a "buffer" source for pictures of the format, clocked in
// microseconds.
std::string PictureSourceArguments(const TPictureFormat& format);

// The helpers every graph of the engine is built with, pictures' and sound's.
// A filter of the graph by name, with its instance name and arguments;
// 0 or the library's error code.
int CreateGraphFilter(AVFilterGraph* graph, const char* filterName, const char* instanceName,
                      const std::string& arguments, AVFilterContext*& context);
// The filter created (named after itself) and linked after previous (none:
// not linked); after a failure, or when code already holds one, nullptr
// with the library's code in code.
AVFilterContext* AppendGraphFilter(AVFilterGraph* graph, AVFilterContext* previous,
                                   const char* filterName, const std::string& arguments, int& code);
// An open end of filter text, labelled, joined to one of our filters, in
// front of next; null when out of memory.
TFilterInOutPtr GraphOpenEnd(const char* label, AVFilterContext* filter,
                             TFilterInOutPtr next = nullptr);

class TPictureGraph {
 public:
  // Builds the graph for pictures of the format, the chain between source
  // and sink ("null" when empty), then the steps of tail in order.
  // sinkFormat, when not AV_PIX_FMT_NONE, is the only pixel format the sink
  // takes. 0, or the library's error code with nothing built.
  int Build(const TPictureFormat& format, const std::string& chain, int sinkFormat = -1,
            const std::vector<TFilterStep>& tail = {});
  void Reset();

  bool Built() const { return sink_ != nullptr; }
  // Built for pictures of this size and format.
  bool Takes(const AVFrame* picture) const;
  const TPictureFormat& Format() const { return format_; }
  AVFilterContext* Source() const { return source_; }
  AVFilterContext* Sink() const { return sink_; }
  // A filter by its instance name (the last step's); null when none.
  AVFilterContext* Find(const char* instanceName) const;

  // For chains that give one picture for each (turning, deinterlacing):
  // the picture replaced by the one the graph made of it. 0, or the
  // library's error code with the picture as it was.
  int FilterInPlace(AVFrame* picture);

 private:
  TFilterGraphPtr graph_;
  AVFilterContext* source_ = nullptr;  // owned by graph_
  AVFilterContext* sink_ = nullptr;    // owned by graph_
  TPictureFormat format_;
  TFramePtr output_;
};

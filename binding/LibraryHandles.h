#pragma once
// Owners of the library objects and files the project allocates: each
// handle is a std::unique_ptr whose deleter frees the object through the
// binding tables. These deleters are the only places that call the
// libraries' free and close functions. A deleter does nothing once the
// library is unloaded (its table entries are empty): the object went with it.
#include <cstdio>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

struct AVFilterGraph;
struct AVFilterInOut;
struct SwrContext;
struct SwsContext;

// The process-wide lock around every codec open and close: the media
// library's codec open and close must not run concurrently. Recursive, so a
// job may take it again while it holds it. Freeing a codec context takes it.
std::recursive_mutex& CodecOpenCloseLock();

struct TFrameFree {
  void operator()(AVFrame* frame) const;
};
struct TPacketFree {
  void operator()(AVPacket* packet) const;
};
// Frees the two-pass statistics text and the rate-control overrides the
// project allocated for the context, then the context, closing an open codec.
struct TCodecContextFree {
  void operator()(AVCodecContext* context) const;
};
// An input opened with avformat_open_input: closed with its file.
struct TInputFormatClose {
  void operator()(AVFormatContext* input) const;
};
// An output: its file is closed (when the format writes one), then the
// context with its streams is freed.
struct TOutputFormatFree {
  void operator()(AVFormatContext* output) const;
};
// A context never opened (an option context): only freed.
struct TFormatContextFree {
  void operator()(AVFormatContext* context) const;
};
struct TFilterGraphFree {
  void operator()(AVFilterGraph* graph) const;
};
struct TFilterInOutFree {
  void operator()(AVFilterInOut* inout) const;
};
struct TResamplerFree {
  void operator()(SwrContext* context) const;
};
struct TScalerFree {
  void operator()(SwsContext* context) const;
};
struct TDictionaryFree {
  void operator()(AVDictionary* dictionary) const;
};
struct TBsfFree {
  void operator()(AVBSFContext* context) const;
};
// The subtitle's rectangles and texts, then the record itself.
struct TSubtitleFree {
  void operator()(AVSubtitle* subtitle) const;
};
// Memory from av_malloc and its kin.
struct TLibraryMemoryFree {
  void operator()(void* memory) const;
};
// An object with an AVClass: its option values, then the object.
struct TOptionBlockFree {
  void operator()(void* object) const;
};
// A file opened with my_fopen.
struct TFileClose {
  void operator()(FILE* file) const;
};

// A channel layout the project fills in (av_channel_layout_copy or
// _default): a custom layout's channel map is released with it.
class TChannelLayout {
 public:
  TChannelLayout() = default;
  ~TChannelLayout();
  TChannelLayout(const TChannelLayout&) = delete;
  TChannelLayout& operator=(const TChannelLayout&) = delete;
  AVChannelLayout* get() { return &layout_; }
  const AVChannelLayout* get() const { return &layout_; }

 private:
  AVChannelLayout layout_{};
};

using TFramePtr = std::unique_ptr<AVFrame, TFrameFree>;
using TPacketPtr = std::unique_ptr<AVPacket, TPacketFree>;
using TCodecContextPtr = std::unique_ptr<AVCodecContext, TCodecContextFree>;
using TInputFormatPtr = std::unique_ptr<AVFormatContext, TInputFormatClose>;
using TOutputFormatPtr = std::unique_ptr<AVFormatContext, TOutputFormatFree>;
using TFormatContextPtr = std::unique_ptr<AVFormatContext, TFormatContextFree>;
using TFilterGraphPtr = std::unique_ptr<AVFilterGraph, TFilterGraphFree>;
using TFilterInOutPtr = std::unique_ptr<AVFilterInOut, TFilterInOutFree>;
using TResamplerPtr = std::unique_ptr<SwrContext, TResamplerFree>;
using TScalerPtr = std::unique_ptr<SwsContext, TScalerFree>;
using TDictionaryPtr = std::unique_ptr<AVDictionary, TDictionaryFree>;
using TBsfPtr = std::unique_ptr<AVBSFContext, TBsfFree>;
using TSubtitlePtr = std::unique_ptr<AVSubtitle, TSubtitleFree>;
template <typename T>
using TLibraryMemoryPtr = std::unique_ptr<T, TLibraryMemoryFree>;
using TOptionBlockPtr = std::unique_ptr<void, TOptionBlockFree>;
using TFilePtr = std::unique_ptr<FILE, TFileClose>;

// Lends a handle's pointer to a library call that takes T** and may replace
// it (av_dict_set, avformat_open_input, swr_alloc_set_opts2, ...): when the
// full expression ends, the handle owns what the call left there. An object
// the call freed is not freed again.
template <typename Handle>
class TInOut {
 public:
  using pointer = typename Handle::pointer;
  explicit TInOut(Handle& handle) : handle_(handle), raw_(handle.get()) {}
  TInOut(const TInOut&) = delete;
  TInOut& operator=(const TInOut&) = delete;
  ~TInOut() {
    if (raw_ == handle_.get()) return;
    static_cast<void>(handle_.release());  // replaced or freed by the call
    handle_.reset(raw_);
  }
  operator pointer*() { return &raw_; }

 private:
  Handle& handle_;
  pointer raw_;
};

template <typename Handle>
TInOut<Handle> InOut(Handle& handle) {
  return TInOut<Handle>(handle);
}

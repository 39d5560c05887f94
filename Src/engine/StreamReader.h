#pragma once
// A file opened again after the conversion's own reading, for a
// measurement: one of its streams decoded, the rest left unread where the
// demuxer can skip them.
#include <cstdint>
#include <string>

#include "binding/LibraryHandles.h"

extern "C" {
#include <libavformat/avformat.h>
}

class TStreamReader {
 public:
  // False with the reason in failure: the file cannot be opened, the stream
  // is not one of kind, or it has no decoder. format null: found by probing.
  bool Open(const std::string& path, const AVInputFormat* format, int stream, AVMediaType kind,
            int threads, std::string& failure);
  // The stream's next frame, stamped in microseconds from the file's zero;
  // false at its end or on a failure the decoder cannot pass over.
  bool Next(AVFrame* frame);

  const AVStream* Stream() const { return file_->streams[stream_]; }
  // The last frame's time in microseconds; INT64_MIN before the first.
  int64_t LastUs() const { return lastUs_; }

 private:
  TInputFormatPtr file_;
  int stream_ = -1;
  TCodecContextPtr decoder_;
  TPacketPtr packet_;
  int64_t lastUs_ = INT64_MIN;
};

// A number a filter put on a frame ("lavfi.ssim.Y", "lavfi.r128.I"); false
// when the frame has none.
bool FrameMetadataNumber(const AVFrame* frame, const char* key, double& value);

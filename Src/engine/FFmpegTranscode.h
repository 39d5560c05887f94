#pragma once
// The records of one running transcode: per input file, per input stream and
// per output stream, and the tables that hold them for the job. Every table
// and buffer here belongs to the job that runs the transcode, so several jobs
// may convert at once.
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include "binding/LibraryHandles.h"

struct AVFilterContext;

// One input stream: where it is, whether and how it is used, and its
// clock. What each stage keeps of its own for the stream (the demuxer's
// clock, the sound clock, the turn upright) lives in that stage.
struct InputStream {
  int Index = 0;  // in the input stream table, which the stages' records follow
  int FileIndex = 0;
  int StreamIndex = 0;
  AVStream* Stream = nullptr;
  AVCodecContext* Decoder = nullptr;  // the job's own decoder context, owned by the input's state
  bool Discard = true;                // no output stream uses it
  bool DecodingNeeded = false;
  bool RateEmulation = false;
  int64_t Start = 0;                 // library clock at set-up, microseconds (rate emulation)
  int64_t NextPts = AV_NOPTS_VALUE;  // microseconds
  int64_t Pts = 0;                   // microseconds
};

// One output stream: where it is, which input stream feeds it, and the
// clock the stages keep for it. What each stage keeps of its own for the
// stream (graphs, filters, statistics) lives in that stage.
struct OutputStream {
  int Index = 0;  // in the output stream table, which the stages' records follow
  int FileIndex = 0;
  int StreamIndex = 0;
  int SourceIndex = -1;
  AVStream* Stream = nullptr;
  AVCodecContext* Encoder = nullptr;  // the job's own encoder context, owned by the output's state
  bool EncodingNeeded = false;
  int FrameNumber = 0;
  InputStream* SyncInput = nullptr;
  int64_t SyncOpts = 0;  // output position in encoder units: frames or samples
};

// Packets reused by every read and write of one transcode.
struct TTranscodeBuffers {
  TPacketPtr ReadPacket;  // packet read from an input
  TPacketPtr OutPacket;   // packet received from an encoder or copied
};

struct TTranscodeTables {
  std::vector<std::unique_ptr<InputStream>> InputStreamTable;
  std::vector<std::unique_ptr<OutputStream>> OutputStreamTable;
  TTranscodeBuffers Buffers;
  double ReportedOutputTime = 0;  // seconds; the progress never goes back
};

// The message of a failed packet write or trailer, with the library's code.
std::string WriteErrorText(int code);

// Grows a reused buffer to at least size bytes; running out of memory ends
// the job with the engine's text for that buffer.
void GrowBuffer(std::vector<uint8_t>& buffer, size_t size, const char* failure);

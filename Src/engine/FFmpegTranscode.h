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

#include "FFmpegSoundGraph.h"
#include "PictureGraph.h"
#include "binding/LibraryHandles.h"
#include "binding/Orientation.h"

struct AVFilterContext;

struct InputFile {
  bool EofReached = false;  // reading failed (end of file or error)
  int FirstStream = 0;      // index in InputStreamTable of the file's stream 0
  int StreamCount = 0;      // streams the file had when the transcode started
};

struct InputStream {
  int FileIndex = 0;
  int StreamIndex = 0;
  AVStream* Stream = nullptr;
  AVCodecContext* Decoder = nullptr;  // the job's own decoder context, owned by the input's state
  bool Discard = true;                // no output stream uses it
  bool DecodingNeeded = false;
  bool RateEmulation = false;
  int64_t Start = 0;  // library clock at set-up, microseconds (rate emulation)
  int EmulatedFrames = 0;
  int64_t NextPts = AV_NOPTS_VALUE;  // microseconds
  int64_t Pts = 0;                   // microseconds
  // The demuxer's clock of the stream, microseconds: the last packet's
  // decoding time and where the next one is due. Jumps are judged against
  // it, not against the decoded data, which lags or is re-timed by filters.
  int64_t LastDts = AV_NOPTS_VALUE;
  int64_t NextDts = AV_NOPTS_VALUE;
  float Quality = 0;  // of the last decoded picture, lambda units
  // Reused decode target.
  TFramePtr DecodedFrame;
  // How the stored pictures are turned for display; decoded pictures are
  // turned upright before anything else sees them.
  TOrientation Orientation;
  TPictureGraph Upright;  // the turn, rebuilt when the decoder changes its pictures
  // Times written in decode order: each packet is given the next picture's
  // decoding time, in the stream's time base, and no presentation time.
  bool DecodeOrderClock = false;
  int64_t ClockNextDts = AV_NOPTS_VALUE;
  // The pictures as they come out of the decoder and are turned upright.
  int PictureWidth = 0;
  int PictureHeight = 0;
  AVRational PictureAspect{0, 1};  // sample aspect ratio
  // Sound is timed by the samples decoded since SoundAnchorUs (microseconds)
  // at SoundRate; a container stamp that jumps by more than the sync
  // threshold becomes the new anchor.
  int64_t SoundAnchorUs = AV_NOPTS_VALUE;
  int64_t SoundSamples = 0;
  int SoundRate = 0;
  // Where the container's next stamp is due: the last stamp and its samples.
  int64_t SoundNextStampUs = AV_NOPTS_VALUE;
};

// What the encoder said about its last packet.
struct TCodedPicture {
  int Quality = 0;  // lambda units (FF_QP2LAMBDA per quantiser step)
  int PictureType = AV_PICTURE_TYPE_NONE;
  std::array<uint64_t, 4> Error{};  // sum of squared errors per plane
  bool KeyFrame = false;
};

struct OutputStream {
  int FileIndex = 0;
  int StreamIndex = 0;
  int SourceIndex = -1;
  AVStream* Stream = nullptr;
  AVCodecContext* Encoder = nullptr;  // the job's own encoder context, owned by the output's state
  bool EncodingNeeded = false;
  int FrameNumber = 0;
  int64_t PacketsWritten = 0;  // handed to the muxer
  InputStream* SyncInput = nullptr;
  int64_t SyncOpts = 0;  // output position in encoder units: frames or samples
  // End of the last packet handed to the muxer, in the stream's time base.
  int64_t MuxPosition = 0;
  // Video.
  TFramePtr EncodeFrame;  // shell handed to the encoder (audio samples)
  // The picture graph, one per encoded video output, so that outputs of one
  // source at different sizes each get their own: crop, scale, the user's
  // chain, pads, the rate step; its sink takes the encoder's pixel format
  // only.
  TPictureGraph PictureGraph;
  TFramePtr PictureRef;       // the shaped picture last taken out of the graph
  TFramePtr LastPicture;      // the one before, held to tell the rate step's repeats
  bool RateStep = false;      // the graph fills the slots of a constant rate
  bool Repeated = false;      // PictureRef repeats LastPicture
  int64_t PicturesIn = 0;     // into the graph
  int64_t PicturesOut = 0;    // out of it, repeats not counted
  int64_t RateStepDrops = 0;  // counted in the statistics so far
  // Where the last picture handed to the graph ends, on the graph's clock.
  int64_t PicturesEndPts = AV_NOPTS_VALUE;
  int ChainWidth = 0;  // the size pictures enter the description with
  int ChainHeight = 0;
  TCodedPicture Coded;  // of the last encoded packet
  std::array<uint64_t, 4> ErrorSum{};
  // Audio.
  std::unique_ptr<TSoundGraph> SoundGraph;  // made for the first decoded frame
  // Samples: where the next encoder frame must start at least; none before
  // the first, so that a stream may start before zero.
  int64_t NextAudioPts = AV_NOPTS_VALUE;
  TFilePtr LogFile;  // two-pass statistics, pass 1
  // Bitstream filters, in the order they run.
  std::vector<TBsfPtr> BsfContexts;
  std::vector<TPacketPtr> BsfPackets;  // one reused output packet per filter
};

// Buffers reused by every packet and frame of one transcode; they only grow.
struct TTranscodeBuffers {
  std::vector<uint8_t> SubtitleOut;  // one encoded subtitle
  TPacketPtr ReadPacket;             // packet read from an input
  TPacketPtr OutPacket;              // packet received from an encoder or copied
  TPacketPtr FilteredPacket;         // bitstream-filter output
};

struct TTranscodeTables {
  std::vector<InputFile> FileTable;
  std::vector<std::unique_ptr<InputStream>> InputStreamTable;
  std::vector<std::unique_ptr<OutputStream>> OutputStreamTable;
  TTranscodeBuffers Buffers;
  TPictureGraph Deinterlacer;     // "pp=fd" on the decoded pictures
  double ReportedOutputTime = 0;  // seconds; the progress never goes back
};

// The message of a failed packet write or trailer, with the library's code.
std::string WriteErrorText(int code);

// Grows a reused buffer to at least size bytes; running out of memory ends
// the job with the engine's text for that buffer.
void GrowBuffer(std::vector<uint8_t>& buffer, size_t size, const char* failure);

#pragma once
// The input stage: the input stream records of the opened files, which file
// is read next, packets read and their times corrected (offsets, scales,
// jumps, times written in decode order), and the pace of a live feed.
#include <cstdint>
#include <optional>
#include <vector>

#include "HdrMetadata.h"
#include "Stage.h"

class TInputStage : TStage {
 public:
  TInputStage(TCustomFFmpeg& job, TTranscode& transcode);

  // The records of every stream of every opened input.
  void Open();
  bool ValidStream(int file, int stream) const;
  // The stream's index in the input stream table.
  int StreamIndexOf(int file, int stream) const;
  // The file the output that is furthest behind reads from; -1 when none is
  // left to read or an output has all the frames it may take.
  int ChooseInputFile(double& smallestOutputTime);
  // The file's next packet; false at its end, which stays marked.
  bool Read(int file, AVPacket* packet);
  // The record of the packet's stream; none for a stream that appeared
  // after the start.
  int StreamOf(int file, const AVPacket* packet) const;
  void Retime(InputStream& input, AVPacket* packet);
  // Holds the stream back to the pace it plays at.
  void EmulateRate(InputStream& input);
  // What an HDR10 video stream was graded for: the container's, else its
  // first picture's; looked up once.
  const THdrMetadata& HdrMetadata(const InputStream& input);

 private:
  // The demuxer's clock of a stream, microseconds: the last packet's
  // decoding time and where the next one is due. Jumps are judged against
  // it, not against the decoded data, which lags or is re-timed by filters.
  // Times written in decode order: each packet is given the next picture's
  // decoding time, in the stream's time base, and no presentation time.
  struct TStreamClock {
    int64_t LastDts = AV_NOPTS_VALUE;
    int64_t NextDts = AV_NOPTS_VALUE;
    bool DecodeOrder = false;
    int64_t DecodeOrderNextDts = AV_NOPTS_VALUE;
  };
  struct TInputFile {
    bool EofReached = false;  // reading failed (end of file or error)
    int FirstStream = 0;      // index in the input stream table of the file's stream 0
    int StreamCount = 0;      // streams the file had when the transcode started
  };
  void RestampInDecodeOrder(const InputStream& input, AVPacket* packet);
  void AdjustPacketTimestamps(InputStream& input, AVPacket* packet);

  std::vector<TInputFile> files_;
  std::vector<TStreamClock> clocks_;                      // by input stream index
  std::vector<std::optional<THdrMetadata>> hdrMetadata_;  // by input stream index
};

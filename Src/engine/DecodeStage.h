#pragma once
// The decode stage: the decoders opened, packets decoded into pictures,
// sound and subtitles timed by the media, and everything handed on to the
// outputs; copied streams hand their packets on undecoded.
#include <cstdint>
#include <vector>

#include "Stage.h"

// Sound is timed by the samples decoded since AnchorUs (microseconds) at
// Rate; a container stamp that jumps by more than the sync threshold becomes
// the new anchor.
struct TSoundClock {
  int64_t AnchorUs = AV_NOPTS_VALUE;
  int64_t Samples = 0;
  int Rate = 0;
  // Where the container's next stamp is due: the last stamp and its samples.
  int64_t NextStampUs = AV_NOPTS_VALUE;
};

class TDecodeStage : TStage {
 public:
  TDecodeStage(TCustomFFmpeg& job, TTranscode& transcode);

  void Open(InputStream& input);
  // One packet of the input stream (none: the drain at the end); -1 when
  // the decoder or a graph refused it.
  int Decode(InputStream& input, int inputIndex, const AVPacket* packet);
  // The job goes on after a refused packet.
  void ReportFailure(const InputStream& input);
  // Frees the decoders: nothing uses them after the trailers.
  void Close();
  // The rate the input's sound is counted at; 0 before its first frame.
  int SoundRate(const InputStream& input) const;

 private:
  int HandOnUndecoded(InputStream& input, int inputIndex, const AVPacket* packet);
  int DecodeSubtitles(InputStream& input, int inputIndex, const AVPacket* packet);
  int DecodeFrames(InputStream& input, int inputIndex, const AVPacket* packet);
  int HandOnFrame(InputStream& input, int inputIndex, const AVPacket* packet, AVFrame* frame);
  void TakeFrameTime(InputStream& input, const AVFrame* frame);
  void StampSound(InputStream& input, AVFrame* frame);

  struct TDecodedStream {
    TFramePtr Frame;  // reused decode target
    TSoundClock Sound;
  };
  TDecodedStream& Of(const InputStream& input);

  std::vector<TDecodedStream> streams_;  // by input stream index
};

#pragma once
// The decode stage: the decoders opened, packets decoded into pictures,
// sound and subtitles timed by the media, and everything handed on to the
// outputs; copied streams hand their packets on undecoded.
#include <cstdint>

#include "Stage.h"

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

 private:
  int HandOnUndecoded(InputStream& input, int inputIndex, const AVPacket* packet);
  int DecodeSubtitles(InputStream& input, int inputIndex, const AVPacket* packet);
  int DecodeFrames(InputStream& input, int inputIndex, const AVPacket* packet);
  int HandOnFrame(InputStream& input, int inputIndex, const AVPacket* packet, AVFrame* frame);
  void TakeFrameTime(InputStream& input, const AVFrame* frame);
  void StampSound(InputStream& input, AVFrame* frame) const;
};

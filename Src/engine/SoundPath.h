#pragma once
// The sound path of each encoded audio output: decoded frames pass the
// output's sound graph (FFmpegSoundGraph.h), which keeps them on their
// clock, converts them for the encoder and cuts them into its frames; what
// comes out is encoded, stamped so that the encoder's clock only rises.
#include <cstdint>
#include <memory>
#include <vector>

#include "FFmpegSoundGraph.h"
#include "Stage.h"

class TSoundPath : TStage {
 public:
  TSoundPath(TCustomFFmpeg& job, TTranscode& transcode);

  // One decoded block of the output's source.
  void Write(OutputStream& output, const InputStream& input, AVFrame* frame);
  // The graph's last samples, then the encoder's.
  void Drain(OutputStream& output);
  // The output's sound brought to its loudness target by this step; set
  // before its first frame.
  void SetLoudnessStep(const OutputStream& output, TLoudnessStep step);

 private:
  struct TSoundOutput {
    std::unique_ptr<TSoundGraph> Graph;  // made for the first decoded frame
    TFramePtr Frame;                     // taken out of the graph
    // Samples: where the next encoder frame must start at least; none before
    // the first, so that a stream may start before zero.
    int64_t NextPts = AV_NOPTS_VALUE;
    TLoudnessStep Loudness;
  };
  TSoundOutput& Of(const OutputStream& output);
  bool SharesFileWithVideo(const OutputStream& output) const;
  TSoundSync SoundSyncOf(const OutputStream& output);
  void BuildSoundGraph(OutputStream& output, const AVFrame* frame);
  std::string SoundGraphFailure(const OutputStream& output, int code);
  void NoteSoundSync(const OutputStream& output, const AVFrame* frame);
  void SendToSoundGraph(OutputStream& output, AVFrame* frame, bool streamEnds);
  void EncodeSoundGraphOutput(OutputStream& output, bool streamEnds);
  void PadSoundFrame(const OutputStream& output, AVFrame* frame) const;
  void EncodeSoundFrame(OutputStream& output, AVFrame* frame);
  void EndSoundGraph(OutputStream& output, bool streamEnds);

  std::vector<TSoundOutput> outputs_;  // by output index
};

#pragma once
// The sound of one encoded audio output passes one libavfilter graph:
//   abuffer -> aresample -> [volume] -> [loudness] -> aformat -> abuffersink
// aresample brings the decoded sound to the encoder's rate and layout and
// keeps it on its clock (filling, trimming, stretching), volume applies
// "vol", the loudness step brings the sound to its target ("loudness"),
// aformat fixes what the encoder takes, and the sink cuts the sound into
// the encoder's frames.
#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "binding/LibraryHandles.h"

struct AVFilterContext;

// How the graph keeps the sound on its clock ("async", "adrift_threshold").
struct TSoundSync {
  int Method = 0;                  // 0: the stamps as they are; 1: fill and trim; N: also stretch
  double DriftThresholdSec = 0.1;  // a larger distance is filled or trimmed at once
  // The output's first sample belongs at StartPts (output samples): a late
  // start becomes silence, an early one is trimmed.
  bool FromStart = false;
  int64_t StartPts = 0;
};

// A filter that brings the sound to a loudness target (LoudnessMeasure.h);
// none when Filter is empty.
struct TLoudnessStep {
  std::string Filter;  // "volume" (a plain gain) or "loudnorm"
  std::string Arguments;
  bool Linear = true;
  double GainDb = 0;  // of a linear step
};

// Distances up to this many samples are left alone.
inline constexpr double SoundSyncToleranceSamples = 50;

// A layout the filters take: the stream's own when it names its channels,
// otherwise the usual one for that many channels. Empty when it cannot be
// told, which the filter then refuses with the library's reason.
std::string FilterLayoutText(const AVChannelLayout& layout);

// An encoder that takes frames of its frame size only (the last one maybe
// shorter): the graph's sink cuts them.
bool EncoderTakesFixedFrames(const AVCodecContext* encoder);

class TSoundGraph {
 public:
  // A library error code when the graph cannot be made for frames like
  // sample and this encoder.
  int Build(const AVFrame* sample, const AVCodecContext* encoder, const TSoundSync& sync,
            int volume, const TLoudnessStep& loudness);
  // False when the decoder changed its rate, sample format or layout.
  bool TakesFramesLike(const AVFrame* frame) const;
  // The frame stays the caller's; nullptr ends the sound.
  int Send(AVFrame* frame);
  // AVERROR(EAGAIN) when more sound is needed, AVERROR_EOF after the end.
  int Receive(AVFrame* frame);

  // aresample fills, trims or stretches the sound to its stamps.
  bool MatchesStamps() const { return matchesStamps_; }
  // What the graph does, to name a failure by it.
  bool Resamples() const { return resamples_; }
  bool ConvertsFormat() const { return convertsFormat_; }
  // Output samples per input sample.
  double RateRatio() const { return static_cast<double>(outRate_) / inRate_; }

  // Where the next input sample is expected in the output, in output
  // samples: taken from the frames that come out when the sink hands them as
  // they come; when it cuts them, followed through the fills, trims and
  // stretches and kept within one frame of what came out.
  double ExpectedPts() const { return expectedPts_; }
  // aresample filled or trimmed up to this frame's stamp.
  void NoteJumpTo(double outputPts) { expectedPts_ = outputPts; }
  // aresample stretches the sound by this many samples; while the sink cuts
  // frames, that is all that tells it until the next frame comes out.
  void NoteStretch(double samples) { expectedPts_ += samples; }
  bool FirstFrame() const { return !sentFrames_; }

 private:
  int Connect(const AVFrame* sample, const AVCodecContext* encoder, const TSoundSync& sync,
              int volume, const TLoudnessStep& loudness);
  void NoteSent(const AVFrame* frame);
  void NoteReceived(const AVFrame* frame);

  TFilterGraphPtr graph_;
  AVFilterContext* source_ = nullptr;  // owned by graph_
  AVFilterContext* sink_ = nullptr;    // owned by graph_
  int inRate_ = 1;
  int inFormat_ = -1;
  TChannelLayout inLayout_;
  int outRate_ = 1;
  int frameSize_ = 0;  // the sink's cut, 0 for frames as they come
  bool matchesStamps_ = false;
  bool resamples_ = false;
  bool convertsFormat_ = false;
  double expectedPts_ = 0;
  int64_t emittedEnd_ = AV_NOPTS_VALUE;  // output samples
  bool sentFrames_ = false;
};

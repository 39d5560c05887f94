#pragma once
// One running transcode: the stream records of the job's files and the
// stages between them, set up, run through the main loop and ended. The
// job (TCustomFFmpeg) makes one for each start and frees it at the end.
//
//   input -> decode -> picture path / sound path -> encode -> mux
//
// and the measurements before and after (MeasureStage.h).
//
// Every stage keeps its own state per output or per input stream; the
// transcode routes what a stage gives to the next one.
#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "DecodeStage.h"
#include "EncodeStage.h"
#include "InputStage.h"
#include "MeasureStage.h"
#include "MuxStage.h"
#include "PicturePath.h"
#include "SoundPath.h"
#include "Stage.h"
#include "StageThread.h"
#include "ThreadShare.h"

// How often each quantiser was used by the first video output ("qphist").
using TQuantiserCounts = std::array<int, 52>;

class TTranscode : TStage {
 public:
  explicit TTranscode(TCustomFFmpeg& job);
  ~TTranscode();

  // Set-up, main loop, trailers; raises FFMpegException on failure.
  void Run();

  // One decoded block (or, for stream copy, one packet) of an input stream,
  // handed to every output stream it feeds. With only, the picture that
  // output's graph gave; without, the outputs without a graph of their own.
  void FeedOutputs(InputStream& input, int inputIndex, const AVPacket* packet, int dataSize,
                   AVFrame* frame, AVSubtitle* subtitle, OutputStream* only = nullptr);
  void CopyToOutputs(InputStream& input, int inputIndex, const AVPacket* packet);
  void DrainEncoders(int inputIndex);
  // A placed picture of a video output to its encoder (none: the end):
  // handed to the encoder thread, or encoded here when the stages run in
  // turn. The size of the last packet the encoder gave, 0 on the thread.
  int EncodePicture(const OutputStream& output, AVFrame* picture);

  // Held while the muxer writes and while what the encoders noted of their
  // packets changes or is read (the progress report, the size limit).
  std::mutex OutputLock;

  TTranscodeTables Tables;
  TInputStage Inputs;
  TDecodeStage Decode;
  TPicturePath Pictures;
  TSoundPath Sound;
  TEncodeStage Encode;
  TMuxStage Mux;
  TMeasureStage Measures;
  // The codec threads of this conversion when the job leaves them automatic.
  const TThreadShare Threads;

 private:
  // Set-up.
  void SetUp();
  void BuildOutputTable();
  void LogLeftOutTracks();
  void SetStreamParameters(OutputStream& output, int index);
  int FindProgramStream(AVMediaType kind) const;
  void ChooseSource(OutputStream& output, int outputIndex);
  void CarryTrackDescription(OutputStream& output, const InputStream& source);
  void NoteCopiedTrack(const OutputStream& output, const InputStream& source);
  void SetStreamCopyParameters(OutputStream& output, InputStream& source);
  void KeepDisplayMatrix(const OutputStream& output, const InputStream& source);
  void SetEncodingParameters(OutputStream& output, InputStream& source);
  void CheckAudioEncoderTakes(const OutputStream& output);
  bool PassesThrough(const OutputStream& output, const InputStream& source) const;
  void CarryHdrMetadata(OutputStream& output, const InputStream& source);
  void SetVideoEncodingParameters(OutputStream& output, InputStream& source);
  void ReportStreamMapping();
  // Main loop and its end.
  void MainLoop();
  void EndAbandoned();
  void NoteOutputFacts();
  bool OverFileSizeLimit();
  void DecodePacket(int file, AVPacket* packet);
  void DrainDecoders();
  bool WithinRecordingTime(const InputStream& input, AVMediaType kind, int& dataSize) const;
  void NoteShortSource();
  // Progress.
  void PrintReport(bool isLast);
  void ReportMuxingOverhead(int64_t size);
  void DoVideoStats(const OutputStream& output, int frameSize);
  int64_t OutputFileSize() const;

  void StartEncoderThread();
  // The picture (none: the end) through the output's encoder, here and now.
  int SendPicture(const OutputStream& output, AVFrame* picture);

  TQuantiserCounts quantiserCounts_{};
  // The video encoders, when they run beside the rest of the transcode.
  // Last: it is joined before any stage goes.
  std::unique_ptr<TStageThread> videoEncoder_;
};

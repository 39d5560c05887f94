#pragma once
// Creating an output for a job: the muxer, one stream of each kind the
// options and the inputs ask for (each with an encoder context of the job's
// own holding every setting), the metadata, and the target file.
#include <optional>
#include <string>

#include "JobPart.h"

class TOutputCreation : TJobPart {
 public:
  explicit TOutputCreation(TCustomFFmpeg& job) : TJobPart(job) {}
  // Appends the output; false with LastError on failure, with nothing left
  // in the tables.
  bool Open(const std::string& fileName);
  // A stream of that kind for the output being created, consuming the
  // kind's per-stream options; raise FFMpegException.
  void NewVideo(AVFormatContext* output);
  void NewAudio(AVFormatContext* output);
  void NewSubtitle(AVFormatContext* output);

 private:
  bool CreateOutput(const std::string& fileName, TOutputFormatPtr& created);
  bool CheckFilterConflicts();
  bool CreateStreams(AVFormatContext* output);
  // The sound and subtitle streams: one of each kind, the first track or the
  // one in the language asked for, or with "tracks=all" one per track.
  bool CreateAudioStreams(AVFormatContext* output);
  bool CreateSubtitleStreams(AVFormatContext* output);
  bool EveryTrack() const;
  void FitFurtherTrack(AVCodecContext* encoder, const AVCodecParameters* source,
                       const AVCodecParameters* firstSource, const AVCodecContext& first) const;
  void LeaveOut(const std::string& note);
  void RecordSource(int file, int stream, std::optional<bool> defaultTrack = std::nullopt);
  bool CreateStream(AVFormatContext* output, void (TOutputCreation::*creator)(AVFormatContext*),
                    const char* creatorName);
  void WriteMetadata(AVFormatContext* output) const;
  void ApplyMuxerSettings(AVFormatContext* output);
  bool OpenTargetFile(AVFormatContext* output, const std::string& fileName);
  void WithdrawOutput(int file, TOutputFormatPtr& output);
  void ReleaseOutputStreams(int file);
  // Output streams.
  int OutputIndexOf(const AVFormatContext* output) const;
  AVStream* AddOutputStream(AVFormatContext* output, TBsfChain& pendingFilters);
  TOutputStreamState& OutputStreamState(const AVStream* stream);
  AVCodecContext* NewEncoderContext(const AVStream* stream, AVMediaType kind,
                                    const AVCodec* encoder, AVCodecID codecId);
  const AVCodec* ChooseEncoder(const AVFormatContext* output, AVMediaType kind,
                               const TOptionalText& name, AVCodecID& codecId);
  AVStream* BeginCodedStream(AVFormatContext* output, AVMediaType kind, TBsfChain& pendingFilters,
                             bool streamCopy, const TOptionalText& codecName, uint32_t codecTag);
  void ApplyEncoderOptions(AVCodecContext* encoder, TOutputStreamState& state, int kindFlag);
  void SetVideoHeaders(AVCodecContext* encoder, const AVFormatContext* output);
  void SetVideoEncoding(AVStream* stream, AVCodecContext* encoder, TOutputStreamState& state);
  AVRational EncoderFrameRate(const AVCodec* codec) const;
  AVPixelFormat EncoderPixelFormat(const AVCodec* codec) const;
  void SetEncoderFrameSize(AVCodecContext* encoder) const;
  void SetVideoQuality(AVCodecContext* encoder, TOutputStreamState& state);
  void SetRateControlOverrides(AVCodecContext* encoder);
  void SetAudioEncoding(AVCodecContext* encoder, TOutputStreamState& state);
  static void SetChannelCount(AVCodecContext* context, int channels);

  int NewStreamFile = 0;  // the output the stream creators are working on
};

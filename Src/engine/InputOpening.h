#pragma once
// Opening an input for a job: forced formats and decoders, capture
// parameters, stream analysis, the seek to the start position, a decoder
// context of the job's own per stream, and the streams' parameters copied
// into the option state so that the output created next inherits them.
#include <string>

#include "JobPart.h"

class TInputOpening : TJobPart {
 public:
  explicit TInputOpening(TCustomFFmpeg& job) : TJobPart(job) {}
  // Appends the input; false with LastError on failure, with nothing
  // appended.
  bool Open(const std::string& fileName);

 private:
  bool OpenAndAnalyse(const std::string& fileName, TInputFormatPtr& input);
  TDictionaryPtr InputOpenOptions() const;
  void ApplyInputFileSettings(AVFormatContext* input) const;
  bool TakeInput(const std::string& fileName, TInputFormatPtr& opened);
  bool SetUpInputStream(AVFormatContext* input, int index, const std::string& fileName);
  void TakeAudioParameters(AVCodecContext* decoder);
  void TakeVideoParameters(int index, const AVStream* stream, AVCodecContext* decoder,
                           const std::string& fileName);
  void TakeAspectRatio(const AVStream* stream, const AVCodecContext* decoder);
  void ReportFrameRateMismatch(int index, const AVCodecContext* decoder, AVRational rate);
  void TakeDuration(const AVFormatContext* input);
  void ConsumeInputOptions();
  void DiscardInput(int file, TInputFormatPtr& input);
  void ReleaseInputStreams(int file);
};

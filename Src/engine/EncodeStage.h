#pragma once
// The encode stage: the encoders opened, two-pass statistics, frames sent
// and packets received on to the mux stage, subtitles encoded, and what the
// encoder said of each picture for the progress report.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Stage.h"

// What the encoder said about its last packet.
struct TCodedPicture {
  int Quality = 0;  // lambda units (FF_QP2LAMBDA per quantiser step)
  int PictureType = AV_PICTURE_TYPE_NONE;
  std::array<uint64_t, 4> Error{};  // sum of squared errors per plane
  bool KeyFrame = false;
};

class TEncodeStage : TStage {
 public:
  TEncodeStage(TCustomFFmpeg& job, TTranscode& transcode);

  void OpenPassLogFile(const OutputStream& output, int outputIndex);
  void Open(const OutputStream& output);
  // Parameters that hand HDR metadata to the encoder, added to the
  // encoder's own list (libx265's "x265-params"); an encoder that refuses
  // to open with them opens without them.
  void AddHdrParams(const OutputStream& output, const char* listName, const std::string& params);
  // libx265 prints its own information lines on standard error, past the
  // job's log: below the debug level it is asked for its errors only
  // (unless its list names a level).
  void QuietenX265(const OutputStream& output);
  // Text subtitle encoders need the header their decoder makes when it opens.
  void TakeSubtitleHeader(const OutputStream& output, InputStream& source);
  // Hands a frame (none: the end) to the encoder and writes every packet it
  // gives back. The size of the last packet, 0 when none came, or the
  // library's error code.
  int Send(const OutputStream& output, const AVFrame* frame, int64_t* statistic);
  void EncodeSubtitle(const OutputStream& output, InputStream& input, AVSubtitle& subtitle,
                      int64_t pts);
  // Frees the encoders: nothing uses them after the trailers.
  void Close();

  const TCodedPicture& Coded(const OutputStream& output) const;
  const std::array<uint64_t, 4>& ErrorSum(const OutputStream& output) const;

 private:
  struct TEncodedStream {
    TFilePtr LogFile;   // two-pass statistics, pass 1
    TPacketPtr Packet;  // received from the encoder; each encoder has its own, as
                        // encoders may run on threads of their own
    TCodedPicture Coded;
    std::array<uint64_t, 4> ErrorSum{};
    const char* HdrParamsList = nullptr;    // where AddHdrParams added
    std::optional<std::string> ListBefore;  // its value before, if any
  };
  TEncodedStream& Of(const OutputStream& output);
  void LetEncoderKeepItsStatistics(const OutputStream& output, const std::string& name);
  void NoteCodedPicture(const OutputStream& output, const AVPacket* packet);
  void WritePassStatistics(const OutputStream& output);
  int OpenEncoder(const OutputStream& output, const AVCodec* codec);
  void LeaveOutHdrParams(const OutputStream& output, int refusal);

  std::vector<TEncodedStream> streams_;  // by output index
  std::vector<uint8_t> subtitleOut_;     // one encoded subtitle
};

#pragma once
// Describes one media input without converting it: counts its streams by
// kind and fills fixed-layout records for one audio or one video stream.
#include <cstdint>
#include <string>
#include <vector>

#include "binding/LibraryHandles.h"

#pragma pack(push, 1)
// Every numeric field is -1 and the name fields are zero bytes when not filled.
struct TAudioStreamInfo {
  char Language[4];
  char CodecName[32];
  int64_t StartTime;  // in the stream's time base; the no-value marker passes through
  int64_t StartTimeUs;
  int64_t Duration;
  int64_t DurationUs;
  int32_t BitRate;
  int32_t Channels;
  int32_t SampleRate;
  int32_t SampleFormat;
};

struct TVideoStreamInfo {
  char Language[4];
  char CodecName[32];
  int64_t StartTime;
  int64_t StartTimeUs;
  int64_t Duration;
  int64_t DurationUs;
  int32_t BitRate;
  int32_t Height;
  int32_t Width;
  float AspectRatio;  // display aspect; 0 when the sample aspect is unknown
  int32_t PixelFormat;
  int32_t FrameRateNum;
  int32_t FrameRateDen;
  // Degrees the stored picture is turned clockwise for display (0, 90, 180,
  // 270; for a mirrored picture the turn before the mirroring). Height,
  // Width and AspectRatio describe the picture as stored.
  int32_t Rotation;
  // The colour description: the libraries' AVColorPrimaries,
  // AVColorTransferCharacteristic, AVColorSpace and AVColorRange numbers
  // (2, 2, 2 and 0 when the file does not say).
  int32_t ColorPrimaries;
  int32_t ColorTransfer;
  int32_t ColorMatrix;
  int32_t ColorRange;
  int32_t DynamicRange;  // a TDynamicRange
};
#pragma pack(pop)

// What the transfer makes of the pictures: high dynamic range with the PQ
// transfer (HDR10) or the hybrid log-gamma one (HLG), else standard.
enum TDynamicRange : int32_t { drStandard = 0, drHdr10 = 1, drHlg = 2 };
TDynamicRange DynamicRangeOf(int transfer);
// "none", "HDR10" or "HLG".
const char* DynamicRangeName(int dynamicRange);

// "video", "audio", "subtitle", "data", "attachment" or "unknown".
const char* MediaKindName(AVMediaType kind);

// One stream of a file as a listing shows it.
struct TStreamEntry {
  std::string Kind;  // "video", "audio", "subtitle", "data", "attachment"
  std::string Codec;
  std::string Language;  // empty when the file does not say
  std::string Title;
  bool Default = false;
  bool Forced = false;
  bool AttachedPicture = false;  // a cover, not a moving picture
};

class TAVProbe {
 public:
  TAVProbe();
  ~TAVProbe();
  TAVProbe(const TAVProbe&) = delete;
  TAVProbe& operator=(const TAVProbe&) = delete;

  // Binds libavcodec, libavformat, libavutil and libswscale; on failure
  // none of the four stays loaded and LastError holds the loader's text.
  bool LoadLibraries(const std::string& folder, bool versioned);
  // The libraries are the process's, not the probe's: these two are static.
  static void UnloadLibraries();
  // Raises Exception naming the first of the four libraries not bound.
  static void CheckLibraries();

  bool Open(const std::string& fileName, const std::string& formatName = "");
  // Describes an input some job opened; the probe never closes it.
  void Attach(AVFormatContext* context);
  void Close();

  void GetAudioInfo(int streamIndex, TAudioStreamInfo& info) const;
  void GetAudioInfo(TAudioStreamInfo& info) const { GetAudioInfo(-1, info); }
  void GetVideoInfo(int streamIndex, TVideoStreamInfo& info) const;
  void GetVideoInfo(TVideoStreamInfo& info) const { GetVideoInfo(-1, info); }
  // The average picture rate of the first video stream (pictures over its
  // length), where FrameRateNum/Den give the finest one; {0, 1} when the
  // file does not say. A variable-rate clip has an average below the finest.
  AVRational AverageFrameRate() const;
  std::string GetFileName() const;
  // The whole input's duration in microseconds, -1 when unknown.
  int64_t FileDurationUs() const;
  // Every stream of the file, in its order; its chapters.
  std::vector<TStreamEntry> Streams() const;
  int ChapterCount() const;

  static std::string OpenErrorText(const std::string& fileName, int code);

  AVFormatContext* FormatContext = nullptr;
  bool OwnsContext = false;
  std::string LastError;
  std::string InputFormat;
  int32_t StreamCount = -1;
  int32_t ProgramCount = -1;
  int32_t AudioStreamCount = -1;
  int32_t VideoStreamCount = -1;
  int32_t SubtitleStreamCount = -1;
  int32_t FirstAudioStream = -1;
  int32_t FirstVideoStream = -1;
  int32_t FirstSubtitleStream = -1;

 private:
  // The input Open opened; none for an attached one.
  TInputFormatPtr OwnedContext;
  void Recount();
  // The stream to describe, or nullptr after logging why there is none.
  const struct AVStream* SelectStream(int streamIndex, int mediaType, const char* kindName) const;
};

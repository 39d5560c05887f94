#pragma once
// Writes small, deterministic test clips with the media libraries: a
// gradient picture with a moving bar (or the orientation picture below), a
// sine tone and short text captions. The libraries must be loaded
// (LoadAllLibraries) before any call. Every function returns false with a
// message instead of raising.
//
// The orientation picture tells up from down and left from right: shown
// upright, its upper half is white (luma 235), the left half of its lower
// half mid-grey (luma 128) and the right half of its lower half black (luma
// 16), all without colour. A clip with a display rotation or a flip stores
// the picture turned the other way, so that a player that applies the
// stream's display matrix shows it upright.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct AVFrame;

enum class TMediaKind {
  Avi,              // AVI: mpeg4 video, mp3 audio
  Mp4,              // MP4: h264 video, aac audio
  Matroska,         // Matroska: mpeg4 video, aac audio, subrip captions
  TransportStream,  // MPEG-TS: programs 1, 2 and 3, each mpeg2video + mp2
  TwoVideo,         // Matroska: mpeg4 video, mp2 audio, a smaller mpeg2video video
  Wav,              // WAV: pcm_s16le
  Mp3,              // MP3: mp3 audio only
  ProgramStream,    // MPEG-PS: mpeg2video video, mp2 audio
  VideoOnly,        // AVI: mpeg4 video only
  UnknownAspect,    // Matroska: h264 video whose sample aspect ratio is never set
  Flac,             // FLAC: flac audio only
  Ogg,              // Ogg: theora video, vorbis audio
  DvdSubtitles,     // Matroska: mpeg4 video, mp2 audio, dvdsub bitmap captions
  Mov,              // QuickTime: h264 video, aac audio
  MatroskaPlain,    // Matroska: h264 video, aac audio, nothing else
  M4a,              // MP4: aac audio only
  Opus,             // Ogg: Opus audio only (48 kHz)
  Asf,              // ASF: wmv2 video, wmav2 audio
  Hdr10,            // MP4: 10-bit HEVC (PQ, BT.2020, mastering display, light level), aac
  Hlg,              // MP4: 10-bit HEVC (HLG, BT.2020), aac
  Tracks,           // Matroska: h264, aac eng + mono fre, subrip eng + forced ass fre, a font
  Webm,             // WebM: vp9 video, opus audio (48 kHz)
};

struct TMediaOptions {
  double DurationSec = 1.0;
  int Width = 160;
  int Height = 120;
  int FrameRateNum = 25;
  int FrameRateDen = 1;
  int SampleRate = 44100;
  int Channels = 2;
  // "language" tags by stream index; an empty text leaves that stream untagged.
  std::vector<std::string> Languages{};
  // Cover art: a 64x64 JPEG as an attached picture, in containers that
  // keep one (MP4/M4A, MP3, FLAC, Matroska, ASF).
  bool Cover = false;
  // Chapters of equal length over the clip, titled "Chapter 1", ...
  int Chapters = 0;
  // The file's tags, by the libraries' generic names ("title", "artist",
  // "album_artist", "track", ...).
  std::vector<std::pair<std::string, std::string>> Tags{};
  // Sample aspect ratio of every video stream; 0/1 leaves it unset.
  int SampleAspectNum = 0;
  int SampleAspectDen = 1;
  // Time of the first picture and the first sample.
  double StartOffsetSec = 0.0;

  // Encoders by name in place of the kind's own ("libx265", "ac3"); empty
  // keeps the kind's. Kinds with several streams of a type change them all.
  std::string VideoEncoder{};
  std::string AudioEncoder{};
  // Pixel format of the stored pictures ("yuv420p10le", "yuv422p10le");
  // empty: yuv420p.
  std::string PixelFormat{};
  // Sample format given to the audio encoder ("s16", "s32", "fltp"); empty:
  // the encoder's first.
  std::string SampleFormat{};
  // Channel layout by name ("mono", "5.1", "5.1(side)", "7.1"); it decides
  // the channel count in place of Channels. Empty: the default layout of
  // Channels. An encoder that lacks the layout gets the first one it lists
  // with as many channels.
  std::string ChannelLayout{};
  // Bit rates in bit/s; 0 keeps the kind's (128 kbit/s audio, 400 kbit/s video).
  int AudioBitRate = 0;
  int VideoBitRate = 0;
  // The display matrix of every video stream (MP4 and QuickTime store it):
  // the clockwise turn, 0, 90, 180 or 270 degrees, a player applies to show
  // the picture upright, then a left-right mirror. Width and Height stay the
  // stored size: 160x90 turned by 90 shows as 90x160. The matrix is
  // av_display_rotation_set(RotationDegrees) (so av_display_rotation_get
  // gives -RotationDegrees), then av_display_matrix_flip(1, 0) for the
  // mirror. Either one makes the pictures the orientation picture.
  int RotationDegrees = 0;
  bool FlipHorizontal = false;
  // The orientation picture even without a turn or a flip.
  bool OrientationPattern = false;
  // Irregular picture times averaging the frame rate: picture lengths cycle
  // through 1, 1/2, 3/2, 2, 1/2 and 1/2 of a nominal picture (millisecond
  // clock).
  bool VariableFrameRate = false;
  // Further delay of the first sample only.
  double AudioStartOffsetSec = 0.0;
  // B-frames between the other pictures, for encoders that make them.
  int BFrames = 0;
  // Pictures coded with B-frames (two, unless BFrames says) whose times are
  // written in decode order (each packet's presentation time = its decoding
  // time), as some old program-stream muxers did.
  bool DecodeOrderStamps = false;
  // Sound the clip lacks, as a capture that lost samples: from the first
  // block at or after AudioGapAtSec, AudioGapSec of samples are left out and
  // the stamps jump by as much. The gap must end before the clip does.
  double AudioGapAtSec = 0.0;
  double AudioGapSec = 0.0;
  // MP3 sound coded at a variable rate in an AVI whose header claims a
  // constant byte rate, as older AVI muxers wrote it: sample size 1 and the
  // nominal bytes per second (AudioBitRate or 128 kbit/s) in the stream
  // header and the wave format. The container's stamps then count bytes,
  // not samples; the sound itself is where a player puts it by its samples.
  bool VbrMp3WithConstantRateHeader = false;
  // High dynamic range pictures: "hdr10" (PQ transfer, with the mastering
  // display and content light level of a 1000-nit grade) or "hlg", both
  // BT.2020 in limited range, coded by libx265 in 10 bits. The picture is
  // four upright bands from left to right: black, a grey of about 100 nits,
  // a grey of about 1000 nits and a saturated BT.2020 green. The kinds hdr10
  // and hlg set it; "bt709" gives the same pictures tagged as SDR, which a
  // conversion takes as they are (the benchmark's clip without tone mapping).
  std::string Hdr{};
  // The HDR10 grade's mastering display as libx265 takes it
  // ("G(x,y)B(x,y)R(x,y)WP(x,y)L(max,min)"), in place of the 1000-nit one.
  std::string MasterDisplay{};
  // Content other than the gradient and the tone, when given: each picture
  // or sample block with its position from the clip's zero, in pictures or
  // samples. The sound filler returns false with a message when it cannot
  // write the frame's sample format.
  std::function<void(AVFrame& picture, int64_t position)> PictureFiller{};
  std::function<bool(AVFrame& block, int64_t position, std::string& error)> SoundFiller{};
};

struct TMediaKindInfo {
  TMediaKind Kind;
  const char* Name;       // the kind's name on the command line
  const char* Extension;  // with the dot
};

const std::vector<TMediaKindInfo>& MediaKinds();
const TMediaKindInfo& MediaKindInfo(TMediaKind kind);
bool FindMediaKind(const std::string& name, TMediaKind& kind);

bool MakeMedia(TMediaKind kind, const std::string& fileName, const TMediaOptions& options,
               std::string& error);

// Whether the loaded libavcodec has an encoder of that name; tests skip
// clips whose encoder the installed libraries lack.
bool HasEncoder(const std::string& name);
// The encoders a clip of that kind and those options needs.
std::vector<std::string> EncodersOf(TMediaKind kind, const TMediaOptions& options);

// Damaged inputs: the first byteCount bytes of an existing file, seeded
// pseudo-random bytes, and a file of no bytes at all.
bool MakeTruncatedCopy(const std::string& source, const std::string& fileName, int64_t byteCount,
                       std::string& error);
bool MakeRandomFile(const std::string& fileName, int64_t byteCount, uint32_t seed,
                    std::string& error);
bool MakeEmptyFile(const std::string& fileName, std::string& error);
// A Matroska file with one 64x48 MPEG-4 video stream whose packets are
// seeded noise: no decoder can tell its picture format.
bool MakeNoiseVideo(const std::string& fileName, uint32_t seed, std::string& error);

// A temporary folder of generated clips for one test process. Clips are
// written on first request; the folder goes with the object. Failures
// raise std::runtime_error carrying the generator's message.
class TMediaFolder {
 public:
  explicit TMediaFolder(const std::string& prefix);
  ~TMediaFolder();
  TMediaFolder(const TMediaFolder&) = delete;
  TMediaFolder& operator=(const TMediaFolder&) = delete;

  const std::string& Path() const { return path_; }
  std::string FilePath(const std::string& name) const;
  // The clip of that kind with the default options.
  std::string Clip(TMediaKind kind);
  // A clip under its own name, made with the options given on first request.
  std::string Clip(const std::string& name, TMediaKind kind, const TMediaOptions& options);
  std::string Truncated(const std::string& name, const std::string& source, int64_t byteCount);
  std::string Random(const std::string& name, int64_t byteCount, uint32_t seed);
  std::string Empty(const std::string& name);

 private:
  std::string path_;
};

#pragma once
// The plan of one job's output: what the front ends decided, typed (sizes,
// rates and aspects as numbers, codecs and choices by name), and the option
// text that goes on top. A job reads a plan in three layers:
//   1. the defaults: what a profile asks unless the option text says
//      otherwise (pixel format, copied tracks, measurements, HDR handling);
//   2. the option text, line by line through the option vocabulary, with
//      its messages; names it does not know go to the libraries' contexts;
//   3. the settings: every field that is set, in a fixed order, so that a
//      setting the user made stands over the option text.
// A field at its initial value (-1, 0 sizes, {0, 0}, empty, nullopt) is not
// set and changes nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

#include "FFmpeg.h"

// Rows or columns on each side of the picture; -1 leaves a side alone.
struct TSideSizes {
  int Top = -1;
  int Bottom = -1;
  int Left = -1;
  int Right = -1;
  bool operator==(const TSideSizes&) const = default;
};

// The plan of one job's input: its option text, then the settings.
struct TPlannedInput {
  std::string FileName;
  std::string OptionText;
  std::string Format;    // a demuxer's name; empty: found from the file
  int64_t StartUs = -1;  // where reading begins; -1 leaves it
  int ProgramId = -1;    // the program read; -1 leaves it
};

// The input plan's option text, then its settings, into the job's options.
void ApplyInputPlan(TCustomFFmpeg& job, const TPlannedInput& plan);

struct TPlanDefaults {
  std::string PixelFormat;   // a library name ("yuv420p"); empty: the encoder's
  bool Passthrough = false;  // a sound track the encoder would only remake is copied
  bool AllTracks = false;    // every sound and subtitle track, not the first
  bool MeasureQuality = false;
  std::optional<double> Loudness;  // LUFS
  std::string SubtitleCodec;       // text subtitles converted to this encoder
  std::string ToneMap;             // an operator name of "tonemap"
  std::string DynamicRange;        // "keep" or "sdr", as "hdr"
};

struct TContainerPlan {
  std::string Format;
  int PacketSize = -1;
  int MuxRate = -1;
  float MuxMaxDelay = -1;  // seconds
  float MuxPreload = -1;   // seconds
};

struct TVideoPlan {
  bool Disabled = false;
  std::string Codec;  // "copy" copies the stream
  int Width = 0;      // with Height: the frame size; 0 keeps the source's
  int Height = 0;
  AVRational Rate{0, 0};    // pictures per second
  AVRational Aspect{0, 0};  // the frame's display aspect
  TSideSizes Crop;
  TSideSizes Pads;
  std::optional<int> PadColor;  // 0x00BBGGRR
  int GopSize = -1;
  int Bitrate = -1;  // bits per second
  int MaxRate = -1;
  int MinRate = -1;
  int BitrateTolerance = -1;
  int BufferSize = -1;
  std::optional<int> SyncMethod;
  std::string Tag;      // four characters
  std::string Filters;  // a libavfilter chain
};

struct TAudioPlan {
  bool Disabled = false;
  std::string Codec;
  int Channels = -1;
  int SampleRate = -1;
  int Bitrate = -1;
  int BitrateTolerance = -1;
  int Volume = -1;  // 256 leaves the level as it is
  std::optional<std::string> Language;
  std::optional<int> SyncMethod;
  std::string Tag;
  std::optional<double> Loudness;  // LUFS
};

struct TSubtitlePlan {
  bool Disabled = false;
  std::optional<std::string> Language;
};

struct TTimingPlan {
  std::optional<bool> CopyTimestamps;
  int DurationMs = -1;
  std::optional<int64_t> RecordingTime;  // seconds since 1970-01-01 UTC
};

// The output's texts; the source's tags go under them.
struct TMetadataPlan {
  std::string Title;
  std::string Author;
  std::string Copyright;
  std::string Comment;
  std::string Album;
  std::string Genre;
  int Year = -1;
  int Track = -1;
};

// A target preset ("vcd", "svcd", "dvd"), applied last.
struct TTargetPlan {
  std::string Type;  // empty: none
  std::string Norm = "auto";
  std::string Fallback = "pal";
};

struct TPlannedOutput {
  std::string FileName;
  TPlanDefaults Defaults;
  std::string OptionText;
  TContainerPlan Container;
  TVideoPlan Video;
  TAudioPlan Audio;
  TSubtitlePlan Subtitle;
  TTimingPlan Timing;
  TMetadataPlan Metadata;
  std::optional<bool> MeasureQuality;
  TTargetPlan Target;
};

// The option texts of "r", "s" and "aspect" ("25", "30000/1001"; "640x480",
// "vga"; "16:9", "1.85") as plan values; raise the options' messages.
AVRational FrameRateOfText(const std::string& text);
void FrameSizeOfText(const std::string& text, int& width, int& height);
AVRational AspectOfText(const std::string& text);

// The plan's three layers into the job's options; raises what the option
// handlers raise, with their messages.
void ApplyOutputPlan(TCustomFFmpeg& job, const TPlannedOutput& plan);

// What an option text sets of the values a plan decides around, as the
// dispatcher applies it: names as they stand, the last line naming an
// option counts, and lines its handler ignores (an empty codec, an empty
// chain) change nothing. Numbers are read as the handlers read them.
struct TOptionTextFacts {
  std::optional<std::string> VideoCodec;  // "vcodec"
  std::optional<std::string> AudioCodec;  // "acodec"
  std::optional<int> Channels;            // "ac"
  std::optional<int> SampleRate;          // "ar"
  bool AudioBitrate = false;              // "ab"
  bool FrameRate = false;                 // "r"
  bool SyncMethod = false;                // "vsync"
  TSideSizes Crop;                        // "croptop", ...: -1 where none is set
  TSideSizes Pads;                        // "padtop", ...
  bool ResizingChain = false;             // "vfilters" whose chain decides the size
};
TOptionTextFacts ReadOptionTextFacts(const std::string& text);

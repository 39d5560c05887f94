#pragma once
// The output profiles of the converter and the rules around them: names
// and extensions, the audio-only rule, output file names, and the output
// plan of one task built from the profile, the user's overrides and the
// source's own stream values. No user interface here: the command line and
// the desktop application share it.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Src/component/TaskRecords.h"
#include "Src/engine/ConversionPlan.h"
#include "probe/AVProbe.h"

// -1 and empty texts leave a value to the source (and the engine); a video
// bit rate of 0 means quality-based video with no fixed rate.
struct TOutputProfile {
  std::string Caption;     // as the profile list shows it
  std::string VideoCodec;  // empty: no video
  std::string AudioCodec;
  std::string FrameSize;
  std::string VideoAspect;
  int AudioChannels = -1;
  int AudioSampleRate = -1;
  int VideoBitrate = -1;  // bits per second
  int AudioBitrate = -1;
  std::string Key;                 // stable name on the command line and in presets
  std::string Options;             // engine option lines, NAME=VALUE or a bare NAME
  int MaxAudioChannels = -1;       // the source's channels are kept up to this many
  int SurroundAudioBitrate = -1;   // the audio bit rate for more than two channels
  std::string ToneMap;             // presets: the engine's "tonemap" operator
  std::string Hdr;                 // presets: "keep" or "sdr", the engine's "hdr"
  bool Passthrough = true;         // modern profiles and presets copy a track they would remake
  bool MeasureQuality = false;     // presets: the video output measured against its source
  std::optional<double> Loudness;  // presets: the sound normalised to this many LUFS
};

// The built-in profiles: the nine device profiles, then the modern ones;
// profile number n is element n - 1.
const std::vector<TOutputProfile>& OutputProfiles();
// How many of them are the original nine.
constexpr int DeviceProfileCount = 9;

// Adds option lines to an option text, one line break between them.
void AppendOptionLines(std::string& text, const std::string& lines);

// A loudness target as a user gives it ("-16", "-23.5"); false when it is no
// number within the engine's range (-70 to -5 LUFS).
bool ParseLoudnessTarget(const std::string& text, double& lufs);

// The subtitle encoder an output container takes text subtitles with:
// "mov_text" for MP4, "ass" for Matroska; empty when subtitles are dropped.
std::string SubtitleCodecForExtension(const std::string& extension);

// The text between "(*" and the closing ")" of a caption: ".mp4".
std::string ProfileExtension(const std::string& caption);
// The caption up to the blank before "(", every "*" replaced by "x".
std::string ProfileName(const std::string& caption);

// Case-sensitive: ".MP3" is not audio-only. An empty extension is not
// either (a file without one keeps its video).
bool IsAudioOnlyExtension(const std::string& extension);

// The default output folder: the user's home folder + "/ZenthVideo".
std::string DefaultOutputFolder();

// Output names that no file on disk and no earlier name of the same batch
// has: "<source without extension> (<profile name>)<extension>", then with
// " [1]", " [2]", ... inside the round brackets.
class TOutputNamer {
 public:
  std::string Next(const std::string& source, const std::string& extension,
                   const std::string& profileName);

 private:
  std::set<std::string> taken_;
};

// One name with the same rule, against the disk only.
std::string MakeOutputFileName(const std::string& source, const std::string& extension,
                               const std::string& profileName);

// The source path the output name is built from: the input itself, or the
// output folder with the input's file name.
std::string OutputSourcePath(const std::string& input, bool sameFolder,
                             const std::string& outputFolder);

// The user's overrides of the profile values; -1 and empty keep the profile's.
struct TConversionOverrides {
  int AudioChannels = -1;     // 1 mono, 2 stereo
  int AudioSampleRate = -1;   // Hz
  std::string VideoAspect;    // "4:3", ...
  std::string FrameRate;      // "25", ...
  int VideoBitrateKbps = -1;  // -1: the profile's (or 1500 kbit/s when it has none)
  int AudioBitrateKbps = -1;  // -1: the profile's (or the source's)
  int FrameWidth = -1;        // with FrameHeight: the frame size
  int FrameHeight = -1;
  // The sound track to lead the output, by its language ("fre", "fr");
  // empty: the source's first.
  std::string AudioLanguage;
  bool MeasureQuality = false;     // the video output measured against its source
  std::optional<double> Loudness;  // the sound normalised to this many LUFS
};

// The overrides in force, in short words: "mono, 22050 Hz, 640x480";
// empty when the profile's values all stand. The language choice is not
// one of them (the command line's alone).
std::string OverridesText(const TConversionOverrides& overrides);

// The choices the options dialog offers.
const std::vector<int>& SampleRateChoices();
const std::vector<int>& LoudnessChoices();  // LUFS: -16 and -23
const std::vector<std::string>& AspectRatioChoices();
const std::vector<std::string>& FrameRateChoices();

// What the task's probe says about the source.
struct TSourceDescription {
  std::string FileName;
  TAudioStreamInfo Audio;  // fields -1 without an audio stream
  TVideoStreamInfo Video;  // fields -1 without a video stream
  // A video stream that is more than an attached picture (cover art): an
  // Ogg or FLAC name alone does not make a file with real video audio-only.
  bool HasMovingPicture = false;
  // The first subtitle stream is text (not pictures), so it can be converted.
  bool HasTextSubtitle = false;
  // Any subtitle stream, text or pictures.
  bool HasSubtitle = false;
  // The first video stream's average picture rate; {0, 1} when unknown.
  AVRational AverageFrameRate{0, 1};
  // How its pictures are stored: bits per component, and whether as YUV
  // 4:2:0 (not RGB, 4:4:4 or 4:2:2), which every player decodes.
  int PictureDepth = 8;
  bool PictureIs420 = true;
};
// Audio describes the sound track in audioLanguage when the source has one,
// else its first.
TSourceDescription DescribeSource(const TAVProbe& probe, const std::string& audioLanguage = "");

// The output plan of one task: profile values, then the overrides, then
// the source's values where a value is still open. Video values stay unset
// for audio-only outputs. The profile's option lines, then optionText,
// become the plan's option text; what they set is read as the engine reads
// it: its "ac", "ar" and "ab" count as the user's choice, like the
// overrides, and are left open in the plan, and a "vcodec" or "acodec"
// names the codec instead of the profile's (the last line counts).
// Audio values that came from the profile or the source are fitted to the
// audio encoder (once the libraries are loaded): channels and sample rate
// to the nearest it takes, the bit rate to the codec's range, with a usual
// rate for an unknown or too low one. The user's own values stay as given;
// the engine names any the encoder refuses. A picture of another shape than
// a fixed frame gets the picture's size and the bars in the pads. The
// device profiles ask for 8-bit 4:2:0 pictures in the plan's defaults, which
// the option lines may change. A frame size, rate or aspect of the profile or
// the overrides that does not read raises the engine's message.
TPlannedOutput BuildOutputPlan(const TOutputProfile& profile, const TConversionOverrides& overrides,
                               const TSourceDescription& source,
                               const std::string& optionText = "");

#include "Profiles.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

extern "C" {
#include <libavformat/avformat.h>
}

#include "PictureFit.h"
#include "platform/Environment.h"
#include "platform/Files.h"

namespace {
constexpr int DefaultVideoBitrate = 1500000;
const char* const AudioOnlyExtensions = ".aac .ac3 .mp2 .mp3 .wav .wma .amr .ogg .flac .ra";

std::string WithoutExtension(const std::string& path) {
  const std::string extension = ExtractFileExt(path);
  return path.substr(0, path.size() - extension.size());
}

std::string CandidateName(const std::string& base, const std::string& extension,
                          const std::string& profileName, int counter) {
  if (counter == 0) return base + " (" + profileName + ")" + extension;
  return base + " (" + profileName + " [" + std::to_string(counter) + "])" + extension;
}

void ApplyAudio(TOutputOptions& record, const TConversionOverrides& overrides,
                const TAudioStreamInfo& audio) {
  if (overrides.AudioChannels > 0)
    record.AudioChannels = overrides.AudioChannels;
  else if (record.AudioChannels == -1)
    record.AudioChannels = audio.Channels;
  if (overrides.AudioSampleRate > 0)
    record.AudioSampleRate = overrides.AudioSampleRate;
  else if (record.AudioSampleRate == -1)
    record.AudioSampleRate = audio.SampleRate;
  if (overrides.AudioBitrateKbps >= 0)
    record.AudioBitrate = overrides.AudioBitrateKbps * 1000;
  else if (record.AudioBitrate == -1)
    record.AudioBitrate = audio.BitRate;
}

std::string SizeText(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// A frame of fixed size and display aspect shows the source's picture in
// its own shape: the record's size becomes the picture's and the pads carry
// the bars. A frame whose size came from the source takes the source's
// shape unless an aspect was asked for.
void KeepPictureShape(TOutputOptions& record, const TShownPicture& shown, bool sizeFromSource) {
  int width = 0, height = 0;
  char tail = 0;
  if (shown.Aspect <= 0 ||
      std::sscanf(record.FrameSize.c_str(), "%dx%d%c", &width, &height, &tail) != 2 || width <= 0 ||
      height <= 0)
    return;
  double frameAspect = ParseDisplayAspect(record.VideoAspect);
  if (frameAspect <= 0 && sizeFromSource) return;
  const bool aspectBySize = frameAspect <= 0;
  if (aspectBySize) frameAspect = static_cast<double>(width) / height;
  const TPictureInFrame fit = FitPicture(shown.Aspect, width, height, frameAspect);
  if (!fit.HasBars()) return;
  record.FrameSize = SizeText(fit.Width, fit.Height);
  // Sides without a bar stay unset.
  const auto setBar = [](int& field, int size) {
    if (size > 0) field = size;
  };
  setBar(record.PadTop, fit.PadTop);
  setBar(record.PadBottom, fit.PadBottom);
  setBar(record.PadLeft, fit.PadLeft);
  setBar(record.PadRight, fit.PadRight);
  // The frame's own shape, or the encoder would take the picture's.
  if (aspectBySize) record.VideoAspect = std::to_string(width) + ":" + std::to_string(height);
}

void ApplyVideo(TOutputOptions& record, const TConversionOverrides& overrides,
                const TVideoStreamInfo& video) {
  const TShownPicture shown = ShownPicture(video);
  bool sizeFromSource = false;
  if (!overrides.VideoAspect.empty()) record.VideoAspect = overrides.VideoAspect;
  if (!overrides.FrameRate.empty()) record.FrameRate = overrides.FrameRate;
  if (overrides.FrameWidth >= 0 && overrides.FrameHeight >= 0) {
    record.FrameSize = SizeText(overrides.FrameWidth, overrides.FrameHeight);
  } else if (record.FrameSize.empty() && shown.Width > 0 && shown.Height > 0) {
    // The upright picture's size, even for the 4:2:0 encoders.
    record.FrameSize = SizeText(EvenSize(shown.Width), EvenSize(shown.Height));
    sizeFromSource = true;
  }
  if (overrides.VideoBitrateKbps >= 0)
    record.VideoBitrate = overrides.VideoBitrateKbps * 1000;
  else if (record.VideoBitrate == -1)
    record.VideoBitrate = DefaultVideoBitrate;
  KeepPictureShape(record, shown, sizeFromSource);
}
}  // namespace

const std::vector<TOutputProfile>& OutputProfiles() {
  static const std::vector<TOutputProfile> profiles = {
      {"Xbox360 H.264 640*480 (*.mp4)", "libx264", "libfaac", "640x480", "", 2, 48000, 1500000,
       80000},
      {"Xbox360 H.264 1280*720 (*.mp4)", "libx264", "libfaac", "1280x720", "16:9", 2, 48000,
       1500000, 80000},
      {"Xbox360 H.264 1920*1080 (*.mp4)", "libx264", "libfaac", "1920x1080", "16:9", 2, 48000,
       1500000, 80000},
      {"Xbox360 MCE 640*480 (*.avi)", "msmpeg4v2", "pcm_s16le", "640x480", "16:9", 2, 48000,
       3000000, 128000},
      {"Xbox360 MCE 1280*720 (*.avi)", "msmpeg4v2", "pcm_s16le", "1280x720", "16:9", 2, 48000,
       3000000, 128000},
      {"Xbox360 MCE 1920*1080 (*.avi)", "msmpeg4v2", "pcm_s16le", "1920x1080", "16:9", 2, 48000,
       3000000, 128000},
      {"Windows Media Video (*.wmv)", "wmv2", "wmav2", "", "", -1, -1, -1, -1},
      {"Windows Media Audio (*.wma)", "", "wmav2", "", "", -1, -1, -1, -1},
      {"MP3 MPEG Layer-3 (*.mp3)", "", "libmp3lame", "", "", -1, -1, -1, -1},
  };
  return profiles;
}

std::string ProfileExtension(const std::string& caption) {
  const size_t open = caption.find("(*");
  if (open == std::string::npos) return "";
  const size_t close = caption.find(')', open);
  if (close == std::string::npos) return "";
  return caption.substr(open + 2, close - open - 2);
}

std::string ProfileName(const std::string& caption) {
  const size_t open = caption.find(" (");
  std::string name = caption.substr(0, open);
  for (char& c : name)
    if (c == '*') c = 'x';
  return name;
}

bool IsAudioOnlyExtension(const std::string& extension) {
  return !extension.empty() &&
         std::string(AudioOnlyExtensions).find(extension) != std::string::npos;
}

std::string DefaultOutputFolder() {
  return GetEnvironmentVariable("HOME") + "/ZenthVideo";
}

std::string TOutputNamer::Next(const std::string& source, const std::string& extension,
                               const std::string& profileName) {
  const std::string base = WithoutExtension(source);
  for (int counter = 0;; ++counter) {
    std::string candidate = CandidateName(base, extension, profileName, counter);
    // A folder or a link under the name counts as taken too.
    if (PathExists(candidate) || taken_.count(candidate)) continue;
    taken_.insert(candidate);
    return candidate;
  }
}

std::string MakeOutputFileName(const std::string& source, const std::string& extension,
                               const std::string& profileName) {
  return TOutputNamer().Next(source, extension, profileName);
}

std::string OutputSourcePath(const std::string& input, bool sameFolder,
                             const std::string& outputFolder) {
  if (sameFolder) return input;
  return IncludeTrailingPathDelimiter(outputFolder) +
         std::filesystem::path(input).filename().string();
}

const std::vector<int>& SampleRateChoices() {
  static const std::vector<int> choices = {8000, 11025, 22050, 44100};
  return choices;
}

const std::vector<std::string>& AspectRatioChoices() {
  static const std::vector<std::string> choices = {"4:3", "16:9", "37:20", "47:20"};
  return choices;
}

const std::vector<std::string>& FrameRateChoices() {
  static const std::vector<std::string> choices = {"10", "15", "25", "30"};
  return choices;
}

namespace {
bool HasMovingPicture(const TAVProbe& probe) {
  if (!probe.FormatContext) return false;
  for (unsigned i = 0; i < probe.FormatContext->nb_streams; ++i) {
    const AVStream* stream = probe.FormatContext->streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
      return true;
  }
  return false;
}
}  // namespace

TSourceDescription DescribeSource(const TAVProbe& probe) {
  TSourceDescription source;
  source.FileName = probe.GetFileName();
  probe.GetAudioInfo(source.Audio);
  probe.GetVideoInfo(source.Video);
  source.HasMovingPicture = HasMovingPicture(probe);
  return source;
}

TOutputOptions BuildOutputRecord(const TOutputProfile& profile,
                                 const TConversionOverrides& overrides,
                                 const TSourceDescription& source) {
  TOutputOptions record;
  ResetOutputOptions(record);
  const std::string extension = ProfileExtension(profile.Caption);
  // The source's name decides only when the file holds no real video: an
  // Ogg file with Theora video keeps its picture.
  record.DisableVideo =
      IsAudioOnlyExtension(extension) ||
      (IsAudioOnlyExtension(ExtractFileExt(source.FileName)) && !source.HasMovingPicture);
  record.VideoCodec = profile.VideoCodec;
  record.AudioCodec = profile.AudioCodec;
  record.FrameSize = profile.FrameSize;
  record.VideoAspect = profile.VideoAspect;
  record.AudioChannels = profile.AudioChannels;
  record.AudioSampleRate = profile.AudioSampleRate;
  record.VideoBitrate = profile.VideoBitrate;
  record.AudioBitrate = profile.AudioBitrate;
  ApplyAudio(record, overrides, source.Audio);
  if (!record.DisableVideo) ApplyVideo(record, overrides, source.Video);
  // The profiles' players take 8-bit 4:2:0 pictures only; 10-bit or 4:2:2
  // sources would otherwise stay so where the encoder (libx264) takes them.
  if (!record.DisableVideo && *profile.VideoCodec) record.ExtOptions = "pix_fmt=yuv420p";
  return record;
}

std::string JoinOptionLines(const std::string& first, const std::string& second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  return first + "\n" + second;
}

#include "Profiles.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

extern "C" {
#include <libavformat/avformat.h>
}

#include "PictureFit.h"
#include "Src/engine/AudioEncoderFit.h"
#include "Src/engine/FFmpeg.h"
#include "Src/engine/LoudnessMeasure.h"
#include "Src/engine/TrackLanguage.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace {
constexpr int DefaultVideoBitrate = 1500000;
const char* const AudioOnlyExtensions = ".aac .ac3 .mp2 .mp3 .wav .wma .amr .ogg .flac .ra";

std::string WithoutExtension(const std::string& path) {
  return std::filesystem::path(path).replace_extension().string();
}

std::string CandidateName(const std::string& base, const std::string& extension,
                          const std::string& profileName, int counter) {
  if (counter == 0) return base + " (" + profileName + ")" + extension;
  return base + " (" + profileName + " [" + std::to_string(counter) + "])" + extension;
}

// The value the option text gives a name ("ac=6" gives "6" for "ac"); the
// last line naming it counts, as the dispatcher applies the lines in order.
std::optional<std::string> OptionTextValue(const std::string& text, const std::string& name) {
  std::optional<std::string> value;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos && Trim(line.substr(0, equals)) == name)
      value = Trim(line.substr(equals + 1));
  }
  return value;
}

int PositiveNumber(const std::optional<std::string>& text) {
  if (!text) return -1;
  char* end = nullptr;
  const long value = std::strtol(text->c_str(), &end, 10);
  return end != text->c_str() && *end == 0 && value > 0 && value <= INT_MAX
             ? static_cast<int>(value)
             : -1;
}

// One audio value and whether the user chose it (the overrides or the
// option text) rather than the profile or the source.
struct TAudioChoice {
  int Value = -1;
  bool Explicit = false;
};

// The override wins (its record field is applied after the option text);
// else the option text's value, which the record field must then leave
// alone; else the profile's value, or the source's where that is open.
TAudioChoice ChooseAudioValue(int& field, int override, const std::string& optionText,
                              const char* optionName, int sourceValue) {
  if (override > 0) {
    field = override;
    return {override, true};
  }
  if (const auto text = OptionTextValue(optionText, optionName)) {
    field = -1;
    return {PositiveNumber(text), true};
  }
  if (field == -1) field = sourceValue;
  return {field, false};
}

// The values that came from the profile or the source, fitted to what the
// encoder takes; the user's own values stay for the engine to check.
void FitAudioToEncoder(TOutputOptions& record, TAudioChoice channels, TAudioChoice rate,
                       bool bitRateExplicit) {
  const AVCodec* encoder = FindAudioEncoder(record.AudioCodec);
  if (!encoder) return;
  if (!channels.Explicit && channels.Value > 0)
    channels.Value = record.AudioChannels = NearestChannels(encoder, channels.Value);
  if (!rate.Explicit && rate.Value > 0)
    rate.Value = record.AudioSampleRate = NearestSampleRate(encoder, rate.Value);
  if (bitRateExplicit || channels.Value <= 0 || rate.Value <= 0) return;
  const int64_t bitRate = FitBitRate(encoder, channels.Value, rate.Value, record.AudioBitrate);
  if (bitRate > 0) record.AudioBitrate = static_cast<int>(std::min<int64_t>(bitRate, INT_MAX));
}

void ApplyAudio(TOutputOptions& record, const TConversionOverrides& overrides,
                const TAudioStreamInfo& audio, const std::string& optionText) {
  const TAudioChoice channels = ChooseAudioValue(record.AudioChannels, overrides.AudioChannels,
                                                 optionText, "ac", audio.Channels);
  const TAudioChoice rate = ChooseAudioValue(record.AudioSampleRate, overrides.AudioSampleRate,
                                             optionText, "ar", audio.SampleRate);
  bool bitRateExplicit = true;
  if (overrides.AudioBitrateKbps >= 0)
    record.AudioBitrate = overrides.AudioBitrateKbps * 1000;
  else if (OptionTextValue(optionText, "ab"))
    record.AudioBitrate = -1;
  else
    bitRateExplicit = false;
  if (!bitRateExplicit && record.AudioBitrate == -1) record.AudioBitrate = audio.BitRate;
  // Without a sound stream the output gets none: nothing to fit.
  if (audio.Channels > 0 || audio.SampleRate > 0)
    FitAudioToEncoder(record, channels, rate, bitRateExplicit);
}

// A codec the option text names (the profile's own lines, then the user's;
// the last counts) is the one used: the record's codec field, which the
// component applies after the text, carries it, and the audio is fitted to it.
void ApplyOptionTextCodecs(TOutputOptions& record, const std::string& optionText) {
  const auto video = OptionTextValue(optionText, "vcodec");
  if (video && !video->empty()) record.VideoCodec = *video;
  const auto audio = OptionTextValue(optionText, "acodec");
  if (audio && !audio->empty()) record.AudioCodec = *audio;
}

TOutputProfile P(const char* caption, const char* videoCodec, const char* audioCodec,
                 const char* frameSize, const char* videoAspect, int audioChannels,
                 int audioSampleRate, int videoBitrate, int audioBitrate, const char* key,
                 const char* options = "", int maxAudioChannels = -1,
                 int surroundAudioBitrate = -1) {
  return {caption,
          videoCodec,
          audioCodec,
          frameSize,
          videoAspect,
          audioChannels,
          audioSampleRate,
          videoBitrate,
          audioBitrate,
          key,
          options,
          maxAudioChannels,
          surroundAudioBitrate,
          "",
          "",
          true,
          false,
          std::nullopt};
}

std::string SizeText(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// What the option lines (the profile's, then the user's) ask of the
// picture themselves: automatic fitting works on what they leave open.
struct TAskedPicture {
  TPictureSides Crop;
  TPictureSides Pads;
  bool ResizingChain = false;  // "vfilters" that decide the size
};

TAskedPicture AskedPicture(const std::string& optionText) {
  TAskedPicture asked;
  const auto side = [&](const char* name) {
    const std::optional<std::string> text = OptionTextValue(optionText, name);
    return text ? std::max(0, std::atoi(text->c_str())) : 0;
  };
  asked.Crop = {side("croptop"), side("cropbottom"), side("cropleft"), side("cropright")};
  asked.Pads = {side("padtop"), side("padbottom"), side("padleft"), side("padright")};
  const std::optional<std::string> chain = OptionTextValue(optionText, "vfilters");
  asked.ResizingChain = chain && !TCustomFFmpeg::ResizingFilterCheck(*chain);
  return asked;
}

// A side of the record: the bar plus the user's own pad; a side with
// neither stays unset, so the user's line (if any) is not overridden.
void SetPad(int& field, int bar, int asked) {
  if (bar > 0) field = bar + asked;
}

// A frame of fixed size and display aspect shows the source's picture in
// its own shape: the record's size becomes the picture's and the pads carry
// the bars. A frame whose size came from the source takes the source's
// shape unless an aspect was asked for. The user's crop changes the shape
// that is fitted, the user's pads go around the frame, and a chain of the
// user's that resizes the picture decides its shape alone.
void KeepPictureShape(TOutputOptions& record, TShownPicture shown, bool sizeFromSource,
                      const TAskedPicture& asked) {
  int width = 0;
  int height = 0;
  char tail = 0;
  if (asked.ResizingChain || shown.Aspect <= 0 ||
      std::sscanf(record.FrameSize.c_str(), "%dx%d%c", &width, &height, &tail) != 2 || width <= 0 ||
      height <= 0)
    return;
  double frameAspect = ParseDisplayAspect(record.VideoAspect);
  if (frameAspect <= 0 && sizeFromSource) return;
  const bool aspectBySize = frameAspect <= 0;
  if (aspectBySize) frameAspect = static_cast<double>(width) / height;
  shown.Aspect = CroppedAspect(shown, asked.Crop);
  const TPictureInFrame fit = FitPicture(shown.Aspect, width, height, frameAspect);
  if (!fit.HasBars() && !asked.Pads.Any()) return;
  if (fit.HasBars()) {
    record.FrameSize = SizeText(fit.Width, fit.Height);
    SetPad(record.PadTop, fit.PadTop, asked.Pads.Top);
    SetPad(record.PadBottom, fit.PadBottom, asked.Pads.Bottom);
    SetPad(record.PadLeft, fit.PadLeft, asked.Pads.Left);
    SetPad(record.PadRight, fit.PadRight, asked.Pads.Right);
  }
  // The frame's own shape, or the encoder would take the picture's; grown
  // by the user's pads, so that its pixels keep their shape.
  const std::string frameShape =
      aspectBySize ? std::to_string(width) + ":" + std::to_string(height) : record.VideoAspect;
  record.VideoAspect = PaddedAspectText(frameShape, width, height, asked.Pads);
}

void ApplyVideo(TOutputOptions& record, const TConversionOverrides& overrides,
                const TVideoStreamInfo& video, const std::string& optionText) {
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
  KeepPictureShape(record, shown, sizeFromSource, AskedPicture(optionText));
}

// A profile's channel limit and its surround bit rate, unless overridden.
void ApplyAudioLimits(TOutputOptions& record, const TOutputProfile& profile,
                      const TConversionOverrides& overrides) {
  if (overrides.AudioChannels <= 0 && profile.MaxAudioChannels > 0 &&
      record.AudioChannels > profile.MaxAudioChannels)
    record.AudioChannels = profile.MaxAudioChannels;
  // A bit rate of -1 here is the option text's, which stays the user's.
  if (overrides.AudioBitrateKbps < 0 && profile.SurroundAudioBitrate > 0 &&
      record.AudioBitrate != -1 && record.AudioChannels > 2)
    record.AudioBitrate = profile.SurroundAudioBitrate;
}

// One of the device profiles, by its key: presets and the modern profiles
// choose their pictures themselves.
bool IsDeviceProfile(const TOutputProfile& profile) {
  const std::vector<TOutputProfile>& profiles = OutputProfiles();
  return std::any_of(profiles.begin(), profiles.begin() + DeviceProfileCount,
                     [&](const TOutputProfile& device) { return device.Key == profile.Key; });
}

// The profile's option lines; text subtitles only where the container takes
// them, converted to its subtitle codec.
void ApplyProfileOptions(TOutputOptions& record, const TOutputProfile& profile,
                         const TSourceDescription& source) {
  // A preset's HDR fields are option lines its own Options may override.
  if (!profile.ToneMap.empty()) AppendOptionLines(record.ExtOptions, "tonemap=" + profile.ToneMap);
  if (!profile.Hdr.empty()) AppendOptionLines(record.ExtOptions, "hdr=" + profile.Hdr);
  AppendOptionLines(record.ExtOptions, profile.Options);
  const std::string extension = ProfileExtension(profile.Caption);
  const std::string subtitleCodec = SubtitleCodecForExtension(extension);
  if (!IsDeviceProfile(profile)) {
    // Every track: the engine copies what the container holds (Matroska
    // keeps SubRip, ASS and picture subtitles as they are) and converts the
    // rest of the text to the container's codec.
    if (subtitleCodec.empty() || !source.HasSubtitle)
      record.DisableSubtitle = true;
    else if (extension != ".mkv")
      AppendOptionLines(record.ExtOptions, "scodec=" + subtitleCodec);
    return;
  }
  if (subtitleCodec.empty() || !source.HasTextSubtitle)
    record.DisableSubtitle = true;
  else
    AppendOptionLines(record.ExtOptions, "scodec=" + subtitleCodec);
}
}  // namespace

const std::vector<TOutputProfile>& OutputProfiles() {
  static const std::vector<TOutputProfile> profiles = {
      P("Xbox360 H.264 640*480 (*.mp4)", "libx264", "libfaac", "640x480", "", 2, 48000, 1500000,
        80000, "xbox-h264-480"),
      P("Xbox360 H.264 1280*720 (*.mp4)", "libx264", "libfaac", "1280x720", "16:9", 2, 48000,
        1500000, 80000, "xbox-h264-720"),
      P("Xbox360 H.264 1920*1080 (*.mp4)", "libx264", "libfaac", "1920x1080", "16:9", 2, 48000,
        1500000, 80000, "xbox-h264-1080"),
      P("Xbox360 MCE 640*480 (*.avi)", "msmpeg4v2", "pcm_s16le", "640x480", "16:9", 2, 48000,
        3000000, 128000, "mce-480"),
      P("Xbox360 MCE 1280*720 (*.avi)", "msmpeg4v2", "pcm_s16le", "1280x720", "16:9", 2, 48000,
        3000000, 128000, "mce-720"),
      P("Xbox360 MCE 1920*1080 (*.avi)", "msmpeg4v2", "pcm_s16le", "1920x1080", "16:9", 2, 48000,
        3000000, 128000, "mce-1080"),
      P("Windows Media Video (*.wmv)", "wmv2", "wmav2", "", "", -1, -1, -1, -1, "wmv"),
      P("Windows Media Audio (*.wma)", "", "wmav2", "", "", -1, -1, -1, -1, "wma"),
      P("MP3 MPEG Layer-3 (*.mp3)", "", "libmp3lame", "", "", -1, -1, -1, -1, "mp3"),
      // Quality-based video (bit rate 0) at the source's size and rate; the
      // source's channels up to 5.1 where the codec carries them.
      P("MP4 H.264 (*.mp4)", "libx264", "aac", "", "", -1, -1, 0, 160000, "mp4-h264",
        "crf=21\npreset=medium\npix_fmt=yuv420p\nmovflags=+faststart", 6, 384000),
      P("MP4 HEVC (*.mp4)", "libx265", "aac", "", "", -1, -1, 0, 160000, "mp4-hevc",
        "crf=26\npreset=medium\nvtag=hvc1\nmovflags=+faststart", 6, 384000),
      // libvpx caps a CRF stream at the bit rate unless that is 0.
      P("WebM VP9 (*.webm)", "libvpx-vp9", "libopus", "", "", 2, 48000, 0, 128000, "webm-vp9",
        "crf=32\nvb=0\nrow-mt=1"),
      P("MKV AV1 (*.mkv)", "libsvtav1", "libopus", "", "", 2, 48000, 0, 128000, "mkv-av1",
        "crf=35\npreset=8"),
      P("AAC Audio (*.m4a)", "", "aac", "", "", -1, -1, -1, 192000, "m4a-aac",
        "movflags=+faststart", 6, 384000),
      // Lossless: no bit rate; the encoder keeps the source's sample depth.
      P("FLAC Lossless (*.flac)", "", "flac", "", "", -1, -1, -1, 0, "flac", "", 8),
      P("Opus Audio (*.opus)", "", "libopus", "", "", 2, 48000, -1, 128000, "opus"),
  };
  return profiles;
}

void AppendOptionLines(std::string& text, const std::string& lines) {
  if (lines.empty()) return;
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += lines;
}

std::string SubtitleCodecForExtension(const std::string& extension) {
  if (extension == ".mp4" || extension == ".m4v" || extension == ".mov") return "mov_text";
  if (extension == ".mkv") return "ass";
  if (extension == ".webm") return "webvtt";
  return "";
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
    if (PathExists(candidate) || taken_.contains(candidate)) continue;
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
  return (std::filesystem::path(outputFolder) / std::filesystem::path(input).filename()).string();
}

const std::vector<int>& SampleRateChoices() {
  static const std::vector<int> choices = {8000, 11025, 22050, 44100, 48000};
  return choices;
}

std::string LoudnessOptionLine(double lufs) {
  char text[48];
  std::snprintf(text, sizeof text, "loudness=%g", lufs);
  return text;
}

bool ParseLoudnessTarget(const std::string& text, double& lufs) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, lufs);
  return !text.empty() && error == std::errc() && stop == end && lufs >= LowestLoudnessTarget &&
         lufs <= HighestLoudnessTarget;
}

std::string OverridesText(const TConversionOverrides& overrides) {
  std::vector<std::string> parts;
  if (overrides.AudioChannels == 1) parts.emplace_back("mono");
  if (overrides.AudioChannels == 2) parts.emplace_back("stereo");
  if (overrides.AudioSampleRate > 0)
    parts.push_back(std::to_string(overrides.AudioSampleRate) + " Hz");
  if (overrides.AudioBitrateKbps > 0)
    parts.push_back("sound " + std::to_string(overrides.AudioBitrateKbps) + " kbit/s");
  if (!overrides.VideoAspect.empty()) parts.push_back(overrides.VideoAspect);
  if (!overrides.FrameRate.empty()) parts.push_back(overrides.FrameRate + " fps");
  if (overrides.VideoBitrateKbps > 0)
    parts.push_back("picture " + std::to_string(overrides.VideoBitrateKbps) + " kbit/s");
  if (overrides.FrameWidth > 0 && overrides.FrameHeight > 0)
    parts.push_back(std::to_string(overrides.FrameWidth) + "x" +
                    std::to_string(overrides.FrameHeight));
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

const std::vector<int>& LoudnessChoices() {
  static const std::vector<int> choices = {-16, -23};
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

// The first sound stream in the language, or -1 (the first of all).
int AudioStreamIn(const TAVProbe& probe, const std::string& language) {
  if (!probe.FormatContext || language.empty()) return -1;
  for (unsigned i = 0; i < probe.FormatContext->nb_streams; ++i) {
    const AVStream* stream = probe.FormatContext->streams[i];
    const AVDictionaryEntry* tag = AVUtilApi.av_dict_get(stream->metadata, "language", nullptr, 0);
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && tag &&
        SameLanguage(tag->value, language))
      return static_cast<int>(i);
  }
  return -1;
}

bool FirstSubtitleIsText(const TAVProbe& probe) {
  if (!probe.FormatContext) return false;
  for (unsigned i = 0; i < probe.FormatContext->nb_streams; ++i) {
    const AVCodecParameters* parameters = probe.FormatContext->streams[i]->codecpar;
    if (parameters->codec_type != AVMEDIA_TYPE_SUBTITLE) continue;
    const AVCodecDescriptor* descriptor = AVCodecApi.avcodec_descriptor_get(parameters->codec_id);
    return descriptor && (descriptor->props & AV_CODEC_PROP_TEXT_SUB);
  }
  return false;
}
}  // namespace

TSourceDescription DescribeSource(const TAVProbe& probe, const std::string& audioLanguage) {
  TSourceDescription source;
  source.FileName = probe.GetFileName();
  probe.GetAudioInfo(AudioStreamIn(probe, audioLanguage), source.Audio);
  probe.GetVideoInfo(source.Video);
  source.HasMovingPicture = HasMovingPicture(probe);
  source.HasTextSubtitle = FirstSubtitleIsText(probe);
  source.HasSubtitle = probe.SubtitleStreamCount > 0;
  source.AverageFrameRate = probe.AverageFrameRate();
  const AVPixFmtDescriptor* format =
      source.Video.PixelFormat >= 0
          ? AVUtilApi.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(source.Video.PixelFormat))
          : nullptr;
  if (format) {
    source.PictureDepth = format->comp[0].depth;
    source.PictureIs420 = !(format->flags & AV_PIX_FMT_FLAG_RGB) && format->nb_components >= 3 &&
                          format->log2_chroma_w == 1 && format->log2_chroma_h == 1;
  }
  return source;
}

namespace {
// Containers that keep each picture's own time.
bool KeepsPictureTimes(const std::string& extension) {
  constexpr std::array<const char*, 5> Containers{".mp4", ".m4v", ".mov", ".mkv", ".webm"};
  return std::ranges::any_of(Containers,
                             [&](const char* container) { return extension == container; });
}

// Pictures at irregular times (a phone's variable rate): the finest rate
// the file names is well above its average.
bool VariableRate(const TSourceDescription& source) {
  const AVRational average = source.AverageFrameRate;
  const int finestNum = source.Video.FrameRateNum;
  const int finestDen = source.Video.FrameRateDen;
  if (average.num <= 0 || finestNum <= 0 || finestDen <= 0) return false;
  const double finest = static_cast<double>(finestNum) / finestDen;
  return finest > av_q2d(average) * 1.01;
}

// Where a picture goes in time. Containers that keep each picture's own time
// get them as they are (no repeated pictures from a variable-rate source);
// the device profiles' players want a constant rate, which is the source's
// average, not its finest. The user's own rate or "vsync" decide instead.
void FollowPictureTimes(TOutputOptions& record, bool deviceProfile, const std::string& extension,
                        const TSourceDescription& source, const std::string& optionText) {
  if (!record.FrameRate.empty() || OptionTextValue(optionText, "r") ||
      OptionTextValue(optionText, "vsync") || !VariableRate(source))
    return;
  if (!deviceProfile && KeepsPictureTimes(extension)) {
    record.VideoSync = VideoSyncPassThrough;
  } else {
    const AVRational average = source.AverageFrameRate;
    record.FrameRate = std::to_string(average.num) + "/" + std::to_string(average.den);
  }
}

}  // namespace

TOutputOptions BuildOutputRecord(const TOutputProfile& profile,
                                 const TConversionOverrides& overrides,
                                 const TSourceDescription& source, const std::string& optionText) {
  TOutputOptions record;
  ResetOutputOptions(record);
  const std::string extension = ProfileExtension(profile.Caption);
  // The source's name decides only when the file holds no real video: an
  // Ogg file with Theora video keeps its picture.
  record.DisableVideo =
      IsAudioOnlyExtension(extension) || profile.VideoCodec.empty() ||
      (IsAudioOnlyExtension(std::filesystem::path(source.FileName).extension().string()) &&
       !source.HasMovingPicture);
  record.VideoCodec = profile.VideoCodec;
  record.AudioCodec = profile.AudioCodec;
  record.FrameSize = profile.FrameSize;
  record.VideoAspect = profile.VideoAspect;
  record.AudioChannels = profile.AudioChannels;
  record.AudioSampleRate = profile.AudioSampleRate;
  record.VideoBitrate = profile.VideoBitrate;
  record.AudioBitrate = profile.AudioBitrate;
  ApplyOptionTextCodecs(record, profile.Options + "\n" + optionText);
  ApplyAudio(record, overrides, source.Audio, optionText);
  ApplyAudioLimits(record, profile, overrides);
  if (!record.DisableVideo)
    ApplyVideo(record, overrides, source.Video, profile.Options + "\n" + optionText);
  // The device profiles' players take 8-bit 4:2:0 pictures only; 10-bit or
  // 4:2:2 sources would otherwise stay so where the encoder (libx264) takes them.
  if (!record.DisableVideo && IsDeviceProfile(profile)) record.ExtOptions = "pix_fmt=yuv420p";
  // The other video profiles keep 8 or 10 bits, but few players decode RGB,
  // 4:4:4 or 4:2:2 pictures (an animated GIF, an MJPEG camera, a studio
  // master): those become 4:2:0 of their depth. A profile's, preset's or
  // the user's own pix_fmt line comes later and wins.
  if (!record.DisableVideo && !IsDeviceProfile(profile) && !source.PictureIs420)
    record.ExtOptions = source.PictureDepth > 8 ? "pix_fmt=yuv420p10le" : "pix_fmt=yuv420p";
  if (!record.DisableVideo)
    FollowPictureTimes(record, IsDeviceProfile(profile), extension, source,
                       profile.Options + "\n" + optionText);
  // A sound track the profile's encoder would only make again is copied,
  // except for the devices, whose players want their exact values.
  if (!IsDeviceProfile(profile) && profile.Passthrough)
    AppendOptionLines(record.ExtOptions, "passthrough=1");
  // Every sound and subtitle track, except for the devices, which play one.
  if (!IsDeviceProfile(profile)) AppendOptionLines(record.ExtOptions, "tracks=all");
  if (profile.MeasureQuality) AppendOptionLines(record.ExtOptions, "measure=quality");
  if (profile.Loudness) AppendOptionLines(record.ExtOptions, LoudnessOptionLine(*profile.Loudness));
  // The record's language is applied after the option lines: an "alang"
  // line stands unless the user chose a language.
  const std::optional<std::string> languageLine =
      OptionTextValue(profile.Options + "\n" + optionText, "alang");
  record.AudioLanguage =
      !overrides.AudioLanguage.empty() ? overrides.AudioLanguage : languageLine.value_or("");
  ApplyProfileOptions(record, profile, source);
  // The user's lines come last: the dispatcher lets the last line win.
  AppendOptionLines(record.ExtOptions, optionText);
  return record;
}

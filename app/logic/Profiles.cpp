#include "Profiles.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>

extern "C" {
#include <libavformat/avformat.h>
}

#include "PictureFit.h"
#include "Src/engine/AudioEncoderFit.h"
#include "Src/engine/ConversionPlan.h"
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

// One audio value and whether the user chose it (the overrides or the
// option text) rather than the profile or the source.
struct TAudioChoice {
  int Value = -1;
  bool Explicit = false;
};

// The override wins (its setting goes over the option text); else the
// option text's value, which the plan must then leave open; else the
// profile's value, or the source's where that is open.
TAudioChoice ChooseAudioValue(int& field, int override, std::optional<int> textValue,
                              int sourceValue) {
  if (override > 0) {
    field = override;
    return {override, true};
  }
  if (textValue) {
    field = -1;
    return {*textValue > 0 ? *textValue : -1, true};
  }
  if (field == -1) field = sourceValue;
  return {field, false};
}

// The values that came from the profile or the source, fitted to what the
// encoder takes; the user's own values stay for the engine to check.
void FitAudioToEncoder(TAudioPlan& audio, TAudioChoice channels, TAudioChoice rate,
                       bool bitRateExplicit) {
  const AVCodec* encoder = FindAudioEncoder(audio.Codec);
  if (!encoder) return;
  if (!channels.Explicit && channels.Value > 0)
    channels.Value = audio.Channels = NearestChannels(encoder, channels.Value);
  if (!rate.Explicit && rate.Value > 0)
    rate.Value = audio.SampleRate = NearestSampleRate(encoder, rate.Value);
  if (bitRateExplicit || channels.Value <= 0 || rate.Value <= 0) return;
  const int64_t bitRate = FitBitRate(encoder, channels.Value, rate.Value, audio.Bitrate);
  if (bitRate > 0) audio.Bitrate = static_cast<int>(std::min<int64_t>(bitRate, INT_MAX));
}

// userText: what the user's own option lines set.
void ApplyAudio(TAudioPlan& audio, const TConversionOverrides& overrides,
                const TAudioStreamInfo& source, const TOptionTextFacts& userText) {
  const TAudioChoice channels =
      ChooseAudioValue(audio.Channels, overrides.AudioChannels, userText.Channels, source.Channels);
  const TAudioChoice rate = ChooseAudioValue(audio.SampleRate, overrides.AudioSampleRate,
                                             userText.SampleRate, source.SampleRate);
  bool bitRateExplicit = true;
  if (overrides.AudioBitrateKbps >= 0)
    audio.Bitrate = overrides.AudioBitrateKbps * 1000;
  else if (userText.AudioBitrate)
    audio.Bitrate = -1;
  else
    bitRateExplicit = false;
  if (!bitRateExplicit && audio.Bitrate == -1) audio.Bitrate = source.BitRate;
  // Without a sound stream the output gets none: nothing to fit.
  if (source.Channels > 0 || source.SampleRate > 0)
    FitAudioToEncoder(audio, channels, rate, bitRateExplicit);
}

// A codec the option text names (the profile's own lines, then the user's;
// the last counts) is the one used: the plan's codec setting, which goes
// over the text, carries it, and the audio is fitted to it.
void ApplyOptionTextCodecs(TPlannedOutput& plan, const TOptionTextFacts& text) {
  if (text.VideoCodec) plan.Video.Codec = *text.VideoCodec;
  if (text.AudioCodec) plan.Audio.Codec = *text.AudioCodec;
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

// The sides the option text sets; the others count as none.
TPictureSides AskedSides(const TSideSizes& sides) {
  return {std::max(0, sides.Top), std::max(0, sides.Bottom), std::max(0, sides.Left),
          std::max(0, sides.Right)};
}

// A side of the plan: the bar plus the user's own pad; a side with
// neither stays unset, so the user's line (if any) is not overridden.
void SetPad(int& field, int bar, int asked) {
  if (bar > 0) field = bar + asked;
}

double AspectValue(AVRational aspect) {
  return aspect.num > 0 && aspect.den > 0 ? static_cast<double>(aspect.num) / aspect.den : 0;
}

// A frame of fixed size and display aspect shows the source's picture in
// its own shape: the plan's size becomes the picture's and the pads carry
// the bars. A frame whose size came from the source takes the source's
// shape unless an aspect was asked for. The crop of the option text changes
// the shape that is fitted, its pads go around the frame, and a chain of
// its own that resizes the picture decides the shape alone.
void KeepPictureShape(TVideoPlan& video, TShownPicture shown, bool sizeFromSource,
                      const TOptionTextFacts& asked) {
  const int width = video.Width;
  const int height = video.Height;
  if (asked.ResizingChain || shown.Aspect <= 0 || width <= 0 || height <= 0) return;
  double frameAspect = AspectValue(video.Aspect);
  if (frameAspect <= 0 && sizeFromSource) return;
  const bool aspectBySize = frameAspect <= 0;
  if (aspectBySize) frameAspect = static_cast<double>(width) / height;
  shown.Aspect = CroppedAspect(shown, AskedSides(asked.Crop));
  const TPictureSides pads = AskedSides(asked.Pads);
  const TPictureInFrame fit = FitPicture(shown.Aspect, width, height, frameAspect);
  if (!fit.HasBars() && !pads.Any()) return;
  if (fit.HasBars()) {
    video.Width = fit.Width;
    video.Height = fit.Height;
    SetPad(video.Pads.Top, fit.PadTop, pads.Top);
    SetPad(video.Pads.Bottom, fit.PadBottom, pads.Bottom);
    SetPad(video.Pads.Left, fit.PadLeft, pads.Left);
    SetPad(video.Pads.Right, fit.PadRight, pads.Right);
  }
  // The frame's own shape, or the encoder would take the picture's; grown
  // by the user's pads, so that its pixels keep their shape.
  const AVRational frameShape = aspectBySize ? AVRational{width, height} : video.Aspect;
  video.Aspect = PaddedAspect(frameShape, width, height, pads);
}

// text: what the profile's and the user's option lines set.
void ApplyVideo(TVideoPlan& video, const TConversionOverrides& overrides,
                const TVideoStreamInfo& source, const TOptionTextFacts& text) {
  const TShownPicture shown = ShownPicture(source);
  bool sizeFromSource = false;
  if (!overrides.VideoAspect.empty()) video.Aspect = AspectOfText(overrides.VideoAspect);
  if (!overrides.FrameRate.empty()) video.Rate = FrameRateOfText(overrides.FrameRate);
  if (overrides.FrameWidth >= 0 && overrides.FrameHeight >= 0) {
    video.Width = overrides.FrameWidth;
    video.Height = overrides.FrameHeight;
  } else if (video.Width <= 0 && shown.Width > 0 && shown.Height > 0) {
    // The upright picture's size, even for the 4:2:0 encoders.
    video.Width = EvenSize(shown.Width);
    video.Height = EvenSize(shown.Height);
    sizeFromSource = true;
  }
  if (overrides.VideoBitrateKbps >= 0)
    video.Bitrate = overrides.VideoBitrateKbps * 1000;
  else if (video.Bitrate == -1)
    video.Bitrate = DefaultVideoBitrate;
  KeepPictureShape(video, shown, sizeFromSource, text);
}

// A profile's channel limit and its surround bit rate, unless overridden.
void ApplyAudioLimits(TAudioPlan& audio, const TOutputProfile& profile,
                      const TConversionOverrides& overrides) {
  if (overrides.AudioChannels <= 0 && profile.MaxAudioChannels > 0 &&
      audio.Channels > profile.MaxAudioChannels)
    audio.Channels = profile.MaxAudioChannels;
  // A bit rate of -1 here is the option text's, which stays the user's.
  if (overrides.AudioBitrateKbps < 0 && profile.SurroundAudioBitrate > 0 && audio.Bitrate != -1 &&
      audio.Channels > 2)
    audio.Bitrate = profile.SurroundAudioBitrate;
}

// One of the device profiles, by its key: presets and the modern profiles
// choose their pictures themselves.
bool IsDeviceProfile(const TOutputProfile& profile) {
  const std::vector<TOutputProfile>& profiles = OutputProfiles();
  return std::any_of(profiles.begin(), profiles.begin() + DeviceProfileCount,
                     [&](const TOutputProfile& device) { return device.Key == profile.Key; });
}

// Text subtitles only where the container takes them, converted to its
// subtitle codec.
void ApplySubtitles(TPlannedOutput& plan, const TOutputProfile& profile,
                    const TSourceDescription& source) {
  const std::string extension = ProfileExtension(profile.Caption);
  const std::string subtitleCodec = SubtitleCodecForExtension(extension);
  if (!IsDeviceProfile(profile)) {
    // Every track: the engine copies what the container holds (Matroska
    // keeps SubRip, ASS and picture subtitles as they are) and converts the
    // rest of the text to the container's codec.
    if (subtitleCodec.empty() || !source.HasSubtitle)
      plan.Subtitle.Disabled = true;
    else if (extension != ".mkv")
      plan.Defaults.SubtitleCodec = subtitleCodec;
    return;
  }
  if (subtitleCodec.empty() || !source.HasTextSubtitle)
    plan.Subtitle.Disabled = true;
  else
    plan.Defaults.SubtitleCodec = subtitleCodec;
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
void FollowPictureTimes(TVideoPlan& video, bool deviceProfile, const std::string& extension,
                        const TSourceDescription& source, const TOptionTextFacts& text) {
  if (video.Rate.num != 0 || text.FrameRate || text.SyncMethod || !VariableRate(source)) return;
  if (!deviceProfile && KeepsPictureTimes(extension))
    video.SyncMethod = VideoSyncPassThrough;
  else
    video.Rate = source.AverageFrameRate;
}

// What the profile asks unless the option lines say otherwise.
void ApplyProfileDefaults(TPlannedOutput& plan, const TOutputProfile& profile,
                          const TSourceDescription& source) {
  TPlanDefaults& defaults = plan.Defaults;
  const bool device = IsDeviceProfile(profile);
  // The device profiles' players take 8-bit 4:2:0 pictures only; 10-bit or
  // 4:2:2 sources would otherwise stay so where the encoder (libx264) takes them.
  // The other video profiles keep 8 or 10 bits, but few players decode RGB,
  // 4:4:4 or 4:2:2 pictures (an animated GIF, an MJPEG camera, a studio
  // master): those become 4:2:0 of their depth.
  if (!plan.Video.Disabled && device) defaults.PixelFormat = "yuv420p";
  if (!plan.Video.Disabled && !device && !source.PictureIs420)
    defaults.PixelFormat = source.PictureDepth > 8 ? "yuv420p10le" : "yuv420p";
  // A sound track the profile's encoder would only make again is copied,
  // except for the devices, whose players want their exact values.
  defaults.Passthrough = !device && profile.Passthrough;
  // Every sound and subtitle track, except for the devices, which play one.
  defaults.AllTracks = !device;
  defaults.MeasureQuality = profile.MeasureQuality;
  defaults.Loudness = profile.Loudness;
  defaults.ToneMap = profile.ToneMap;
  defaults.DynamicRange = profile.Hdr;
}

// The user's choices that are no audio or picture values.
void ApplyUserChoices(TPlannedOutput& plan, const TConversionOverrides& overrides) {
  if (!overrides.AudioLanguage.empty()) plan.Audio.Language = overrides.AudioLanguage;
  if (overrides.MeasureQuality) plan.MeasureQuality = true;
  plan.Audio.Loudness = overrides.Loudness;
}
}  // namespace

TPlannedOutput BuildOutputPlan(const TOutputProfile& profile, const TConversionOverrides& overrides,
                               const TSourceDescription& source, const std::string& optionText) {
  TPlannedOutput plan;
  const std::string extension = ProfileExtension(profile.Caption);
  // The source's name decides only when the file holds no real video: an
  // Ogg file with Theora video keeps its picture.
  plan.Video.Disabled =
      IsAudioOnlyExtension(extension) || profile.VideoCodec.empty() ||
      (IsAudioOnlyExtension(std::filesystem::path(source.FileName).extension().string()) &&
       !source.HasMovingPicture);
  plan.Video.Codec = profile.VideoCodec;
  plan.Video.PadColor = 0x000000;  // bars are black
  plan.Audio.Codec = profile.AudioCodec;
  if (!profile.FrameSize.empty())
    FrameSizeOfText(profile.FrameSize, plan.Video.Width, plan.Video.Height);
  if (!profile.VideoAspect.empty()) plan.Video.Aspect = AspectOfText(profile.VideoAspect);
  plan.Audio.Channels = profile.AudioChannels;
  plan.Audio.SampleRate = profile.AudioSampleRate;
  plan.Video.Bitrate = profile.VideoBitrate;
  plan.Audio.Bitrate = profile.AudioBitrate;
  // The profile's lines, then the user's: the dispatcher lets the last win.
  plan.OptionText = profile.Options;
  AppendOptionLines(plan.OptionText, optionText);
  const TOptionTextFacts text = ReadOptionTextFacts(plan.OptionText);
  ApplyOptionTextCodecs(plan, text);
  ApplyAudio(plan.Audio, overrides, source.Audio, ReadOptionTextFacts(optionText));
  ApplyAudioLimits(plan.Audio, profile, overrides);
  if (!plan.Video.Disabled) {
    ApplyVideo(plan.Video, overrides, source.Video, text);
    FollowPictureTimes(plan.Video, IsDeviceProfile(profile), extension, source, text);
  }
  ApplyProfileDefaults(plan, profile, source);
  ApplySubtitles(plan, profile, source);
  ApplyUserChoices(plan, overrides);
  return plan;
}

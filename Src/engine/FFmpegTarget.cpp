// Target presets: the settings that VCD, SVCD, DVD and DV call for, in a
// PAL, NTSC or film (NTSC at 24 frames) variant.
#include <cmath>
#include <cstring>

#include "FFMpegException.h"
#include "FFmpeg.h"
#include "platform/Format.h"
#include "platform/Text.h"

namespace {
// Frame rate times 1000, rounded: 25000, 29970 or 23976 for the norms.
int64_t MilliFrameRate(AVRational rate) {
  // Rounds to the nearest thousandth of a frame per second: 30000/1001 gives 29970.03, stored as
  // 29970, and 24000/1001 gives 23976. Callers must ensure the denominator is not zero.
  return static_cast<int64_t>(std::nearbyint(rate.num * 1000.0 / rate.den));
}

// The frame rate of an input's video stream as its decoder reports it.
AVRational StreamFrameRate(const AVStream* stream) {
  // The average rate is used only when both its parts are nonzero; otherwise the stream's base
  // rate is taken as it is, even if that is zero, which NormOfFrameRate turns into no norm.
  return stream->avg_frame_rate.den != 0 && stream->avg_frame_rate.num != 0 ? stream->avg_frame_rate
                                                                            : stream->r_frame_rate;
}

// Film rates map to Ntsc here, so detection never yields Film. A rate such as 24/1 (24000) or 50/1
// yields no norm at all.
std::optional<TTargetNorm> NormOfFrameRate(AVRational rate) {
  if (rate.den == 0) return std::nullopt;
  switch (MilliFrameRate(rate)) {
    case 25000:
      return TTargetNorm::Pal;
    case 29970:
    case 23976:
      return TTargetNorm::Ntsc;
    default:
      return std::nullopt;
  }
}

// Film and any other value fall to the 24000/1001 rate.
const char* NormFrameRate(TTargetNorm norm) {
  switch (norm) {
    case TTargetNorm::Pal:
      return "25";
    case TTargetNorm::Ntsc:
      return "30000/1001";
    default:
      return "24000/1001";
  }
}
}  // namespace

// Keeps the letter case of the prefixes: "PAL-vcd" is an unknown type.
void TCustomFFmpeg::OptTarget(const std::string& value) {
  const std::string text = Trim(value);
  std::string norm = "auto";
  std::string type = text;
  // Only these lowercase prefixes are recognised, and the first match wins; text without a prefix
  // keeps the norm "auto" and the whole text as the type.
  for (const char* prefix : {"pal-", "ntsc-", "film-"}) {
    if (StartsWith(text, prefix)) {
      // Drops the trailing hyphen: "pal-" gives the norm "pal".
      norm = std::string(prefix, std::strlen(prefix) - 1);
      // For example, "ntsc-svcd" gives the norm "ntsc" and the type "svcd".
      type = text.substr(std::strlen(prefix));
      break;
    }
  }
  ApplyTarget(type, norm, "ntsc");
}

std::optional<TTargetNorm> TCustomFFmpeg::NormOfOpenedInputs() const {
  // Input files are scanned in order, skipping empty slots; the first video stream whose rate
  // names a norm decides it.
  for (int file = 0; file < Files.InputFileCount; ++file) {
    const AVFormatContext* input = Files.InputFiles[file].get();
    if (!input) continue;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
      const AVStream* stream = input->streams[i];
      if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
      // A video stream with an unrecognised rate does not stop the search; the next stream or file
      // is tried.
      if (auto norm = NormOfFrameRate(StreamFrameRate(stream))) return norm;
    }
  }
  return std::nullopt;
}

TTargetNorm TCustomFFmpeg::DecideTargetNorm(const std::string& norm, const std::string& fallback) {
  // Only these exact strings pick a norm; "auto" or anything else goes on to detection.
  if (norm == "pal") return TTargetNorm::Pal;
  if (norm == "ntsc") return TTargetNorm::Ntsc;
  if (norm == "film") return TTargetNorm::Film;
  // A zero denominator in the configured frame rate ends the call with an exception before any
  // input is looked at.
  if (Video.VideoFrameRate.den == 0) throw FFMpegException("frame_rate is invalid.");
  std::optional<TTargetNorm> detected = NormOfFrameRate(Video.VideoFrameRate);
  // The configured rate takes precedence; the opened inputs are consulted only when it names no
  // norm.
  if (!detected) detected = NormOfOpenedInputs();
  // With nothing detected, the fallback string decides; a fallback other than "film" or "ntsc"
  // gives Pal.
  const TTargetNorm chosen = detected             ? *detected
                             : fallback == "film" ? TTargetNorm::Film
                             : fallback == "ntsc" ? TTargetNorm::Ntsc
                                                  : TTargetNorm::Pal;
  // The message names NTSC for both Ntsc and Film.
  if (VerbosityReaches(TEngineLogLevel::Info))
    Log(TEngineLogLevel::Info,
        Format("Assuming %s for target.", {chosen == TTargetNorm::Pal ? "PAL" : "NTSC"}));
  return chosen;
}

void TCustomFFmpeg::ApplyTargetCommon(const char* videoCodec, const char* audioCodec,
                                      const char* format, const char* frameSize, TTargetNorm norm) {
  OptCodec(AVMEDIA_TYPE_VIDEO, videoCodec);
  OptCodec(AVMEDIA_TYPE_AUDIO, audioCodec);
  OptOutputFormat(format);
  OptFrameSize(frameSize);
  // The frame rate comes from the norm, so Film gets 24000/1001 even though its frame size follows
  // NTSC.
  OptFrameRate(NormFrameRate(norm));
}

// Presets that leave the aspect open assume the disc's usual one.
void TCustomFFmpeg::SetAspectFromPreset(const char* aspect) {
  // A nonzero aspect means one was already set, and it is kept.
  if (Video.FrameAspectRatio != 0) return;
  Log(TEngineLogLevel::Info, Format("Assuming %s for aspect ratio", {aspect}));
  OptAspect(aspect);
}

void TCustomFFmpeg::ApplyVcdTarget(TTargetNorm norm) {
  // Film counts as not PAL here and in the other presets, so it gets the NTSC size and a group of
  // pictures of 18.
  const bool pal = norm == TTargetNorm::Pal;
  ApplyTargetCommon("mpeg1video", "mp2", "vcd", pal ? "352x288" : "352x240", norm);
  SetGenericOption("gop", pal ? "15" : "18");
  // Equal average, maximum and minimum bitrates make the video stream constant at 1150000 bits per
  // second.
  SetGenericOption("b", "1150000");
  SetGenericOption("maxrate", "1150000");
  SetGenericOption("minrate", "1150000");
  SetGenericOption("bufsize", "327680");
  SetGenericOption("ab", "224000");
  Audio.AudioSampleRate = 44100;
  Audio.AudioChannels = 2;
  SetGenericOption("packetsize", "2324");
  SetGenericOption("muxrate", "1411200");
  Mux.MuxPreload = 0.44f;
  SetAspectFromPreset("4:3");
}

void TCustomFFmpeg::ApplySvcdTarget(TTargetNorm norm) {
  const bool pal = norm == TTargetNorm::Pal;
  ApplyTargetCommon("mpeg2video", "mp2", "svcd", pal ? "480x576" : "480x480", norm);
  SetGenericOption("gop", pal ? "15" : "18");
  SetGenericOption("b", "2040000");
  SetGenericOption("maxrate", "2516000");
  // A minimum of 0 with a maximum above the average lets the bitrate vary.
  SetGenericOption("minrate", "0");
  SetGenericOption("bufsize", "1835008");
  SetGenericOption("flags", "+scan_offset");
  SetGenericOption("ab", "224000");
  Audio.AudioSampleRate = 44100;
  SetGenericOption("packetsize", "2324");
  // Mono is raised to stereo, but other channel counts are kept, whereas VCD forces two channels.
  if (Audio.AudioChannels == 1) Audio.AudioChannels = 2;
  SetAspectFromPreset("4:3");
}

void TCustomFFmpeg::ApplyDvdTarget(TTargetNorm norm) {
  const bool pal = norm == TTargetNorm::Pal;
  ApplyTargetCommon("mpeg2video", "ac3", "dvd", pal ? "720x576" : "720x480", norm);
  SetGenericOption("gop", pal ? "15" : "18");
  SetGenericOption("b", "6000000");
  SetGenericOption("maxrate", "9000000");
  SetGenericOption("minrate", "0");
  SetGenericOption("bufsize", "1835008");
  SetGenericOption("packetsize", "2048");
  SetGenericOption("muxrate", "10080000");
  SetGenericOption("ab", "448000");
  Audio.AudioSampleRate = 48000;
  if (Audio.AudioChannels == 1) Audio.AudioChannels = 2;
  SetAspectFromPreset("16:9");
}

// "dv50" samples colour 4:2:2; "dv" 4:2:0 for PAL and 4:1:1 otherwise.
void TCustomFFmpeg::ApplyDvTarget(TTargetNorm norm, bool dv50) {
  const bool pal = norm == TTargetNorm::Pal;
  OptOutputFormat("dv");
  OptFrameSize(pal ? "720x576" : "720x480");
  // For example, a film-norm "dv" gets yuv411p, because only Pal selects yuv420p.
  OptPixFmt(dv50 ? "yuv422p" : pal ? "yuv420p" : "yuv411p");
  OptFrameRate(NormFrameRate(norm));
  Audio.AudioSampleRate = 48000;
  Audio.AudioChannels = 2;
}

// The norm is decided first, so an undecidable norm fails even for an
// unknown type.
void TCustomFFmpeg::ApplyTarget(const std::string& targetType, const std::string& norm,
                                const std::string& fallback) {
  const TTargetNorm chosen = DecideTargetNorm(norm, fallback);
  // Types are matched exactly and case-sensitively; "dv" and "dv50" share one preset that differs
  // only in pixel format.
  if (targetType == "vcd")
    ApplyVcdTarget(chosen);
  else if (targetType == "svcd")
    ApplySvcdTarget(chosen);
  else if (targetType == "dvd")
    ApplyDvdTarget(chosen);
  else if (targetType == "dv" || targetType == "dv50")
    ApplyDvTarget(chosen, targetType == "dv50");
  else
    throw FFMpegException("Unknown target type");
}

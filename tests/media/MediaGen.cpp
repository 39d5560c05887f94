/*
 * Turns a media kind and options into a container plan and hands it to WriteMedia. PlanOf gives
 * each kind's fixed container and stream list, PlanFor swaps in the encoders and bit rates the
 * options name, and HdrOptions fills in the transfer and pixel format the HDR kinds need.
 * MakeMedia checks the options first, so WriteMedia only sees values within the ranges
 * CheckOptions enforces. MediaKinds is the one table of command-line names and extensions that the
 * lookups search.
 */
#include "MediaGen.h"

#include "MediaWriter.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "platform/Format.h"

namespace {
constexpr int VideoBitRate = 400000;
constexpr int AudioBitRate = 128000;
constexpr int MaxChannels = 8;
constexpr int MaxPictureSize = 4096;

// program groups streams into programs (1 to 3 in the transport stream); the two-video kind passes
// a sizeDivisor of 2 for its smaller second video.
TStreamPlan Video(const char* encoder, int program = 0, int sizeDivisor = 1) {
  return {AVMEDIA_TYPE_VIDEO, encoder, VideoBitRate, program, sizeDivisor};
}

TStreamPlan Audio(const char* encoder, int program = 0) {
  return {AVMEDIA_TYPE_AUDIO, encoder, AudioBitRate, program, 1};
}

// The encoder may be null; EncodersOf leaves null encoders out of its list.
TStreamPlan Captions(const char* encoder = nullptr) {
  return {AVMEDIA_TYPE_SUBTITLE, encoder, 0, 0, 1};
}

// A stream as a player lists it: language, title and disposition flags.
TStreamPlan Labelled(TStreamPlan stream, const char* language, const char* title,
                     int disposition = 0) {
  stream.Language = language;
  stream.Title = title;
  stream.Disposition = disposition;
  return stream;
}

// A release with a choice of tracks: an English stereo and a French mono
// sound (in a higher tone), English SubRip captions shown by default,
// forced French ASS captions, and an attached font.
TContainerPlan TracksPlan() {
  // One channel and a FirstTone of 2 set the French sound apart from the English one.
  TStreamPlan french = Audio("aac");
  french.Channels = 1;
  french.FirstTone = 2;
  TStreamPlan forced = Captions();
  forced.AssCaptions = true;
  // The attachment entry names no encoder, so it adds nothing to EncodersOf.
  return {"matroska",
          {Video("libx264"),
           Labelled(Audio("aac"), "eng", "English"),
           Labelled(french, "fre", "Fran\u00e7ais"),
           Labelled(Captions(), "eng", "English", AV_DISPOSITION_DEFAULT),
           Labelled(forced, "fre", "Fran\u00e7ais forc\u00e9", AV_DISPOSITION_FORCED),
           {AVMEDIA_TYPE_ATTACHMENT}}};
}

TContainerPlan PlanOf(TMediaKind kind) {
  switch (kind) {
    case TMediaKind::Avi:
      return {"avi", {Video("mpeg4"), Audio("libmp3lame")}};
    case TMediaKind::Mp4:
      return {"mp4", {Video("libx264"), Audio("aac")}};
    case TMediaKind::Matroska:
      return {"matroska", {Video("mpeg4"), Audio("aac"), Captions()}};
    case TMediaKind::TransportStream:
      return {"mpegts",
              {Video("mpeg2video", 1), Audio("mp2", 1), Video("mpeg2video", 2), Audio("mp2", 2),
               Video("mpeg2video", 3), Audio("mp2", 3)}};
    case TMediaKind::TwoVideo:
      return {"matroska", {Video("mpeg4"), Audio("mp2"), Video("mpeg2video", 0, 2)}};
    case TMediaKind::Wav:
      return {"wav", {{AVMEDIA_TYPE_AUDIO, "pcm_s16le"}}};
    case TMediaKind::Mp3:
      return {"mp3", {Audio("libmp3lame")}};
    case TMediaKind::ProgramStream:
      return {"mpeg", {Video("mpeg2video"), Audio("mp2")}};
    case TMediaKind::VideoOnly:
      return {"avi", {Video("mpeg4")}};
    case TMediaKind::UnknownAspect:
      return {"matroska", {Video("libx264")}, true};
    case TMediaKind::Flac:
      return {"flac", {Audio("flac")}};
    case TMediaKind::Ogg:
      return {"ogg", {Video("libtheora"), Audio("libvorbis")}};
    case TMediaKind::DvdSubtitles:
      return {"matroska", {Video("mpeg4"), Audio("mp2"), Captions("dvdsub")}};
    case TMediaKind::Mov:
      return {"mov", {Video("libx264"), Audio("aac")}};
    case TMediaKind::MatroskaPlain:
      return {"matroska", {Video("libx264"), Audio("aac")}};
    case TMediaKind::M4a:
      return {"mp4", {Audio("aac")}};
    case TMediaKind::Opus:
      return {"opus", {Audio("libopus")}};
    case TMediaKind::Asf:
      return {"asf", {Video("wmv2"), Audio("wmav2")}};
    case TMediaKind::Hdr10:
    // Both HDR kinds share one plan; HdrOptions gives them their different transfers.
    case TMediaKind::Hlg:
      return {"mp4", {Video("libx265"), Audio("aac")}};
    case TMediaKind::Tracks:
      return TracksPlan();
    case TMediaKind::Webm:
      return {"webm", {Video("libvpx-vp9"), Audio("libopus")}};
  }
  // Reached only for a value outside the enum: a plan with no streams.
  return {};
}

// The kind's plan with the encoders and bit rates the options name.
TContainerPlan PlanFor(TMediaKind kind, const TMediaOptions& options) {
  TContainerPlan plan = PlanOf(kind);
  for (TStreamPlan& stream : plan.Streams) {
    if (stream.Type == AVMEDIA_TYPE_VIDEO) {
      // The plan keeps a pointer into the options' string, so the plan must not outlive the
      // options it was built from.
      if (!options.VideoEncoder.empty()) stream.Encoder = options.VideoEncoder.c_str();
      // Every stream of a type takes the override, e.g. all three mpeg2video streams of the
      // transport stream.
      if (options.VideoBitRate > 0) stream.BitRate = options.VideoBitRate;
    } else if (stream.Type == AVMEDIA_TYPE_AUDIO) {
      if (!options.AudioEncoder.empty()) stream.Encoder = options.AudioEncoder.c_str();
      if (options.AudioBitRate > 0) stream.BitRate = options.AudioBitRate;
    }
  }
  return plan;
}

bool Reject(std::string& error, const char* text) {
  error = text;
  return false;
}

bool CheckOptions(const TMediaOptions& options, std::string& error) {
  // Written as !(x > 0) so that a NaN duration fails too.
  if (!(options.DurationSec > 0) || options.DurationSec > 3600)
    return Reject(error, "the duration must be above 0 and at most 3600 seconds");
  // Every picture is 4:2:0, whose chroma planes need even sizes.
  if (options.Width < 2 || options.Height < 2 || options.Width > MaxPictureSize ||
      options.Height > MaxPictureSize || options.Width % 2 || options.Height % 2)
    return Reject(error, "the picture size must be even, 2x2 to 4096x4096");
  if (options.FrameRateNum <= 0 || options.FrameRateDen <= 0)
    return Reject(error, "the frame rate must be positive");
  if (options.SampleRate <= 0) return Reject(error, "the sample rate must be positive");
  if (options.Channels < 1 || options.Channels > MaxChannels)
    return Reject(error, "the channel count must be 1 to 8");
  // A numerator of 0 passes, since 0/1 means the ratio is left unset.
  if (options.SampleAspectNum < 0 || options.SampleAspectDen <= 0)
    return Reject(error, "the sample aspect ratio must be N:D with N >= 0 and D > 0");
  // Same negated form, so a NaN offset fails.
  if (!(options.StartOffsetSec >= 0) || options.StartOffsetSec > 3600)
    return Reject(error, "the start offset must be 0 to 3600 seconds");
  // Only 0, 90, 180 and 270 pass: 45 fails the remainder, -90 the sign and 450 the upper bound.
  if (options.RotationDegrees % 90 || options.RotationDegrees < 0 || options.RotationDegrees >= 360)
    return Reject(error, "the rotation must be 0, 90, 180 or 270 degrees");
  // 0 passes, since a zero bit rate keeps the kind's own in PlanFor.
  if (options.AudioBitRate < 0 || options.VideoBitRate < 0)
    return Reject(error, "the bit rates must not be negative");
  if (!options.Hdr.empty() && options.Hdr != "hdr10" && options.Hdr != "hlg" &&
      options.Hdr != "bt709")
    return Reject(error, "HDR pictures are hdr10, hlg or bt709");
  return true;
}
}  // namespace

const std::vector<TMediaKindInfo>& MediaKinds() {
  // A static local, built once on the first call; several kinds share an extension (.mkv, .mp4,
  // .avi), so only Name tells kinds apart.
  static const std::vector<TMediaKindInfo> kinds{
      {TMediaKind::Avi, "avi", ".avi"},
      {TMediaKind::Mp4, "mp4", ".mp4"},
      {TMediaKind::Matroska, "mkv", ".mkv"},
      {TMediaKind::TransportStream, "ts", ".ts"},
      {TMediaKind::TwoVideo, "two-video", ".mkv"},
      {TMediaKind::Wav, "wav", ".wav"},
      {TMediaKind::Mp3, "mp3", ".mp3"},
      {TMediaKind::ProgramStream, "mpeg-ps", ".mpg"},
      {TMediaKind::VideoOnly, "video-only", ".avi"},
      {TMediaKind::UnknownAspect, "unknown-aspect", ".mkv"},
      {TMediaKind::Flac, "flac", ".flac"},
      {TMediaKind::Ogg, "ogg", ".ogg"},
      {TMediaKind::DvdSubtitles, "dvd-subtitles", ".mkv"},
      {TMediaKind::Mov, "mov", ".mov"},
      {TMediaKind::MatroskaPlain, "mkv-plain", ".mkv"},
      {TMediaKind::Asf, "asf", ".wmv"},
      {TMediaKind::Hdr10, "hdr10", ".mp4"},
      {TMediaKind::Hlg, "hlg", ".mp4"},
      {TMediaKind::M4a, "m4a", ".m4a"},
      {TMediaKind::Opus, "opus", ".opus"},
      {TMediaKind::Tracks, "tracks", ".mkv"},
      {TMediaKind::Webm, "webm", ".webm"},
  };
  return kinds;
}

const TMediaKindInfo& MediaKindInfo(TMediaKind kind) {
  for (const TMediaKindInfo& info : MediaKinds())
    if (info.Kind == kind) return info;
  // A kind missing from the table falls back to the first entry, Avi.
  return MediaKinds().front();
}

bool FindMediaKind(const std::string& name, TMediaKind& kind) {
  for (const TMediaKindInfo& info : MediaKinds()) {
    // An exact, case-sensitive match on the command-line name; kind is left untouched when nothing
    // matches.
    if (name == info.Name) {
      kind = info.Kind;
      return true;
    }
  }
  return false;
}

namespace {
// The HDR kinds code 10-bit pictures of their transfer.
TMediaOptions HdrOptions(TMediaKind kind, TMediaOptions options) {
  // Options come by value, so the caller's copy stays as it was; an Hdr or PixelFormat already
  // given is kept, so "bt709" on the hdr10 kind stays "bt709".
  if (kind != TMediaKind::Hdr10 && kind != TMediaKind::Hlg) return options;
  if (options.Hdr.empty()) options.Hdr = kind == TMediaKind::Hdr10 ? "hdr10" : "hlg";
  if (options.PixelFormat.empty()) options.PixelFormat = "yuv420p10le";
  return options;
}
}  // namespace

bool MakeMedia(TMediaKind kind, const std::string& fileName, const TMediaOptions& options,
               std::string& error) {
  if (!CheckOptions(options, error)) return false;
  // The plan and the filled options are temporaries that live until the end of this full
  // expression, which covers WriteMedia's whole run, and the plan's encoder pointers point into
  // the caller's options.
  if (WriteMedia(PlanFor(kind, options), fileName, HdrOptions(kind, options), error)) return true;
  // Only WriteMedia's message gets the file name in front; a CheckOptions message is returned as
  // it is.
  error = Format("%s: %s", {fileName, error});
  return false;
}

bool HasEncoder(const std::string& name) {
  return AVCodecApi.avcodec_find_encoder_by_name(name.c_str()) != nullptr;
}

std::vector<std::string> EncodersOf(TMediaKind kind, const TMediaOptions& options) {
  std::vector<std::string> names;
  for (const TStreamPlan& stream : PlanFor(kind, options).Streams)
    if (stream.Encoder) names.emplace_back(stream.Encoder);
  return names;
}

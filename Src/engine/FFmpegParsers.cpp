// Value handlers for formats, codecs, picture and sound settings.
#include <cmath>

#include "ConversionPlan.h"
#include "FFMpegException.h"
#include "FFmpeg.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LogLevels.h"
#include "platform/Assertion.h"
#include "platform/Convert.h"
#include "platform/Format.h"
#include "platform/Text.h"

namespace {
// Maps a side to the word used in error messages; any value other than Top, Bottom or Left is
// reported as "Right".
const char* SideName(TSide side) {
  switch (side) {
    case TSide::Top:
      return "Top";
    case TSide::Bottom:
      return "Bottom";
    case TSide::Left:
      return "Left";
    default:
      return "Right";
  }
}

// True for the sides that cut or add rows, which OptCrop checks against the frame height instead
// of the width.
bool IsVertical(TSide side) {
  return side == TSide::Top || side == TSide::Bottom;
}

// Returns a reference to the caller's field for the side, so crop and pad write through one
// switch; any side not listed falls to right.
int& SideField(TSide side, int& top, int& bottom, int& left, int& right) {
  switch (side) {
    case TSide::Top:
      return top;
    case TSide::Bottom:
      return bottom;
    case TSide::Left:
      return left;
    default:
      return right;
  }
}

// Integer division rounding toward minus infinity.
int FloorDiv(int dividend, int divisor) {
  // C++ division truncates toward zero, so one is subtracted when there is a remainder and the
  // operands have opposite signs: FloorDiv(-7, 2) divides to -3 with remainder -1, the signs
  // differ, so the result is -4.
  const int quotient = dividend / divisor;
  return (dividend % divisor != 0 && (dividend < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

// Encoders the installed libraries know under another name; used only when
// the old name is unknown.
const AVCodec* FindRenamedEncoder(const std::string& name) {
  // Only libfaac has a replacement; every other name yields null, so the lookup reports it as
  // unknown.
  if (name == "libfaac") return AVCodecApi.avcodec_find_encoder_by_name("aac");
  return nullptr;
}

// Decoders are found by name alone. Encoders try the given name first and reach the renamed table
// only on a miss, so an installed encoder of the old name is still preferred.
const AVCodec* LookUpCodec(const std::string& name, bool encoder) {
  if (!encoder) return AVCodecApi.avcodec_find_decoder_by_name(name.c_str());
  const AVCodec* codec = AVCodecApi.avcodec_find_encoder_by_name(name.c_str());
  return codec ? codec : FindRenamedEncoder(name);
}
}  // namespace

// ---- Formats -------------------------------------------------------------

std::string TCustomFFmpeg::FormatNameForLookup(const std::string& name) {
  // Every name but pgmyuv passes through unchanged; pgmyuv is looked up as image2, and
  // PgmyuvCompat records that the old name was asked for.
  if (name != "pgmyuv") return name;
  Formats.PgmyuvCompat = true;
  Log(TEngineLogLevel::Info, "pgmyuv format is deprecated, use image2");
  return "image2";
}

// An empty name leaves any earlier forced input format in place. The error shows the substituted
// name, so a failed pgmyuv is reported as image2.
void TCustomFFmpeg::OptInputFormat(const std::string& name) {
  if (name.empty()) return;
  const std::string lookup = FormatNameForLookup(name);
  Formats.ForcedInputFormat = AVFormatApi.av_find_input_format(lookup.c_str());
  if (!Formats.ForcedInputFormat)
    throw FFMpegException(Format("Unknown input format: %s", {lookup}));
}

// Same shape as OptInputFormat, but the name is matched as a short muxer name through
// av_guess_format, with no file name or MIME type.
void TCustomFFmpeg::OptOutputFormat(const std::string& name) {
  if (name.empty()) return;
  const std::string lookup = FormatNameForLookup(name);
  Formats.ForcedOutputFormat = AVFormatApi.av_guess_format(lookup.c_str(), nullptr, nullptr);
  if (!Formats.ForcedOutputFormat)
    throw FFMpegException(Format("Unknown output format: %s", {lookup}));
}

// Both lookups use the one name and both fields are overwritten, one of them possibly with null;
// the call throws only when neither lookup knows the name.
void TCustomFFmpeg::OptFormat(const std::string& name) {
  if (name.empty()) return;
  const std::string lookup = FormatNameForLookup(name);
  Formats.ForcedInputFormat = AVFormatApi.av_find_input_format(lookup.c_str());
  Formats.ForcedOutputFormat = AVFormatApi.av_guess_format(lookup.c_str(), nullptr, nullptr);
  if (!Formats.ForcedInputFormat && !Formats.ForcedOutputFormat)
    throw FFMpegException(Format("Unknown input or output format: %s", {lookup}));
}

// ---- Codecs --------------------------------------------------------------

void TCustomFFmpeg::OptCodecName(TOptionalText& codecName, bool& streamCopy,
                                 const std::string& name) {
  // An empty name changes nothing. Otherwise the earlier codec name is cleared first, so "copy"
  // leaves no name behind and a real name replaces the old one; the copy flag is set here but
  // never cleared.
  if (name.empty()) return;
  codecName.reset();
  if (name == "copy")
    streamCopy = true;
  else
    codecName = name;
}

// Routes to the video, audio or subtitle pair of fields; any other media type is ignored without
// error.
void TCustomFFmpeg::OptCodec(AVMediaType kind, const std::string& name) {
  switch (kind) {
    case AVMEDIA_TYPE_VIDEO:
      return OptCodecName(Video.VideoCodecName, Video.VideoStreamCopy, name);
    case AVMEDIA_TYPE_AUDIO:
      return OptCodecName(Audio.AudioCodecName, Audio.AudioStreamCopy, name);
    case AVMEDIA_TYPE_SUBTITLE:
      return OptCodecName(Subtitle.SubtitleCodecName, Subtitle.SubtitleStreamCopy, name);
    default:
      return;
  }
}

// The four characters as a little-endian number, first character lowest.
void TCustomFFmpeg::OptCodecTag(AVMediaType kind, const std::string& tag) {
  // An empty tag is ignored, and any other length fails the assertion. Every kind but video stores
  // into the audio field. The loop starts at the fourth character and shifts left each step, so
  // the first character ends in the lowest byte and the fourth in the highest.
  if (tag.empty()) return;
  const bool video = kind == AVMEDIA_TYPE_VIDEO;
  Assert(tag.size() == 4,
         video ? "video tag parameter must be 4 chars" : "audio tag parameter must be 4 chars");
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(tag[i]);
  (video ? Video.VideoCodecTag : Audio.AudioCodecTag) = value;
}

// found is cleared first, so a caller never sees a stale codec on failure. No name means no codec
// is wanted: the id becomes AV_CODEC_ID_NONE and the call succeeds. Failures leave their text in
// LastError and return false instead of throwing.
bool TCustomFFmpeg::FindCodec(const TOptionalText& name, AVMediaType kind, bool encoder,
                              AVCodecID& codecId, const AVCodec** found) {
  if (found) *found = nullptr;
  if (!name) {
    codecId = AV_CODEC_ID_NONE;
    return true;
  }
  const char* word = encoder ? "encoder" : "decoder";
  const AVCodec* codec = LookUpCodec(*name, encoder);
  if (!codec) {
    LastError = Format("Unknown %s '%s'", {word, *name});
    return false;
  }
  // A known codec of the wrong media, such as an audio encoder named for a video stream, is
  // refused here.
  if (codec->type != kind) {
    LastError = Format("Invalid %s type '%s'", {word, *name});
    return false;
  }
  codecId = codec->id;
  if (found) *found = codec;
  return true;
}

void TCustomFFmpeg::OptBitRate(const std::string& name, const std::string& value) {
  // Both texts are needed. The value goes to the library options first; then "b" is read back from
  // the audio context when the name starts with 'a', and from the video context otherwise.
  if (name.empty() || value.empty()) return;
  SetLibraryOption(name, value);
  if (!OnJobLog) return;
  AVCodecContext* context =
      Generic.CodecOptionContexts[name[0] == 'a' ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO].get();
  int64_t bitRate = 0;
  // A value below 1000 bits/s, such as 800 meant as 800 kbit/s, only draws a warning and nothing
  // is changed. The check is skipped when there is no log callback or no context.
  if (context && AVUtilApi.av_opt_get_int(context, "b", 0, &bitRate) >= 0 && bitRate < 1000)
    Log(TEngineLogLevel::Info,
        "WARNING: The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s");
}

// ---- Picture -------------------------------------------------------------

void TCustomFFmpeg::OptFrameRate(const std::string& value) {
  // An empty text keeps the earlier rate; FrameRateOfText converts the text and SetFrameRate
  // checks the result.
  if (!value.empty()) SetFrameRate(FrameRateOfText(value));
}

// Numerator and denominator must both be positive, so 0/1 or x/0 throws before anything is stored;
// FrameRateGiven marks that a rate was set.
void TCustomFFmpeg::SetFrameRate(AVRational rate) {
  if (rate.num <= 0 || rate.den <= 0) throw FFMpegException("Incorrect frame rate");
  Video.VideoFrameRate = rate;
  Video.FrameRateGiven = true;
}

void TCustomFFmpeg::OptFrameSize(const std::string& value) {
  if (value.empty()) return;
  int width = 0;
  int height = 0;
  FrameSizeOfText(value, width, height);
  SetFrameSize(width, height);
}

// Both sides must be positive and even: 720x480 is taken, while 721x480 throws.
void TCustomFFmpeg::SetFrameSize(int width, int height) {
  if (width <= 0 || height <= 0) throw FFMpegException("Incorrect frame size");
  Video.FrameWidth = width;
  Video.FrameHeight = height;
  Video.FrameSizeGiven = true;
  if (Video.FrameWidth % 2 != 0 || Video.FrameHeight % 2 != 0)
    throw FFMpegException("Frame size must be a multiple of 2");
}

// "16:9" or a real number in the user's notation. A ratio that is zero, or
// too large for the field, is rejected.
void TCustomFFmpeg::OptAspect(const std::string& value) {
  if (!value.empty()) SetFrameAspect(AspectOfText(value));
}

void TCustomFFmpeg::SetFrameAspect(AVRational aspect) {
  // A denominator of zero or below gives ratio 0, which StoreFrameAspect rejects; 16:9 gives about
  // 1.778.
  StoreFrameAspect(aspect.den > 0 ? static_cast<double>(aspect.num) / aspect.den : 0);
}

void TCustomFFmpeg::StoreFrameAspect(double ratio) {
  // The test is made on the float that is kept, so a double beyond the float range turns infinite
  // in the conversion and is refused like a zero ratio.
  const float stored = static_cast<float>(ratio);
  if (stored == 0 || !std::isfinite(stored))
    throw FFMpegException("Incorrect aspect ratio specification.");
  Video.FrameAspectRatio = stored;
}

void TCustomFFmpeg::OptCrop(TSide side, int size) {
  // A negative size means no crop and changes nothing. An odd size throws before the frame size is
  // touched.
  if (size < 0) return;
  if (size % 2 != 0)
    throw FFMpegException(Format("%s crop size must be a multiple of 2", {SideName(side)}));
  const bool vertical = IsVertical(side);
  // extent refers to the current frame height or width, which each accepted crop reduces. With a
  // height of 480, a top crop of 100 leaves 380, so a later bottom crop of 380 is refused. Each
  // crop is measured against the size left by the options before it.
  int& extent = vertical ? Video.FrameHeight : Video.FrameWidth;
  if (size >= extent)
    throw FFMpegException(
        Format("%s crop dimensions are outside the range of the original image.\nRemember to "
               "crop first and scale second.",
               {vertical ? "Vertical" : "Horizontal"}));
  SideField(side, Video.CropTop, Video.CropBottom, Video.CropLeft, Video.CropRight) = size;
  extent -= size;
}

void TCustomFFmpeg::OptPad(TSide side, int size) {
  // A negative size means no pad. Unlike cropping, padding is not checked against the frame size.
  if (size < 0) return;
  if (size % 2 != 0)
    throw FFMpegException(Format("%s pad size must be a multiple of 2", {SideName(side)}));
  SideField(side, Video.PadTop, Video.PadBottom, Video.PadLeft, Video.PadRight) = size;
}

// 0x00BBGGRR to Y, Cb, Cr with the factors of ITU-R BT.601 in 1/1024 steps.
void TCustomFFmpeg::OptPadColor(int color) {
  // Bits above the low 24 are ignored. Pure red, r 255, g 0, b 0, gives y = (307*255 + 512) >> 10
  // = 76, cb = FloorDiv(-44115 + 511, 1024) + 128 = -43 + 128 = 85, and cr = FloorDiv(130560 +
  // 511, 1024) + 128 = 127 + 128 = 255. FloorDiv makes negative chroma sums round downward, as a
  // right shift would.
  const int r = color & 255;
  const int g = (color >> 8) & 255;
  const int b = (color >> 16) & 255;
  const int y = (307 * r + 602 * g + 117 * b + 512) >> 10;
  const int cb = FloorDiv(-173 * r - 340 * g + 512 * b + 511, 1024) + 128;
  const int cr = FloorDiv(512 * r - 429 * g - 84 * b + 511, 1024) + 128;
  Video.PadColor = {y, cb, cr};
}

void TCustomFFmpeg::OptQScale(double qscale) {
  // The range excludes 0 and includes 255; the value is kept as a float.
  if (qscale <= 0 || qscale > 255) throw FFMpegException("qscale must be > 0.0 and <= 255");
  Video.VideoQScale = static_cast<float>(qscale);
}

// "list" logs the description of every pixel format, the header line first.
void TCustomFFmpeg::OptPixFmt(const std::string& value) {
  if (value.empty()) return;
  // Any text other than "list" must name a known pixel format, and PixFmtGiven then marks the
  // format as chosen.
  if (value != "list") {
    // A name the library does not know would leave the encoder's choice
    // in place without a word.
    const AVPixelFormat format = AVUtilApi.av_get_pix_fmt(value.c_str());
    if (format == AV_PIX_FMT_NONE)
      throw FFMpegException(Format("Unknown pixel format '%s'", {value}));
    Video.FramePixFmt = format;
    Video.PixFmtGiven = true;
    return;
  }
  // Listing needs a log callback; without one the call does nothing.
  if (!OnJobLog) return;
  char line[128];
  // The loop starts at -1, AV_PIX_FMT_NONE, whose string is the header line. After that, numbers
  // without a descriptor are gaps in the enum and are skipped. Each line is trimmed before it is
  // logged.
  for (int format = -1; format < AV_PIX_FMT_NB; ++format) {
    if (format >= 0 && !AVUtilApi.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format))) continue;
    AVUtilApi.av_get_pix_fmt_string(line, sizeof line, static_cast<AVPixelFormat>(format));
    Log(TEngineLogLevel::Info, Trim(line));
  }
}

// ---- Sound ---------------------------------------------------------------

void TCustomFFmpeg::OptSampleFmt(const std::string& value) {
  if (value.empty()) return;
  // Handled like OptPixFmt: a name must be known, and "list" logs the table with the NONE entry at
  // -1 as its header, skipping numbers that have no name.
  if (value != "list") {
    const AVSampleFormat format = AVUtilApi.av_get_sample_fmt(value.c_str());
    if (format == AV_SAMPLE_FMT_NONE)
      throw FFMpegException(Format("Unknown sample format '%s'", {value}));
    Audio.AudioSampleFmt = format;
    Audio.AudioSampleFmtGiven = true;
    return;
  }
  if (!OnJobLog) return;
  char line[128];
  for (int format = -1; format < AV_SAMPLE_FMT_NB; ++format) {
    if (format >= 0 && !AVUtilApi.av_get_sample_fmt_name(static_cast<AVSampleFormat>(format)))
      continue;
    AVUtilApi.av_get_sample_fmt_string(line, sizeof line, static_cast<AVSampleFormat>(format));
    Log(TEngineLogLevel::Info, Trim(line));
  }
}

void TCustomFFmpeg::OptAudioRate(int rate) {
  // Zero or negative values are ignored, so the earlier or default value stays; the same holds for
  // the channel count below.
  if (rate > 0) Audio.AudioSampleRate = rate;
}

void TCustomFFmpeg::OptAudioChannels(int channels) {
  if (channels > 0) Audio.AudioChannels = channels;
}

// ---- Plain texts and levels ----------------------------------------------

void TCustomFFmpeg::OptVideoFilters(const std::string& chain) {
  // An empty chain keeps any earlier filters; a new chain replaces the old one instead of
  // extending it.
  if (!chain.empty()) Video.VideoFilters = chain;
}

void TCustomFFmpeg::OptToneMap(const std::string& name) {
  // ParseToneMap decides what is valid; the error lists ToneMapNames so the accepted names are
  // shown.
  const std::optional<TToneMap> toneMap = ParseToneMap(name);
  if (!toneMap)
    throw FFMpegException(
        Format("Unknown tone-mapping operator '%s' (known: %s)", {name, ToneMapNames}));
  Video.ToneMap = *toneMap;
}

// "keep": HDR where the output carries it; "sdr": always tone-mapped.
void TCustomFFmpeg::OptDynamicRange(const std::string& value) {
  // Only the two exact lower-case words are taken; anything else, including an empty text, throws
  // and leaves KeepHdr unchanged.
  if (value != "keep" && value != "sdr")
    throw FFMpegException(Format("Invalid value '%s' for option 'hdr' (keep, sdr)", {value}));
  Video.KeepHdr = value == "keep";
}

// Stored as given, with no check; an empty text clears it. The same holds for the video standard
// below.
void TCustomFFmpeg::OptRcOverride(const std::string& value) {
  Video.VideoRcOverride = value;
}

void TCustomFFmpeg::OptVideoStandard(const std::string& value) {
  Input.VideoStandard = value;
}

// The level is shared by every job of the process: the library's log level
// and the relay's filter level follow it.
void TCustomFFmpeg::OptVerbosity(int level) {
  // The level is stored for the engine, translated by LibraryLogLevel for the library, and copied
  // to LogFilterLevel, with no range check.
  Diagnostics.Verbosity = level;
  AVUtilApi.av_log_set_level(LibraryLogLevel(level));
  LogFilterLevel = level;
}

// The streams of an output being created: one encoder context of the job's
// own per stream with every setting of the per-stream options, which each
// creation consumes so that a further stream of the kind starts afresh.

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FFMpegException.h"
#include "FFmpeg.h"
#include "FFmpegFiles.h"
#include "OutputCreation.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "platform/Format.h"

namespace {
constexpr AVRational FallbackFrameRate{25, 1};
// MPEG-4 Part 2 stores its clock in 16 bits.
constexpr int MaxMpeg4Clock = 65535;
// Numerator and denominator limit of a sample aspect ratio.
constexpr int MaxAspectTerm = 255;
constexpr size_t LanguageLength = 3;
// The bits of "vglobal"; 0 leaves global headers to the format.
constexpr int GlobalHeaderBit = 1;
constexpr int LocalHeaderBit = 2;

[[noreturn]] void CouldNotAllocStream() {
  throw FFMpegException("Could not alloc stream");
}

// The sample aspect that gives the display aspect on a picture of that
// size; a picture of unknown size counts as 4:3.
AVRational SampleAspect(float displayAspect, int width, int height) {
  const double value = width != 0 && height != 0
                           ? static_cast<double>(displayAspect) * height / width
                           : static_cast<double>(displayAspect) * 3 / 4;
  return AVUtilApi.av_d2q(value, MaxAspectTerm);
}

// |rate - candidate| as a fraction: numerator and denominator, unreduced.
struct TRateError {
  unsigned __int128 Numerator;
  unsigned __int128 Denominator;
};

TRateError RateError(AVRational rate, AVRational candidate) {
  const __int128 difference = static_cast<__int128>(candidate.den) * rate.num -
                              static_cast<__int128>(candidate.num) * rate.den;
  const __int128 denominator = static_cast<__int128>(candidate.den) * rate.den;
  return {static_cast<unsigned __int128>(difference < 0 ? -difference : difference),
          static_cast<unsigned __int128>(denominator < 0 ? -denominator : denominator)};
}

// Exact comparison; the products stay within 128 bits.
bool Smaller(const TRateError& first, const TRateError& second) {
  return first.Numerator * second.Denominator < second.Numerator * first.Denominator;
}

template <typename T>
bool Listed(const T* list, T value, T end) {
  for (; list && *list != end; ++list)
    if (*list == value) return true;
  return false;
}

// One number in C notation, base 10, after optional blanks; false when no
// digit follows.
bool ReadInteger(const char*& text, int& value) {
  char* end = nullptr;
  const long number = std::strtol(text, &end, 10);
  if (end == text) return false;
  value = static_cast<int>(std::max<long>(INT_MIN, std::min<long>(INT_MAX, number)));
  text = end;
  return true;
}

bool ReadField(const char*& text, int& value, bool separatorFollows) {
  if (!ReadInteger(text, value)) return false;
  if (!separatorFollows) return true;
  if (*text != ',') return false;
  ++text;
  return true;
}

// "start,end,quality" entries separated by "/"; a positive quality is a
// fixed quantiser, any other a quality factor of -quality/100.
std::vector<RcOverride> ParseRateControlOverrides(const std::string& value) {
  std::vector<RcOverride> entries;
  for (const char* entry = value.c_str(); entry;) {
    const char* text = entry;
    int start = 0;
    int end = 0;
    int quality = 0;
    if (!ReadField(text, start, true) || !ReadField(text, end, true) ||
        !ReadField(text, quality, false))
      throw FFMpegException("error parsing rc_override");
    RcOverride override{};
    override.start_frame = start;
    override.end_frame = end;
    override.qscale = quality > 0 ? quality : 0;
    override.quality_factor = quality > 0 ? 1.0f : -quality / 100.0f;
    entries.push_back(override);
    entry = std::strchr(entry, '/');
    if (entry) ++entry;
  }
  return entries;
}

}  // namespace

// The usual layout of that many channels, or the first layout of that
// count the encoder lists when it does not list the usual one.
void TOutputCreation::SetChannelCount(AVCodecContext* context, int channels) {
  TChannelLayout usual;
  AVUtilApi.av_channel_layout_default(usual.get(), channels);
  AVUtilApi.av_channel_layout_copy(&context->ch_layout, usual.get());  // releases the old one
  const AVCodec* codec = context->codec;
  if (!codec || !codec->ch_layouts) return;
  const AVChannelLayout* sameCount = nullptr;
  for (const AVChannelLayout* layout = codec->ch_layouts; layout->nb_channels; ++layout) {
    if (AVUtilApi.av_channel_layout_compare(layout, &context->ch_layout) == 0) return;
    if (!sameCount && layout->nb_channels == channels) sameCount = layout;
  }
  if (sameCount) AVUtilApi.av_channel_layout_copy(&context->ch_layout, sameCount);
}

namespace {

// At most three characters of the language, which is then used up.
void TakeLanguage(AVStream* stream, std::string& language) {
  if (language.empty()) return;
  AVUtilApi.av_dict_set(&stream->metadata, "language", language.substr(0, LanguageLength).c_str(),
                        0);
  language.clear();
}

uint16_t* CopyMatrix(const TQuantMatrix& matrix) {
  auto* copy = static_cast<uint16_t*>(AVUtilApi.av_mallocz(sizeof matrix));
  if (copy) std::memcpy(copy, matrix.data(), sizeof matrix);
  return copy;
}
}  // namespace

AVRational TCustomFFmpeg::ClosestSupportedFrameRate(AVRational rate, const AVRational* supported) {
  if (!supported || supported->num == 0) return rate;
  AVRational best = supported[0];
  TRateError bestError = RateError(rate, best);
  for (const AVRational* candidate = supported + 1; candidate->num != 0 || candidate->den != 0;
       ++candidate) {
    const TRateError error = RateError(rate, *candidate);
    if (Smaller(error, bestError)) {
      best = *candidate;
      bestError = error;
    }
  }
  return best;
}

// A new stream of the output being created, with the kind's pending
// bitstream filters; none when the output or the job's tables are full.
// The output's number: one already in the table ("newvideo" and the like
// add streams to the last output), else the one being created.
int TOutputCreation::OutputIndexOf(const AVFormatContext* output) const {
  for (int i = 0; i < Files.OutputFileCount; ++i)
    if (Files.OutputFiles[i].get() == output) return i;
  return Files.OutputFileCount;
}

AVStream* TOutputCreation::AddOutputStream(AVFormatContext* output, TBsfChain& pendingFilters) {
  const int file = OutputIndexOf(output);
  NewStreamFile = file;
  if (file >= MaxFiles || output->nb_streams >= static_cast<unsigned>(MaxStreams)) return nullptr;
  AVStream* stream = AVFormatApi.avformat_new_stream(output, nullptr);
  if (!stream) return nullptr;
  stream->id = stream->index;
  FileStreams.Outputs[file].Streams.resize(output->nb_streams);
  Bsf.StreamBsfLists[file][stream->index] = std::move(pendingFilters);
  pendingFilters.clear();
  return stream;
}

TOutputStreamState& TOutputCreation::OutputStreamState(const AVStream* stream) {
  return FileStreams.Outputs[NewStreamFile].Streams[stream->index];
}

// The encoder's own defaults when there is an encoder, else the general
// ones; kept in the stream's state at once so that a failure releases it.
AVCodecContext* TOutputCreation::NewEncoderContext(const AVStream* stream, AVMediaType kind,
                                                   const AVCodec* encoder, AVCodecID codecId) {
  AVCodecContext* context = AVCodecApi.avcodec_alloc_context3(encoder);
  if (!context) CouldNotAllocStream();
  OutputStreamState(stream).Encoder.reset(context);
  context->codec_type = kind;
  context->codec_id = codecId;
  return context;
}

// The named encoder, or the format's choice for the file name. Raises with
// the lookup's message.
const AVCodec* TOutputCreation::ChooseEncoder(const AVFormatContext* output, AVMediaType kind,
                                              const TOptionalText& name, AVCodecID& codecId) {
  const AVCodec* named = nullptr;
  if (name) {
    if (!Job.FindCodec(name, kind, true, codecId, &named)) throw FFMpegException(LastError);
    return named;
  }
  codecId = AVFormatApi.av_guess_codec(output->oformat, nullptr, output->url, nullptr, kind);
  return AVCodecApi.avcodec_find_encoder(codecId);
}

// A video or audio stream with its encoder context: the encoder, the codec
// threads and the forced codec tag.
AVStream* TOutputCreation::BeginCodedStream(AVFormatContext* output, AVMediaType kind,
                                            TBsfChain& pendingFilters, bool streamCopy,
                                            const TOptionalText& codecName, uint32_t codecTag) {
  AVStream* stream = AddOutputStream(output, pendingFilters);
  if (!stream) CouldNotAllocStream();
  AVCodecID codecId = AV_CODEC_ID_NONE;
  const AVCodec* codec = streamCopy ? nullptr : ChooseEncoder(output, kind, codecName, codecId);
  AVCodecContext* encoder = NewEncoderContext(stream, kind, codec, codecId);
  encoder->thread_count = Runtime.ThreadCount;
  if (codecTag != 0) encoder->codec_tag = codecTag;
  return stream;
}

// The recorded generic options of the kind, then the private ones this
// encoder takes.
void TOutputCreation::ApplyEncoderOptions(AVCodecContext* encoder, TOutputStreamState& state,
                                          int kindFlag) {
  const AVMediaType kind = encoder->codec_type;
  Job.ApplyGenericOptions(encoder, Generic.CodecOptionContexts[kind].get(),
                          kindFlag | AV_OPT_FLAG_ENCODING_PARAM);
  if (encoder->codec)
    ApplyPrivateOptions(encoder->priv_data, encoder->codec->priv_class,
                        Generic.EncoderPrivateOptions[kind].get(), InOut(state.EncoderOptions));
}

// ---- Video -----------------------------------------------------------------

void TCustomFFmpeg::NewVideoStream(AVFormatContext* output) {
  TOutputCreation(*this).NewVideo(output);
}

void TOutputCreation::NewVideo(AVFormatContext* output) {
  try {
    AVStream* stream =
        BeginCodedStream(output, AVMEDIA_TYPE_VIDEO, Bsf.VideoBsfList, Video.VideoStreamCopy,
                         Video.VideoCodecName, Video.VideoCodecTag);
    TOutputStreamState& state = OutputStreamState(stream);
    AVCodecContext* encoder = state.Encoder.get();
    SetVideoHeaders(encoder, output);
    if (Video.VideoStreamCopy) {
      state.StreamCopy = true;
      stream->sample_aspect_ratio =
          SampleAspect(Video.FrameAspectRatio, Video.FrameWidth, Video.FrameHeight);
    } else {
      SetVideoEncoding(stream, encoder, state);
    }
  } catch (...) {
    Video.VideoCodecName.reset();
    throw;
  }
  Video.VideoDisable = false;
  Video.VideoCodecName.reset();
  Video.VideoStreamCopy = false;
}

// Global headers when asked for, or when the format wants them and the
// option leaves it to the format; local headers when asked for. The video
// option context gets them too, so that copying a recorded "flags" or
// "flags2" keeps them.
void TOutputCreation::SetVideoHeaders(AVCodecContext* encoder, const AVFormatContext* output) {
  const int headers = Video.VideoGlobalHeader;
  AVCodecContext* options = Generic.CodecOptionContexts[AVMEDIA_TYPE_VIDEO].get();
  if ((headers & GlobalHeaderBit) ||
      (headers == 0 && (output->oformat->flags & AVFMT_GLOBALHEADER))) {
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (options) options->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  if (headers & LocalHeaderBit) {
    encoder->flags2 |= AV_CODEC_FLAG2_LOCAL_HEADER;
    if (options) options->flags2 |= AV_CODEC_FLAG2_LOCAL_HEADER;
  }
}

void TOutputCreation::SetVideoEncoding(AVStream* stream, AVCodecContext* encoder,
                                       TOutputStreamState& state) {
  const AVCodec* codec = encoder->codec;
  ApplyEncoderOptions(encoder, state, AV_OPT_FLAG_VIDEO_PARAM);
  const AVRational rate = EncoderFrameRate(codec);
  encoder->time_base = AVRational{rate.den, rate.num};
  encoder->framerate = rate;
  encoder->pix_fmt = EncoderPixelFormat(codec);
  SetEncoderFrameSize(encoder);
  encoder->sample_aspect_ratio =
      SampleAspect(Video.FrameAspectRatio, encoder->width, encoder->height);
  stream->sample_aspect_ratio = encoder->sample_aspect_ratio;
  if (Video.IntraOnly) encoder->gop_size = 0;
  SetVideoQuality(encoder, state);
  SetRateControlOverrides(encoder);
  if (encoder->rc_initial_buffer_occupancy == 0)
    encoder->rc_initial_buffer_occupancy = encoder->rc_buffer_size * 3 / 4;
  // The encoders' motion-estimation threshold is gone from the installed
  // libraries; MeThreshold only asks the decoders for motion vectors.
  encoder->intra_dc_precision = Video.IntraDcPrecision - 8;
  if (Stats.DoPsnr) encoder->flags |= AV_CODEC_FLAG_PSNR;
  if (Stats.PassNumber == 1) encoder->flags |= AV_CODEC_FLAG_PASS1;
  if (Stats.PassNumber == 2) encoder->flags |= AV_CODEC_FLAG_PASS2;
}

// The rate the encoder takes: the closest listed one, and for MPEG-4 Part 2
// a clock of at most 65535 ticks per second.
AVRational TOutputCreation::EncoderFrameRate(const AVCodec* codec) const {
  AVRational rate = Video.VideoFrameRate.num != 0 ? Video.VideoFrameRate : FallbackFrameRate;
  if (codec && codec->supported_framerates)
    rate = Job.ClosestSupportedFrameRate(rate, codec->supported_framerates);
  if (codec && codec->id == AV_CODEC_ID_MPEG4 && rate.num > MaxMpeg4Clock) {
    if (Video.FrameRateGiven)
      throw FFMpegException(
          Format("The %s encoder takes frame rates of at most %d ticks per "
                 "second; %d/%d was asked for",
                 {codec->name, MaxMpeg4Clock, rate.num, rate.den}));
    rate = AVUtilApi.av_d2q(av_q2d(rate), MaxMpeg4Clock);
  }
  return rate;
}

// The picture's own format when the encoder takes it. Otherwise a format
// the user asked for is refused, naming what the encoder takes; one taken
// from the source gives way to the listed format that loses least of it
// (a 10-bit or 4:2:2 picture into an 8-bit 4:2:0 encoder).
AVPixelFormat TOutputCreation::EncoderPixelFormat(const AVCodec* codec) const {
  const auto wanted = static_cast<AVPixelFormat>(Video.FramePixFmt);
  if (!codec || !codec->pix_fmts || Listed(codec->pix_fmts, wanted, AV_PIX_FMT_NONE)) return wanted;
  if (wanted == AV_PIX_FMT_NONE) return codec->pix_fmts[0];
  if (Video.PixFmtGiven) {
    std::string taken;
    for (const AVPixelFormat* format = codec->pix_fmts; *format != AV_PIX_FMT_NONE; ++format)
      taken += std::string(taken.empty() ? "" : ", ") + AVUtilApi.av_get_pix_fmt_name(*format);
    throw FFMpegException(Format("The %s encoder takes the pixel formats %s; %s was asked for",
                                 {codec->name, taken, AVUtilApi.av_get_pix_fmt_name(wanted)}));
  }
  AVPixelFormat best = codec->pix_fmts[0];
  for (const AVPixelFormat* format = codec->pix_fmts + 1; *format != AV_PIX_FMT_NONE; ++format) {
    int loss = 0;
    best = AVUtilApi.av_find_best_pix_fmt_of_2(best, *format, wanted, 0, &loss);
  }
  return best;
}

// The frame with its pads, in whole chroma samples of the encoder's format:
// a size taken from the source gives up its odd row or column, one the user
// asked for is refused.
void TOutputCreation::SetEncoderFrameSize(AVCodecContext* encoder) const {
  int width = Video.FrameWidth + Video.PadRight + Video.PadLeft;
  int height = Video.FrameHeight + Video.PadTop + Video.PadBottom;
  const AVPixFmtDescriptor* descriptor = AVUtilApi.av_pix_fmt_desc_get(encoder->pix_fmt);
  if (descriptor && !(descriptor->flags & AV_PIX_FMT_FLAG_RGB)) {
    const int columns = 1 << descriptor->log2_chroma_w;
    const int rows = 1 << descriptor->log2_chroma_h;
    if ((width % columns != 0 || height % rows != 0) && Video.FrameSizeGiven)
      throw FFMpegException(Format(
          "The %s encoder takes frame sizes in multiples of %dx%d for %s; %dx%d was asked for",
          {encoder->codec ? encoder->codec->name : "video", columns, rows,
           AVUtilApi.av_get_pix_fmt_name(encoder->pix_fmt), width, height}));
    if (width > columns) width -= width % columns;
    if (height > rows) height -= height % rows;
  }
  encoder->width = width;
  encoder->height = height;
}

void TOutputCreation::SetVideoQuality(AVCodecContext* encoder, TOutputStreamState& state) {
  if (Video.VideoQScale != 0 || Video.SameQuality) {
    encoder->flags |= AV_CODEC_FLAG_QSCALE;
    state.Quality = FF_QP2LAMBDA * Video.VideoQScale;
    encoder->global_quality = static_cast<int>(state.Quality);
  }
  if (Video.IntraMatrix) encoder->intra_matrix = CopyMatrix(*Video.IntraMatrix);
  if (Video.InterMatrix) encoder->inter_matrix = CopyMatrix(*Video.InterMatrix);
}

void TOutputCreation::SetRateControlOverrides(AVCodecContext* encoder) {
  if (!Video.VideoRcOverride) return;
  const std::vector<RcOverride> entries = ParseRateControlOverrides(*Video.VideoRcOverride);
  const size_t size = entries.size() * sizeof(RcOverride);
  encoder->rc_override = static_cast<RcOverride*>(AVUtilApi.av_mallocz(size));
  if (!encoder->rc_override) CouldNotAllocStream();
  std::memcpy(encoder->rc_override, entries.data(), size);
  encoder->rc_override_count = static_cast<int>(entries.size());
}

// ---- Audio -----------------------------------------------------------------

void TCustomFFmpeg::NewAudioStream(AVFormatContext* output) {
  TOutputCreation(*this).NewAudio(output);
}

void TOutputCreation::NewAudio(AVFormatContext* output) {
  try {
    AVStream* stream =
        BeginCodedStream(output, AVMEDIA_TYPE_AUDIO, Bsf.AudioBsfList, Audio.AudioStreamCopy,
                         Audio.AudioCodecName, Audio.AudioCodecTag);
    TOutputStreamState& state = OutputStreamState(stream);
    AVCodecContext* encoder = state.Encoder.get();
    if (output->oformat->flags & AVFMT_GLOBALHEADER) {
      encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
      if (AVCodecContext* options = Generic.CodecOptionContexts[AVMEDIA_TYPE_AUDIO].get())
        options->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    if (Audio.AudioStreamCopy) {
      state.StreamCopy = true;
      SetChannelCount(encoder, Audio.AudioChannels);
    } else {
      SetAudioEncoding(encoder, state);
    }
    encoder->sample_rate = Audio.AudioSampleRate;
    encoder->time_base = AVRational{1, Audio.AudioSampleRate};
    TakeLanguage(stream, Audio.AudioLanguage);
  } catch (...) {
    Audio.AudioCodecName.reset();
    Audio.AudioLanguage.clear();
    throw;
  }
  Audio.AudioDisable = false;
  Audio.AudioCodecName.reset();
  Audio.AudioStreamCopy = false;
}

void TOutputCreation::SetAudioEncoding(AVCodecContext* encoder, TOutputStreamState& state) {
  const AVCodec* codec = encoder->codec;
  ApplyEncoderOptions(encoder, state, AV_OPT_FLAG_AUDIO_PARAM);
  if (Audio.AudioQScale > NoAudioQScale) {
    encoder->flags |= AV_CODEC_FLAG_QSCALE;
    state.Quality = FF_QP2LAMBDA * Audio.AudioQScale;
    encoder->global_quality = static_cast<int>(state.Quality);
  }
  SetChannelCount(encoder, Audio.AudioChannels);
  encoder->sample_fmt = static_cast<AVSampleFormat>(Audio.AudioSampleFmt);
  if (codec && codec->sample_fmts &&
      !Listed(codec->sample_fmts, encoder->sample_fmt, AV_SAMPLE_FMT_NONE)) {
    // The input's own format gives way to the encoder's; one the user named
    // is kept for the set-up to refuse by name.
    if (Audio.AudioSampleFmtGiven) state.RefusedSampleFormat = encoder->sample_fmt;
    encoder->sample_fmt = codec->sample_fmts[0];
  }
}

// ---- Subtitles -------------------------------------------------------------

void TCustomFFmpeg::NewSubtitleStream(AVFormatContext* output) {
  TOutputCreation(*this).NewSubtitle(output);
}

void TOutputCreation::NewSubtitle(AVFormatContext* output) {
  try {
    AVStream* stream = AddOutputStream(output, Bsf.SubtitleBsfList);
    if (!stream) CouldNotAllocStream();
    AVCodecID codecId = AV_CODEC_ID_NONE;
    const AVCodec* codec = nullptr;
    if (!Subtitle.SubtitleStreamCopy &&
        !Job.FindCodec(Subtitle.SubtitleCodecName, AVMEDIA_TYPE_SUBTITLE, true, codecId, &codec))
      throw FFMpegException(LastError);
    AVCodecContext* encoder = NewEncoderContext(stream, AVMEDIA_TYPE_SUBTITLE, codec, codecId);
    TOutputStreamState& state = OutputStreamState(stream);
    if (Subtitle.SubtitleStreamCopy)
      state.StreamCopy = true;
    else
      ApplyEncoderOptions(encoder, state, AV_OPT_FLAG_SUBTITLE_PARAM);
    TakeLanguage(stream, Subtitle.SubtitleLanguage);
  } catch (...) {
    Subtitle.SubtitleCodecName.reset();
    Subtitle.SubtitleLanguage.clear();
    throw;
  }
  Subtitle.SubtitleDisable = false;
  Subtitle.SubtitleCodecName.reset();
  Subtitle.SubtitleStreamCopy = false;
}

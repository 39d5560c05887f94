// Opening an input: forced formats and decoders, capture parameters, stream
// analysis, the seek to the start position, a decoder context of the job's
// own per stream, and the streams' parameters copied into the option state
// so that the output created next inherits them.

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "FFMpegException.h"
#include "FFmpeg.h"
#include "FFmpegFiles.h"
#include "InputOpening.h"
#include "LibraryLock.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/MediaUrl.h"
#include "binding/OpenErrorText.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/ScopeExit.h"
#include "platform/Text.h"

namespace {
// The aspect ratio of a picture that reports neither size nor aspect.
constexpr float UnknownPictureAspect = 4.0f / 3.0f;

double RatioValue(AVRational ratio) {
  return ratio.den == 0 ? 0 : static_cast<double>(ratio.num) / ratio.den;
}

bool IsValidRate(AVRational rate) {
  return rate.num > 0 && rate.den > 0;
}

std::string LowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

void SetEntry(TDictionaryPtr& options, const char* key, const std::string& value) {
  AVUtilApi.av_dict_set(InOut(options), key, value.c_str(), 0);
}

// The decoder forced for streams of that kind, if any.
const AVCodec* ForcedDecoder(const AVFormatContext* input, AVMediaType kind) {
  switch (kind) {
    case AVMEDIA_TYPE_VIDEO:
      return input->video_codec;
    case AVMEDIA_TYPE_AUDIO:
      return input->audio_codec;
    case AVMEDIA_TYPE_SUBTITLE:
      return input->subtitle_codec;
    default:
      return nullptr;
  }
}

// A decoder context from the stream's parameters; its codec is the forced
// decoder or the one of the stream's codec, when there is one.
TCodecContextPtr NewDecoderContext(const AVFormatContext* input, const AVStream* stream) {
  const AVCodecParameters* parameters = stream->codecpar;
  const AVCodec* decoder = ForcedDecoder(input, parameters->codec_type);
  if (!decoder) decoder = AVCodecApi.avcodec_find_decoder(parameters->codec_id);
  TCodecContextPtr context(AVCodecApi.avcodec_alloc_context3(decoder));
  if (context && AVCodecApi.avcodec_parameters_to_context(context.get(), parameters) < 0)
    context.reset();
  return context;
}

// Pictures named as the old "pgmyuv" format are read by the image sequence
// demuxer as PGM pictures holding YUV planes.
bool ReadsPgmyuv(const TFormatChoice& formats) {
  return formats.PgmyuvCompat && formats.ForcedInputFormat &&
         std::strcmp(formats.ForcedInputFormat->name, "image2") == 0;
}

// The installed decoders keep no frame rate of the codec before they are
// opened; the stream's average rate, else its base rate, stands for it.
AVRational CodecTimeBase(const AVStream* stream) {
  if (IsValidRate(stream->avg_frame_rate))
    return AVRational{stream->avg_frame_rate.den, stream->avg_frame_rate.num};
  if (IsValidRate(stream->r_frame_rate))
    return AVRational{stream->r_frame_rate.den, stream->r_frame_rate.num};
  return AVRational{0, 1};
}
}  // namespace

bool TCustomFFmpeg::OpenInputFile(const std::string& fileName) {
  return TInputOpening(*this).Open(fileName);
}

bool TInputOpening::Open(const std::string& fileName) {
  const int file = Files.InputFileCount;
  TInputFormatPtr input;
  bool opened = false;
  // Failed or not, the per-input options are used up; a failure leaves
  // nothing of the input behind.
  const TScopeExit settle([&] {
    if (!opened) DiscardInput(file, input);
    ConsumeInputOptions();
  });
  opened = OpenAndAnalyse(fileName, input) && TakeInput(fileName, input);
  return opened;
}

// Forced decoders, the open with the capture parameters and the stream
// analysis. On failure LastError says why.
bool TInputOpening::OpenAndAnalyse(const std::string& fileName, TInputFormatPtr& input) {
  if (Files.InputFileCount >= MaxFiles) {
    LastError = Format("Too many input files (at most %d)", {MaxFiles});
    return false;
  }
  AVCodecID videoId;
  AVCodecID audioId;
  AVCodecID subtitleId;
  const AVCodec* video;
  const AVCodec* audio;
  const AVCodec* subtitle;
  if (!Job.FindCodec(Video.VideoCodecName, AVMEDIA_TYPE_VIDEO, false, videoId, &video) ||
      !Job.FindCodec(Audio.AudioCodecName, AVMEDIA_TYPE_AUDIO, false, audioId, &audio) ||
      !Job.FindCodec(Subtitle.SubtitleCodecName, AVMEDIA_TYPE_SUBTITLE, false, subtitleId,
                     &subtitle))
    return false;
  input.reset(AVFormatApi.avformat_alloc_context());
  if (!input) {
    LastError = FormatOpenError(fileName, AVERROR(ENOMEM));
    return false;
  }
  Job.ApplyGenericOptions(input.get(), Generic.FormatOptionContext.get(),
                          AV_OPT_FLAG_DECODING_PARAM);
  input->video_codec_id = ReadsPgmyuv(Formats) ? AV_CODEC_ID_PGMYUV : videoId;
  input->audio_codec_id = audioId;
  input->subtitle_codec_id = subtitleId;
  input->video_codec = video;
  input->audio_codec = audio;
  input->subtitle_codec = subtitle;
  TDictionaryPtr options = InputOpenOptions();
  // The open call frees the context itself when it fails, and leaves in
  // options what the demuxer did not take.
  int result = AVFormatApi.avformat_open_input(InOut(input), MediaUrl(fileName).c_str(),
                                               Formats.ForcedInputFormat, InOut(options));
  if (result < 0) {
    LastError = FormatOpenError(fileName, result);
    return false;
  }
  ApplyInputFileSettings(input.get());
  {
    // The analysis opens decoders inside the library.
    std::lock_guard lock(LibraryLock());
    result = AVFormatApi.avformat_find_stream_info(input.get(), nullptr);
  }
  if (result < 0 && VerbosityReaches(TEngineLogLevel::Error)) {
    LastError = Format("%s: could not find codec parameters", {fileName});
    return false;
  }
  return true;
}

// Capture parameters for the demuxers that know them (devices and raw
// formats; the others leave them unused), then the recorded private options
// of demuxers, which win.
TDictionaryPtr TInputOpening::InputOpenOptions() const {
  TDictionaryPtr options;
  if (IsValidRate(Video.VideoFrameRate))
    SetEntry(options, "framerate",
             Format("%d/%d", {Video.VideoFrameRate.num, Video.VideoFrameRate.den}));
  SetEntry(options, "sample_rate", std::to_string(Audio.AudioSampleRate));
  SetEntry(options, "channels", std::to_string(Audio.AudioChannels));
  if (Video.FrameWidth > 0 && Video.FrameHeight > 0)
    SetEntry(options, "video_size",
             Format("%dx%d", {Video.FrameWidth + Video.PadLeft + Video.PadRight,
                              Video.FrameHeight + Video.PadTop + Video.PadBottom}));
  if (const char* pixelFormat =
          AVUtilApi.av_get_pix_fmt_name(static_cast<AVPixelFormat>(Video.FramePixFmt)))
    SetEntry(options, "pixel_format", pixelFormat);
  if (Input.VideoChannel != 0) SetEntry(options, "channel", std::to_string(Input.VideoChannel));
  if (Input.VideoStandard) SetEntry(options, "standard", *Input.VideoStandard);
  AVUtilApi.av_dict_copy(InOut(options), Generic.DemuxerPrivateOptions.get(), 0);
  return options;
}

// Programs other than the chosen one are not read; image sequences loop
// when the input is to loop.
void TInputOpening::ApplyInputFileSettings(AVFormatContext* input) const {
  if (Input.ProgramId != 0) {
    for (unsigned i = 0; i < input->nb_programs; ++i)
      if (input->programs[i]->id != Input.ProgramId) input->programs[i]->discard = AVDISCARD_ALL;
  }
  if (Input.LoopInput) AVUtilApi.av_opt_set(input, "loop", "1", AV_OPT_SEARCH_CHILDREN);
}

// Seek, streams, duration, timestamp offset and the entry in the input
// table. False with LastError when a decoder context cannot be made.
bool TInputOpening::TakeInput(const std::string& fileName, TInputFormatPtr& opened) {
  AVFormatContext* input = opened.get();
  const int file = Files.InputFileCount;
  int64_t startTime = Timing.SeekTimeUs;
  if (input->start_time != AV_NOPTS_VALUE) startTime += input->start_time;
  if (Timing.SeekTimeUs != 0) {
    // A failed seek leaves the input at its beginning.
    AVFormatApi.av_seek_frame(input, -1, startTime, AVSEEK_FLAG_BACKWARD);
    Timing.SeekTimeUs = 0;
  }
  FileStreams.Inputs[file].clear();
  FileStreams.Inputs[file].resize(input->nb_streams);
  for (unsigned index = 0; index < input->nb_streams; ++index) {
    if (!SetUpInputStream(input, static_cast<int>(index), fileName)) {
      LastError = FormatOpenError(fileName, AVERROR(ENOMEM));
      return false;
    }
  }
  TakeDuration(input);
  Files.InputFiles[file] = std::move(opened);
  Files.InputTsOffsets[file] =
      Timing.CopyTimestamps ? Timing.InputTsOffset : Timing.InputTsOffset - startTime;
  if (VerbosityReaches(TEngineLogLevel::Error))
    AVFormatApi.av_dump_format(input, file, fileName.c_str(), 0);
  ++Files.InputFileCount;
  return true;
}

// The stream's decoder context with the job's settings; its parameters go
// into the option state. False when the context cannot be made.
bool TInputOpening::SetUpInputStream(AVFormatContext* input, int index,
                                     const std::string& fileName) {
  AVStream* stream = input->streams[index];
  TInputStreamState& state = FileStreams.Inputs[Files.InputFileCount][index];
  state.Decoder = NewDecoderContext(input, stream);
  AVCodecContext* decoder = state.Decoder.get();
  if (!decoder) return false;
  decoder->thread_count = Runtime.ThreadCount;
  const AVMediaType kind = stream->codecpar->codec_type;
  if (IsMediaKind(kind) && decoder->codec && decoder->codec->priv_class)
    ApplyPrivateOptions(decoder->priv_data, decoder->codec->priv_class,
                        Generic.DecoderPrivateOptions[kind].get(), InOut(state.DecoderOptions));
  switch (kind) {
    case AVMEDIA_TYPE_AUDIO:
      TakeAudioParameters(decoder);
      if (Audio.AudioDisable) stream->discard = AVDISCARD_ALL;
      return true;
    case AVMEDIA_TYPE_VIDEO:
      state.Orientation = StreamOrientation(stream);
      TakeVideoParameters(index, stream, decoder, fileName);
      state.RateEmulation = Input.RateEmulation;
      if (Video.VideoDisable)
        stream->discard = AVDISCARD_ALL;
      else if (Video.VideoDiscard != 0)
        stream->discard = static_cast<AVDiscard>(Video.VideoDiscard);
      return true;
    case AVMEDIA_TYPE_SUBTITLE:
      if (Subtitle.SubtitleDisable) stream->discard = AVDISCARD_ALL;
      return true;
    case AVMEDIA_TYPE_DATA:
    case AVMEDIA_TYPE_ATTACHMENT:
    case AVMEDIA_TYPE_UNKNOWN:
      return true;
    default:
      throw FFMpegException("invalid codec_type");
  }
}

void TInputOpening::TakeAudioParameters(AVCodecContext* decoder) {
  Job.ApplyGenericOptions(decoder, Generic.CodecOptionContexts[AVMEDIA_TYPE_AUDIO].get(),
                          AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_DECODING_PARAM);
  Audio.AudioChannels = decoder->ch_layout.nb_channels;
  Audio.AudioSampleRate = decoder->sample_rate;
  Audio.AudioSampleFmt = decoder->sample_fmt;
  Audio.AudioSampleFmtGiven = false;
}

void TInputOpening::TakeVideoParameters(int index, const AVStream* stream, AVCodecContext* decoder,
                                        const std::string& fileName) {
  Job.ApplyGenericOptions(decoder, Generic.CodecOptionContexts[AVMEDIA_TYPE_VIDEO].get(),
                          AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_DECODING_PARAM);
  // The picture as it is shown: a quarter turn trades width for height.
  const bool turned = StreamOrientation(stream).SwapsSides;
  Video.FrameHeight = turned ? decoder->width : decoder->height;
  Video.FrameWidth = turned ? decoder->height : decoder->width;
  TakeAspectRatio(stream, decoder);
  // RealMedia streams often state no pixel format before decoding.
  if (decoder->pix_fmt == AV_PIX_FMT_NONE &&
      StartsWith(LowerCase(std::filesystem::path(fileName).extension().string()), ".rmvb"))
    decoder->pix_fmt = AV_PIX_FMT_YUV420P;
  Video.FramePixFmt = decoder->pix_fmt;
  Video.FrameSizeGiven = Video.PixFmtGiven = Video.FrameRateGiven = false;
  // Reusing the input's motion vectors needs the decoder to export them.
  // (Edge emulation for low-resolution decoding is always on now.)
  if (Video.MeThreshold != 0) decoder->export_side_data |= AV_CODEC_EXPORT_DATA_MVS;
  const AVRational rate = stream->r_frame_rate;
  decoder->time_base = CodecTimeBase(stream);
  ReportFrameRateMismatch(index, decoder, rate);
  Video.VideoFrameRate = rate;
}

// The display aspect from the container's sample aspect, else the codec's,
// of the picture as it is shown.
void TInputOpening::TakeAspectRatio(const AVStream* stream, const AVCodecContext* decoder) {
  AVRational sample = stream->sample_aspect_ratio.num != 0 ? stream->sample_aspect_ratio
                                                           : decoder->sample_aspect_ratio;
  if (StreamOrientation(stream).SwapsSides && sample.num != 0) sample = {sample.den, sample.num};
  const double value = RatioValue(sample);
  const int width = Video.FrameWidth;
  const int height = Video.FrameHeight;
  if (width != 0 && height != 0)
    Video.FrameAspectRatio = static_cast<float>(value != 0 ? width * value / height
                                                           : static_cast<double>(width) / height);
  else
    Video.FrameAspectRatio = value != 0 ? static_cast<float>(value) : UnknownPictureAspect;
}

void TInputOpening::ReportFrameRateMismatch(int index, const AVCodecContext* decoder,
                                            AVRational rate) {
  const AVRational codecBase = decoder->time_base;
  if ((codecBase.num == rate.den && codecBase.den == rate.num) ||
      !VerbosityReaches(TEngineLogLevel::Info) || !Job.OnJobLog)
    return;
  Log(TEngineLogLevel::Info,
      Format("Seems stream %d codec frame rate differs from container frame rate: %2.2f "
             "(%d/%d) -> %2.2f (%d/%d)",
             {index, RatioValue(AVRational{codecBase.den, codecBase.num}), codecBase.den,
              codecBase.num, RatioValue(rate), rate.num, rate.den}));
}

// The expected output duration grows to the input's.
void TInputOpening::TakeDuration(const AVFormatContext* input) {
  if (input->duration == AV_NOPTS_VALUE) return;
  const int64_t milliseconds = std::min<int64_t>(input->duration / 1000, INT_MAX);
  if (Job.OutputDurationMs < milliseconds) Job.OutputDurationMs = static_cast<int>(milliseconds);
}

// The options that apply to one input only.
void TInputOpening::ConsumeInputOptions() {
  Formats.ForcedInputFormat = nullptr;
  Formats.ForcedOutputFormat = nullptr;
  Input.VideoChannel = 0;
  Input.RateEmulation = false;
  Video.VideoCodecName.reset();
  Audio.AudioCodecName.reset();
  Subtitle.SubtitleCodecName.reset();
}

// The decoders go before the input their streams belong to.
void TInputOpening::DiscardInput(int file, TInputFormatPtr& input) {
  ReleaseInputStreams(file);
  input.reset();
}

void TInputOpening::ReleaseInputStreams(int file) {
  FileStreams.Inputs[file].clear();
}

AVCodecContext* TCustomFFmpeg::InputDecoderContext(int file, int stream) const {
  if (file < 0 || file >= MaxFiles) return nullptr;
  const auto& streams = FileStreams.Inputs[file];
  return stream >= 0 && stream < static_cast<int>(streams.size()) ? streams[stream].Decoder.get()
                                                                  : nullptr;
}

bool TCustomFFmpeg::InputRateEmulation(int file, int stream) const {
  if (file < 0 || file >= MaxFiles) return false;
  const auto& streams = FileStreams.Inputs[file];
  return stream >= 0 && stream < static_cast<int>(streams.size()) && streams[stream].RateEmulation;
}

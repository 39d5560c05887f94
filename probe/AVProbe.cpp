/*
 * Describes a media input through the bound FFmpeg libraries. The probe either opens and owns an
 * input (Open) or describes one opened elsewhere (Attach). Open, Attach and Close each end by
 * recounting, which fills the public stream counts and first indexes, or sets them to -1 when
 * there is no input. The per-stream getters go through SelectStream, which turns a negative index
 * into the first stream of the kind and logs through av_log when there is none. Records are reset
 * to -1 and zero bytes first, so a failed lookup still leaves a defined record.
 */
#include "AVProbe.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/ColourTags.h"
#include "binding/MediaUrl.h"
#include "binding/OpenErrorText.h"
#include "binding/Orientation.h"
#include "binding/SwScaleHlpr.h"
#include "platform/Exception.h"
#include "platform/Format.h"

namespace {
// The target base for av_rescale_q: a start_time of 90000 in base 1/90000 becomes 1000000
// microseconds.
constexpr AVRational MicrosecondBase{1, 1000000};

// Unit reaches a library's binding, Register is passed on to BindLib, and NotLoaded is the text
// CheckLibraries raises.
struct TProbeLibrary {
  TLibBinding& (*Unit)();
  bool Register;
  const char* NotLoaded;
};

// The order matters: CheckLibraries names the first unbound library in this order, and
// LoadLibraries stops binding at the first failure.
const TProbeLibrary ProbeLibraries[] = {
    {AVCodecHlpr::Unit, true, "LibAVCodec not loaded."},
    {AVFormatHlpr::Unit, true, "LibAVFormat not loaded."},
    {AVUtilHlpr::Unit, false, "LibAVUtil not loaded."},
    {SwScaleHlpr::Unit, false, "LibSwScale not loaded."},
};

// Saturates rather than wraps: a bit_rate of 3000000000 becomes 2147483647.
int32_t ClampToInt32(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

template <typename TInfo>
void ResetInfo(TInfo& info) {
  // Zeroing the name fields matters because the copies below write at most size-1 bytes, and they
  // rely on the last byte staying zero as the terminator.
  std::memset(info.Language, 0, sizeof info.Language);
  std::memset(info.CodecName, 0, sizeof info.CodecName);
  info.StartTime = info.StartTimeUs = info.Duration = info.DurationUs = -1;
  info.BitRate = -1;
}

void CopyLanguage(const AVStream& stream, char (&language)[4]) {
  const AVDictionaryEntry* entry = AVUtilApi.av_dict_get(stream.metadata, "language", nullptr, 0);
  // At most three characters are copied, so "eng" fits and a longer value is cut to three bytes,
  // still terminated.
  if (entry && entry->value) std::strncpy(language, entry->value, sizeof language - 1);
}

void CopyCodecName(const AVStream& stream, char (&name)[32]) {
  const AVCodecDescriptor* descriptor =
      AVCodecApi.avcodec_descriptor_get(stream.codecpar->codec_id);
  if (descriptor && descriptor->name) std::strncpy(name, descriptor->name, sizeof name - 1);
}

// The parts every stream record shares: names, times and bit rate.
template <typename TInfo>
void FillCommon(const AVStream& stream, TInfo& info) {
  CopyLanguage(stream, info.Language);
  CopyCodecName(stream, info.CodecName);
  // The raw values pass through even as AV_NOPTS_VALUE; the microsecond fields are filled only
  // when known and otherwise keep -1 from the reset.
  info.StartTime = stream.start_time;
  info.Duration = stream.duration;
  if (stream.start_time != AV_NOPTS_VALUE)
    info.StartTimeUs = AVUtilApi.av_rescale_q(stream.start_time, stream.time_base, MicrosecondBase);
  if (stream.duration != AV_NOPTS_VALUE)
    info.DurationUs = AVUtilApi.av_rescale_q(stream.duration, stream.time_base, MicrosecondBase);
  info.BitRate = ClampToInt32(stream.codecpar->bit_rate);
}

float DisplayAspect(int width, int height, AVRational sampleAspect) {
  if (height == 0 || sampleAspect.den == 0) return 0.0f;
  const double sample = static_cast<double>(sampleAspect.num) / sampleAspect.den;
  // Example: 720x576 with sample aspect 16/15 gives 720*16/15/576 = 1.333. An unknown sample
  // aspect of 0/1 yields 0.
  return static_cast<float>(width * sample / height);
}
}  // namespace

TAVProbe::TAVProbe() {
  // With no input, Recount sets every count and first index to -1.
  Recount();
}

// The owned input is closed unless its library is gone already.
TAVProbe::~TAVProbe() = default;

bool TAVProbe::LoadLibraries(const std::string& folder, bool versioned) {
  // If all four are bound already, nothing is rebound.
  if (std::ranges::all_of(ProbeLibraries,
                          [](const TProbeLibrary& library) { return library.Unit().LibBound(); }))
    return true;
  // all_of stops at the first library that fails to bind, which has already written its reason to
  // LastError; the loop below then unloads all four, including those that did bind.
  const bool bound = std::ranges::all_of(ProbeLibraries, [&](const TProbeLibrary& library) {
    return library.Unit().BindLib(LastError, folder, versioned, library.Register);
  });
  if (!bound) UnloadLibraries();
  return bound;
}

void TAVProbe::UnloadLibraries() {
  for (const TProbeLibrary& library : ProbeLibraries) library.Unit().UnloadLib();
}

void TAVProbe::CheckLibraries() {
  for (const TProbeLibrary& library : ProbeLibraries)
    if (!library.Unit().LibBound()) throw Exception(library.NotLoaded);
}

bool TAVProbe::Open(const std::string& fileName, const std::string& formatName) {
  // Throws when a library is missing; a previous input is closed before anything else.
  CheckLibraries();
  Close();
  const AVInputFormat* format = nullptr;
  if (!formatName.empty()) {
    format = AVFormatApi.av_find_input_format(formatName.c_str());
    if (!format) {
      LastError = Format("Unknown input format: %s", {formatName});
      return false;
    }
  }
  OwnedContext.reset(AVFormatApi.avformat_alloc_context());
  if (!OwnedContext) {
    LastError = OpenErrorText(fileName, AVERROR(ENOMEM));
    return false;
  }
  // Set before the open so that the probe owns any context the open leaves behind.
  OwnsContext = true;
  // The open call frees the context itself when it fails.
  const int result = AVFormatApi.avformat_open_input(InOut(OwnedContext),
                                                     MediaUrl(fileName).c_str(), format, nullptr);
  // Taken before the result is checked, so the Close on failure clears both pointers together.
  FormatContext = OwnedContext.get();
  if (result < 0) {
    LastError = OpenErrorText(fileName, result);
    Close();
    return false;
  }
  if (AVFormatApi.avformat_find_stream_info(FormatContext, nullptr) < 0) {
    LastError = Format("%s: could not find codec parameters", {fileName});
    Close();
    return false;
  }
  Recount();
  // Recorded only on success; Close clears it again.
  InputFormat = formatName;
  return true;
}

void TAVProbe::Attach(AVFormatContext* context) {
  CheckLibraries();
  Close();
  // OwnedContext is empty after Close, so the attached context is never freed by the probe.
  OwnsContext = false;
  FormatContext = context;
  Recount();
}

void TAVProbe::Close() {
  InputFormat.clear();
  // Cleared before the owned context is freed, so FormatContext never points at a freed context.
  FormatContext = nullptr;
  OwnedContext.reset();
  Recount();
}

void TAVProbe::Recount() {
  StreamCount = ProgramCount = -1;
  AudioStreamCount = VideoStreamCount = SubtitleStreamCount = -1;
  FirstAudioStream = FirstVideoStream = FirstSubtitleStream = -1;
  // The per-kind counts are 0, not -1, once there is an input. Example: video, audio, audio gives
  // VideoStreamCount 1 with FirstVideoStream 0, AudioStreamCount 2 with FirstAudioStream 1, and
  // FirstSubtitleStream -1.
  if (!FormatContext) return;
  StreamCount = static_cast<int32_t>(FormatContext->nb_streams);
  ProgramCount = static_cast<int32_t>(FormatContext->nb_programs);
  AudioStreamCount = VideoStreamCount = SubtitleStreamCount = 0;
  for (int32_t i = 0; i < StreamCount; ++i) {
    auto count = [i](int32_t& counter, int32_t& first) {
      ++counter;
      if (first == -1) first = i;
    };
    switch (FormatContext->streams[i]->codecpar->codec_type) {
      case AVMEDIA_TYPE_VIDEO:
        count(VideoStreamCount, FirstVideoStream);
        break;
      case AVMEDIA_TYPE_AUDIO:
        count(AudioStreamCount, FirstAudioStream);
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        count(SubtitleStreamCount, FirstSubtitleStream);
        break;
      default:
        break;
    }
  }
}

const AVStream* TAVProbe::SelectStream(int streamIndex, int mediaType, const char* kindName) const {
  if (!FormatContext) {
    AVUtilApi.av_log(nullptr, AV_LOG_INFO, "file not loaded.\n");
    return nullptr;
  }
  if (streamIndex < 0) {
    // A negative index means the first stream of the kind; any kind other than audio falls to the
    // first video stream.
    streamIndex = mediaType == AVMEDIA_TYPE_AUDIO ? FirstAudioStream : FirstVideoStream;
    if (streamIndex == -1) {
      AVUtilApi.av_log(nullptr, AV_LOG_ERROR, "no %s stream.\n", kindName);
      return nullptr;
    }
  }
  // The only upper bound check; a negative index was replaced above.
  if (streamIndex >= StreamCount) {
    AVUtilApi.av_log(nullptr, AV_LOG_ERROR, "stream index #%d is invalid.\n", streamIndex);
    return nullptr;
  }
  const AVStream* stream = FormatContext->streams[streamIndex];
  if (stream->codecpar->codec_type != mediaType) {
    AVUtilApi.av_log(nullptr, AV_LOG_ERROR, "stream #%d is not %s stream.\n", streamIndex,
                     kindName);
    return nullptr;
  }
  return stream;
}

void TAVProbe::GetAudioInfo(int streamIndex, TAudioStreamInfo& info) const {
  ResetInfo(info);
  // Set before the lookup, so a missing stream leaves them -1.
  info.Channels = info.SampleRate = info.SampleFormat = -1;
  const AVStream* stream = SelectStream(streamIndex, AVMEDIA_TYPE_AUDIO, "audio");
  if (!stream) return;
  FillCommon(*stream, info);
  const AVCodecParameters& codec = *stream->codecpar;
  info.Channels = codec.ch_layout.nb_channels;
  info.SampleRate = codec.sample_rate;
  info.SampleFormat = codec.format;
}

void TAVProbe::GetVideoInfo(int streamIndex, TVideoStreamInfo& info) const {
  ResetInfo(info);
  info.Height = info.Width = -1;
  info.AspectRatio = -1.0f;
  info.PixelFormat = info.FrameRateNum = info.FrameRateDen = info.Rotation = -1;
  info.ColorPrimaries = info.ColorTransfer = info.ColorMatrix = info.ColorRange = -1;
  info.DynamicRange = -1;
  const AVStream* stream = SelectStream(streamIndex, AVMEDIA_TYPE_VIDEO, "video");
  if (!stream) return;
  FillCommon(*stream, info);
  const AVCodecParameters& codec = *stream->codecpar;
  info.Height = codec.height;
  info.Width = codec.width;
  // The container's sample aspect wins over the one the codec reports.
  const AVRational sampleAspect = AVFormatApi.av_guess_sample_aspect_ratio(
      FormatContext, const_cast<AVStream*>(stream), nullptr);
  info.AspectRatio = DisplayAspect(codec.width, codec.height, sampleAspect);
  info.PixelFormat = codec.format;
  info.FrameRateNum = stream->r_frame_rate.num;
  info.FrameRateDen = stream->r_frame_rate.den;
  info.Rotation = StreamOrientation(stream).Rotation;
  const TColourTags colours = ColourTagsOf(codec);
  info.ColorPrimaries = colours.Primaries;
  info.ColorTransfer = colours.Transfer;
  info.ColorMatrix = colours.Matrix;
  info.ColorRange = colours.Range;
  // Derived from the transfer, so it always agrees with ColorTransfer.
  info.DynamicRange = DynamicRangeOf(colours.Transfer);
}

TDynamicRange DynamicRangeOf(int transfer) {
  // PQ is reported as HDR10 and ARIB STD-B67 as HLG; every other transfer, including unspecified,
  // is standard.
  switch (transfer) {
    case AVCOL_TRC_SMPTE2084:
      return drHdr10;
    case AVCOL_TRC_ARIB_STD_B67:
      return drHlg;
    default:
      return drStandard;
  }
}

const char* DynamicRangeName(int dynamicRange) {
  switch (dynamicRange) {
    case drHdr10:
      return "HDR10";
    case drHlg:
      return "HLG";
    default:
      return "none";
  }
}

AVRational TAVProbe::AverageFrameRate() const {
  const AVStream* stream = SelectStream(-1, AVMEDIA_TYPE_VIDEO, "video");
  // A non-positive numerator or denominator is treated as unknown; with no video stream
  // SelectStream has already logged why.
  if (!stream || stream->avg_frame_rate.num <= 0 || stream->avg_frame_rate.den <= 0)
    return AVRational{0, 1};
  return stream->avg_frame_rate;
}

std::string TAVProbe::GetFileName() const {
  if (!FormatContext) {
    AVUtilApi.av_log(nullptr, AV_LOG_INFO, "file not loaded.\n");
    return "";
  }
  // A context without a url yields an empty name, the same as no input but without the log line.
  return FormatContext->url ? FormatContext->url : "";
}

int64_t TAVProbe::FileDurationUs() const {
  if (!FormatContext || FormatContext->duration == AV_NOPTS_VALUE) return -1;
  // The context's duration is in AV_TIME_BASE units, which are microseconds, so it is returned as
  // is.
  return FormatContext->duration;
}

const char* MediaKindName(AVMediaType kind) {
  switch (kind) {
    case AVMEDIA_TYPE_VIDEO:
      return "video";
    case AVMEDIA_TYPE_AUDIO:
      return "audio";
    case AVMEDIA_TYPE_SUBTITLE:
      return "subtitle";
    case AVMEDIA_TYPE_DATA:
      return "data";
    case AVMEDIA_TYPE_ATTACHMENT:
      return "attachment";
    default:
      return "unknown";
  }
}

namespace {
std::string MetadataText(const AVDictionary* metadata, const char* key) {
  const AVDictionaryEntry* entry = AVUtilApi.av_dict_get(metadata, key, nullptr, 0);
  // A missing key gives an empty string.
  return entry ? entry->value : "";
}
}  // namespace

std::vector<TStreamEntry> TAVProbe::Streams() const {
  std::vector<TStreamEntry> streams;
  if (!FormatContext) return streams;
  // Lists every stream in file order, of any kind, unlike the counts that cover only three kinds.
  for (unsigned i = 0; i < FormatContext->nb_streams; ++i) {
    const AVStream* stream = FormatContext->streams[i];
    TStreamEntry entry;
    entry.Kind = MediaKindName(stream->codecpar->codec_type);
    entry.Codec = AVCodecApi.avcodec_get_name(stream->codecpar->codec_id);
    entry.Language = MetadataText(stream->metadata, "language");
    entry.Title = MetadataText(stream->metadata, "title");
    // Each disposition bit becomes its own flag; the bits are independent, so a stream can be both
    // default and forced.
    entry.Default = stream->disposition & AV_DISPOSITION_DEFAULT;
    entry.Forced = stream->disposition & AV_DISPOSITION_FORCED;
    entry.AttachedPicture = stream->disposition & AV_DISPOSITION_ATTACHED_PIC;
    streams.push_back(std::move(entry));
  }
  return streams;
}

int TAVProbe::ChapterCount() const {
  // With no input this gives 0, whereas the stream counts give -1.
  return FormatContext ? static_cast<int>(FormatContext->nb_chapters) : 0;
}

std::string TAVProbe::OpenErrorText(const std::string& fileName, int code) {
  return FormatOpenError(fileName, code);
}

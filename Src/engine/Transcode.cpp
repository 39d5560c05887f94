#include "Transcode.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>

#include "AudioEncoderFit.h"
#include "FFMpegException.h"
#include "StageClock.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LibraryErrors.h"
#include "platform/Exception.h"
#include "platform/Format.h"
#include "platform/ScopeExit.h"
#include "platform/Thread.h"
#include "probe/AVProbe.h"

namespace {
// The encoder output buffer takes this many bytes for each pixel of the
// largest video output.
constexpr int BitBufferBytesPerPixel = 4;

const char* DictionaryText(AVDictionary* dictionary, const char* key) {
  const AVDictionaryEntry* entry = AVUtilApi.av_dict_get(dictionary, key, nullptr, 0);
  return entry ? entry->value : nullptr;
}
}  // namespace

TTranscode::TTranscode(TCustomFFmpeg& job)
    : TStage(job, *this),
      Inputs(job, *this),
      Decode(job, *this),
      Pictures(job, *this),
      Sound(job, *this),
      Encode(job, *this),
      Mux(job, *this),
      Measures(job, *this),
      Threads(ShareThreads(UsableCores(), job.Runtime.ConversionsAtOnce)) {}

TTranscode::~TTranscode() {
  videoEncoder_.reset();
  Job.StageThreadId = 0;
}

void TTranscode::Run() {
  try {
    SetUp();
    Measures.PlanLoudness();
    StartEncoderThread();
    MainLoop();
  } catch (const std::bad_alloc&) {
    // Out of memory anywhere in the transcode ends it with the engine's text.
    throw FFMpegException("av_malloc fail");
  }
}

// The source of every output stream, its parameters, the codecs opened,
// metadata and headers written.
void TTranscode::SetUp() {
  Inputs.Open();
  BuildOutputTable();
  LogLeftOutTracks();
  TTranscodeTables& tables = Tables;
  for (size_t index = 0; index < tables.OutputStreamTable.size(); ++index)
    SetStreamParameters(*tables.OutputStreamTable[index], static_cast<int>(index));
  for (int file = 0; file < Files.OutputFileCount; ++file) Mux.DumpOutput(file);
  ReportStreamMapping();
  for (auto& output : tables.OutputStreamTable) {
    if (!output->EncodingNeeded) continue;
    if (output->Encoder->codec_type == AVMEDIA_TYPE_SUBTITLE)
      Encode.TakeSubtitleHeader(*output, *tables.InputStreamTable[output->SourceIndex]);
    Encode.Open(*output);
  }
  for (auto& input : tables.InputStreamTable)
    if (input->DecodingNeeded) Decode.Open(*input);
  for (auto& input : tables.InputStreamTable) {
    input->Pts = 0;
    input->NextPts = AV_NOPTS_VALUE;
  }
  Mux.CopyMetaData();
  for (auto& output : tables.OutputStreamTable) Mux.CreateBitstreamFilters(*output);
  Mux.AddCovers();
  Mux.AddAttachments();
  Mux.CopyChapters();
  Mux.WriteHeaders();
  Mux.WriteCovers();
  Job.TimerStart = AVUtilApi.av_gettime();
}

// What the output creation left out is told when the job runs, so the
// lines belong to the task.
void TTranscode::LogLeftOutTracks() {
  for (int file = 0; file < Files.OutputFileCount; ++file)
    for (const std::string& note : FileStreams.Outputs[file].LeftOut)
      Log(TEngineLogLevel::Info, note);
}

// An output stream copied or encoded from its source, with what each needs.
void TTranscode::SetStreamParameters(OutputStream& output, int index) {
  InputStream& source = *Tables.InputStreamTable[output.SourceIndex];
  CarryTrackDescription(output, source);
  const bool copyAsked = Job.OutputIsStreamCopy(output.FileIndex, output.StreamIndex);
  if (copyAsked || PassesThrough(output, source)) {
    if (!copyAsked)
      Log(TEngineLogLevel::Info,
          Format("Stream #%d.%d is copied: the source's %s track is what the output takes",
                 {output.FileIndex, output.StreamIndex,
                  AVCodecApi.avcodec_get_name(source.Stream->codecpar->codec_id)}));
    SetStreamCopyParameters(output, source);
    NoteCopiedTrack(output, source);
  } else {
    SetEncodingParameters(output, source);
  }
  if (output.EncodingNeeded) Encode.OpenPassLogFile(output, index);
  if (output.Encoder->codec_type == AVMEDIA_TYPE_VIDEO)
    Job.Runtime.BitBufferSize =
        std::max(Job.Runtime.BitBufferSize,
                 BitBufferBytesPerPixel * output.Encoder->width * output.Encoder->height);
}

// The track's language (unless the options gave one), title and flags; the
// creation may have made it the default track or no longer so.
void TTranscode::CarryTrackDescription(OutputStream& output, const InputStream& source) {
  AVDictionary*& metadata = output.Stream->metadata;
  if (!DictionaryText(metadata, "language"))
    if (const char* language = DictionaryText(source.Stream->metadata, "language"))
      AVUtilApi.av_dict_set(&metadata, "language", std::string(language).substr(0, 3).c_str(), 0);
  if (!DictionaryText(metadata, "title"))
    if (const char* title = DictionaryText(source.Stream->metadata, "title"))
      AVUtilApi.av_dict_set(&metadata, "title", title, 0);
  output.Stream->disposition = source.Stream->disposition;
  const std::optional<bool> defaultTrack =
      FileStreams.Outputs[output.FileIndex].Streams[output.StreamIndex].DefaultTrack;
  if (defaultTrack)
    output.Stream->disposition = *defaultTrack
                                     ? output.Stream->disposition | AV_DISPOSITION_DEFAULT
                                     : output.Stream->disposition & ~AV_DISPOSITION_DEFAULT;
}

void TTranscode::NoteCopiedTrack(const OutputStream& output, const InputStream& source) {
  Job.Outcome.CopiedTracks.push_back(
      {MediaKindName(source.Stream->codecpar->codec_type),
       AVCodecApi.avcodec_get_name(source.Stream->codecpar->codec_id), source.FileIndex,
       source.StreamIndex, output.FileIndex, output.StreamIndex});
}

void TTranscode::BuildOutputTable() {
  TTranscodeTables& tables = Tables;
  int outputCount = 0;
  for (int file = 0; file < Files.OutputFileCount; ++file) {
    if (Files.OutputFiles[file]->nb_streams == 0)
      FailTranscode("Output file does not contain any stream");
    outputCount += static_cast<int>(Files.OutputFiles[file]->nb_streams);
  }
  if (Job.Maps.StreamMapCount > 0 && Job.Maps.StreamMapCount != outputCount)
    FailTranscode("Number of stream maps must match number of output streams");
  for (int map = 0; map < Job.Maps.StreamMapCount; ++map) {
    const TStreamMap& entry = Job.Maps.StreamMaps[map];
    if (!Inputs.ValidStream(entry.FileIndex, entry.StreamIndex))
      FailTranscode(
          Format("Could not find input stream #%d.%d", {entry.FileIndex, entry.StreamIndex}));
    if (!Inputs.ValidStream(entry.SyncFileIndex, entry.SyncStreamIndex))
      FailTranscode(Format("Could not find sync stream #%d.%d",
                           {entry.SyncFileIndex, entry.SyncStreamIndex}));
  }
  for (int file = 0; file < Files.OutputFileCount; ++file) {
    for (int stream = 0; stream < static_cast<int>(Files.OutputFiles[file]->nb_streams); ++stream) {
      auto output = std::make_unique<OutputStream>();
      output->FileIndex = file;
      output->StreamIndex = stream;
      output->Stream = Files.OutputFiles[file]->streams[stream];
      output->Encoder = Job.OutputEncoderContext(file, stream);
      output->Index = static_cast<int>(tables.OutputStreamTable.size());
      if (!output->Encoder) FailTranscode("av_mallocz fail");
      OutputStream& created = *output;
      tables.OutputStreamTable.push_back(std::move(output));
      ChooseSource(created, static_cast<int>(tables.OutputStreamTable.size()) - 1);
    }
  }
}

int TTranscode::FindProgramStream(AVMediaType kind) const {
  const TTranscodeTables& tables = Tables;
  for (int file = 0; file < Files.InputFileCount; ++file) {
    const AVFormatContext* input = Files.InputFiles[file].get();
    for (unsigned p = 0; p < input->nb_programs; ++p) {
      const AVProgram* program = input->programs[p];
      if (program->id != Job.Input.ProgramId) continue;
      for (unsigned s = 0; s < program->nb_stream_indexes; ++s) {
        const int index = Inputs.StreamIndexOf(file, static_cast<int>(program->stream_index[s]));
        if (index >= static_cast<int>(tables.InputStreamTable.size())) continue;
        const InputStream& candidate = *tables.InputStreamTable[index];
        if (candidate.Discard && candidate.Decoder->codec_type == kind) return index;
      }
    }
  }
  return -1;
}

void TTranscode::ChooseSource(OutputStream& output, int outputIndex) {
  TTranscodeTables& tables = Tables;
  const AVMediaType kind = output.Encoder->codec_type;
  int source = -1;
  if (Job.Maps.StreamMapCount > 0) {
    const TStreamMap& map = Job.Maps.StreamMaps[outputIndex];
    source = Inputs.StreamIndexOf(map.FileIndex, map.StreamIndex);
    if (tables.InputStreamTable[source]->Decoder->codec_type != kind) {
      Mux.DumpOutput(output.FileIndex);
      FailTranscode(Format("Codec type mismatch for mapping #%d.%d -> #%d.%d",
                           {map.FileIndex, map.StreamIndex, output.FileIndex, output.StreamIndex}));
    }
  } else if (const TOutputStreamState& state =
                 FileStreams.Outputs[output.FileIndex].Streams[output.StreamIndex];
             state.SourceStream >= 0) {
    // The creation made the stream for this track.
    source = Inputs.StreamIndexOf(state.SourceFile, state.SourceStream);
  } else if (Job.Input.ProgramId != 0) {
    source = FindProgramStream(kind);
  } else {
    // A cover (an attached picture) is never taken for the source's video.
    const auto fits = [&](const InputStream& candidate) {
      return candidate.Decoder->codec_type == kind &&
             !(candidate.Stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
    };
    const int count = static_cast<int>(tables.InputStreamTable.size());
    for (int index = 0; index < count && source < 0; ++index) {
      const InputStream& candidate = *tables.InputStreamTable[index];
      if (candidate.Discard && fits(candidate)) source = index;
    }
    if (source < 0)
      for (int index = count - 1; index >= 0 && source < 0; --index)
        if (fits(*tables.InputStreamTable[index])) source = index;
  }
  if (source < 0) {
    Mux.DumpOutput(output.FileIndex);
    FailTranscode(Format("Could not find input stream matching output stream #%d.%d",
                         {output.FileIndex, output.StreamIndex}));
  }
  output.SourceIndex = source;
  tables.InputStreamTable[source]->Discard = false;
  if (Job.Maps.StreamMapCount > 0) {
    const TStreamMap& map = Job.Maps.StreamMaps[outputIndex];
    output.SyncInput =
        tables.InputStreamTable[Inputs.StreamIndexOf(map.SyncFileIndex, map.SyncStreamIndex)].get();
  } else {
    output.SyncInput = tables.InputStreamTable[source].get();
  }
}

void TTranscode::SetStreamCopyParameters(OutputStream& output, InputStream& source) {
  AVCodecParameters* target = output.Stream->codecpar;
  const AVCodecParameters* from = source.Stream->codecpar;
  const uint32_t ownTag = output.Encoder->codec_tag;
  AVCodecApi.avcodec_parameters_copy(target, from);
  target->codec_tag = ownTag;
  if (!ownTag) {
    const AVOutputFormat* format = Files.OutputFiles[output.FileIndex]->oformat;
    const AVCodecTag* const* tags = format->codec_tag;
    if (!tags || AVFormatApi.av_codec_get_id(tags, from->codec_tag) > 0 ||
        AVFormatApi.av_codec_get_tag(tags, from->codec_id) <= 0)
      target->codec_tag = from->codec_tag;
  }
  // The decoder's time base when the stream's is a fine container clock.
  const AVRational decoderBase = source.Decoder->time_base;
  const AVRational streamBase = source.Stream->time_base;
  const bool decoderBaseUsable = decoderBase.num > 0 && decoderBase.den > 0;
  if (decoderBaseUsable && av_q2d(decoderBase) > av_q2d(streamBase) && av_q2d(streamBase) < 0.001)
    output.Stream->time_base = decoderBase;
  else
    output.Stream->time_base = streamBase;
  output.Encoder->time_base = output.Stream->time_base;
  switch (from->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      if (Audio.AudioVolume != AudioVolumeUnity)
        FailTranscode("-acodec copy and -vol are incompatible (frames are not decoded)");
      if ((target->block_align == 1 && target->codec_id == AV_CODEC_ID_MP3) ||
          target->codec_id == AV_CODEC_ID_AC3)
        target->block_align = 0;
      break;
    case AVMEDIA_TYPE_VIDEO:
      if (Job.OnJobCustomHook)
        FailTranscode("-vcodec copy and CustomHook are incompatible (frames are not decoded)");
      if (Job.Hooks.VideoHookUsed)
        FailTranscode("-vcodec copy and -vhook are incompatible (frames are not decoded)");
      KeepDisplayMatrix(output, source);
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      break;
    default:
      FailTranscode("invalid codec_type of output stream");
  }
}

// Copied pictures are not turned upright: the copy keeps the turn the
// player is to apply.
void TTranscode::KeepDisplayMatrix(const OutputStream& output, const InputStream& source) {
  size_t size = 0;
  const uint8_t* matrix =
      AVFormatApi.av_stream_get_side_data(source.Stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!matrix) return;
  uint8_t* copy =
      AVFormatApi.av_stream_new_side_data(output.Stream, AV_PKT_DATA_DISPLAYMATRIX, size);
  if (!copy) FailTranscode("av_malloc fail");
  std::memcpy(copy, matrix, size);
}

// A sound track the encoder would only make again is copied as it is
// ("passthrough"): the encoder's codec, channels and rate, a bit rate not
// above the encoder's (any for a lossless codec), no change of volume or
// timing asked for.
bool TTranscode::PassesThrough(const OutputStream& output, const InputStream& source) const {
  const AVCodecContext* enc = output.Encoder;
  const AVCodecParameters* from = source.Stream->codecpar;
  if (!Audio.AudioPassThrough || enc->codec_type != AVMEDIA_TYPE_AUDIO || !enc->codec ||
      enc->codec->id != from->codec_id || Audio.AudioVolume != AudioVolumeUnity ||
      Audio.LoudnessTarget || Audio.AudioSyncMethod != 0 || Audio.AudioSampleFmtGiven)
    return false;
  if (from->ch_layout.nb_channels != enc->ch_layout.nb_channels ||
      from->sample_rate != enc->sample_rate)
    return false;
  const AVCodecDescriptor* codec = AVCodecApi.avcodec_descriptor_get(from->codec_id);
  const bool lossless = codec && (codec->props & AV_CODEC_PROP_LOSSLESS);
  // Ogg and Matroska keep no bit rate of a stream; a file of sound alone has
  // the file's.
  const AVFormatContext* file = Files.InputFiles[source.FileIndex].get();
  const int64_t bitRate = from->bit_rate > 0      ? from->bit_rate
                          : file->nb_streams == 1 ? file->bit_rate
                                                  : 0;
  return lossless || enc->bit_rate <= 0 || (bitRate > 0 && bitRate <= enc->bit_rate);
}

void TTranscode::SetEncodingParameters(OutputStream& output, InputStream& source) {
  switch (output.Encoder->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      CheckAudioEncoderTakes(output);
      break;
    case AVMEDIA_TYPE_VIDEO:
      SetVideoEncodingParameters(output, source);
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      // Subtitle encoders refuse to open without a clock; the source's
      // keeps the timestamps in the units they arrive in.
      if (output.Encoder->time_base.num <= 0 || output.Encoder->time_base.den <= 0)
        output.Encoder->time_base = source.Stream->time_base;
      break;
    default:
      FailTranscode("invalid codec_type of output stream");
  }
  source.DecodingNeeded = true;
  output.EncodingNeeded = true;
}

// Every audio value against what the encoder takes, before it opens: a
// refused value is named, where the encoder would only fail to open.
void TTranscode::CheckAudioEncoderTakes(const OutputStream& output) {
  const AVCodecContext* enc = output.Encoder;
  const AVCodec* codec = enc->codec ? enc->codec : AVCodecApi.avcodec_find_encoder(enc->codec_id);
  if (!codec) return;  // the encoder's opening reports it
  const int channels = enc->ch_layout.nb_channels;
  // A fixed quality sets the size; the bit rate is not used then.
  const int64_t bitRate = (enc->flags & AV_CODEC_FLAG_QSCALE) ? 0 : enc->bit_rate;
  const AVSampleFormat refusedFormat =
      FileStreams.Outputs[output.FileIndex].Streams[output.StreamIndex].RefusedSampleFormat;
  for (const std::string& refusal :
       {ChannelRefusal(codec, channels), SampleRateRefusal(codec, enc->sample_rate),
        SampleFormatRefusal(codec,
                            refusedFormat != AV_SAMPLE_FMT_NONE ? refusedFormat : enc->sample_fmt),
        BitRateRefusal(codec, channels, enc->sample_rate, bitRate)})
    if (!refusal.empty()) FailTranscode(refusal);
}

void TTranscode::SetVideoEncodingParameters(OutputStream& output, InputStream& source) {
  // A damaged source can leave the picture format unknown, which no
  // conversion takes.
  if (!AVUtilApi.av_pix_fmt_desc_get(source.Decoder->pix_fmt))
    FailTranscode("Cannot get resampling context");
  int64_t flags = Job.Runtime.ScalerFlags;
  if (Job.Generic.ScalerOptionContext)
    AVUtilApi.av_opt_get_int(Job.Generic.ScalerOptionContext.get(), "sws_flags", 0, &flags);
  Job.Runtime.ScalerFlags = static_cast<int>(flags);
  Pictures.Configure(source, output);
  Encode.QuietenX265(output);
  if (Pictures.KeepsHdr(output)) CarryHdrMetadata(output, source);
}

// An HDR10 output gets its source's mastering display and light levels:
// the container from the stream's side data, libx265 and SVT-AV1 as their
// parameters (libvpx and libaom leave them to the container). HLG needs none.
void TTranscode::CarryHdrMetadata(OutputStream& output, const InputStream& source) {
  if (output.Encoder->color_trc != AVCOL_TRC_SMPTE2084) return;
  const std::string stream = Format("#%d.%d", {output.FileIndex, output.StreamIndex});
  std::string refused;
  const THdrMetadata metadata = UsableHdrMetadata(Inputs.HdrMetadata(source), refused);
  if (!refused.empty())
    Log(TEngineLogLevel::Error,
        "HDR10 metadata left out of output stream " + stream + ": " + refused);
  if (metadata.Empty()) {
    Log(TEngineLogLevel::Info, "Output stream " + stream +
                                   " is HDR10 without a mastering display or light levels: the "
                                   "source gives none");
    return;
  }
  if (AttachHdrMetadata(output.Stream, metadata) < 0) FailTranscode("av_malloc fail");
  const std::string encoder = output.Encoder->codec ? output.Encoder->codec->name : "";
  if (encoder == "libx265") Encode.AddHdrParams(output, "x265-params", X265HdrParams(metadata));
  if (encoder == "libsvtav1")
    Encode.AddHdrParams(output, "svtav1-params", SvtAv1HdrParams(metadata));
}

void TTranscode::ReportStreamMapping() {
  if (!VerbosityReaches(TEngineLogLevel::Error) || !Job.OnJobLog) return;
  Log(TEngineLogLevel::Info, "Stream mapping:");
  for (const auto& output : Tables.OutputStreamTable) {
    const InputStream& source = *Tables.InputStreamTable[output->SourceIndex];
    Log(TEngineLogLevel::Info,
        Format("  Stream #%d.%d -> #%d.%d",
               {source.FileIndex, source.StreamIndex, output->FileIndex, output->StreamIndex}));
    if (output->SyncInput != &source)
      Log(TEngineLogLevel::Info,
          Format(" [sync #%d.%d]", {output->SyncInput->FileIndex, output->SyncInput->StreamIndex}));
  }
}

// On a job's worker thread the video encoders get a thread of their own:
// while they work on one picture, the next is read, decoded and shaped.
// Inline (the caller's thread) the stages run in turn; so they do with
// video statistics, which want each picture's size as it is encoded, and
// when the system gives no thread.
void TTranscode::StartEncoderThread() {
  constexpr size_t QueuedPictures = 4;
  const bool video = std::any_of(
      Tables.OutputStreamTable.begin(), Tables.OutputStreamTable.end(), [](const auto& output) {
        return output->EncodingNeeded && output->Encoder->codec_type == AVMEDIA_TYPE_VIDEO;
      });
  if (!video || Stats.VstatsFileName || !TPauseGate::OfCurrentThread().Held()) return;
  try {
    videoEncoder_ = std::make_unique<TStageThread>(
        [this](const OutputStream& output, AVFrame* picture) { SendPicture(output, picture); },
        QueuedPictures);
    Job.StageThreadId = videoEncoder_->ThreadId();
  } catch (const Exception& refused) {
    Log(TEngineLogLevel::Debug, std::string("Encoding video in turn: ") + refused.what());
  }
}

int TTranscode::EncodePicture(const OutputStream& output, AVFrame* picture) {
  if (videoEncoder_) {
    if (picture)
      videoEncoder_->HandOver(output, picture);
    else
      videoEncoder_->HandOverEnd(output);
    return 0;
  }
  return SendPicture(output, picture);
}

int TTranscode::SendPicture(const OutputStream& output, AVFrame* picture) {
  const int result = Encode.Send(output, picture, &Stats.VideoSize);
  ThrowOnLibraryError(result, "Video encoding failed");
  return result;
}

// Reads the input the outputs need next until every input has ended, an
// output has all it may take, or the job is stopped; then drains the
// decoders, graphs and encoders and ends the files (unless the stop
// abandoned them).
void TTranscode::MainLoop() {
  TTranscodeBuffers& buffers = Tables.Buffers;
  buffers.ReadPacket.reset(AVCodecApi.av_packet_alloc());
  buffers.OutPacket.reset(AVCodecApi.av_packet_alloc());
  if (!buffers.ReadPacket || !buffers.OutPacket) FailTranscode("av_mallocz fail");
  AVPacket* packet = buffers.ReadPacket.get();
  int64_t lastReport = Job.TimerStart;
  while (!Job.StopFlag) {
    TThread::PausePoint();
    if (Job.StopFlag) break;
    // A failure of the encoders' thread ends the job now, not at the next
    // picture it would be handed.
    if (videoEncoder_) videoEncoder_->RaiseFailure();
    double smallestOutputTime = 0;
    const int file = Inputs.ChooseInputFile(smallestOutputTime);
    if (file < 0 || static_cast<double>(Timing.RecordingTimeUs) / 1e6 <= smallestOutputTime ||
        OverFileSizeLimit())
      break;
    if (!Inputs.Read(file, packet)) {
      if (Timing.Shortest) break;
      continue;
    }
    DecodePacket(file, packet);
    AVCodecApi.av_packet_unref(packet);
    if (const int64_t now = AVUtilApi.av_gettime(); now - lastReport > Job.ReportInterval) {
      lastReport = now;
      PrintReport(false);
    }
  }
  if (Job.StopFlag && Job.OutputsAbandoned) {
    EndAbandoned();
    return;
  }
  DrainDecoders();
  if (videoEncoder_) {
    videoEncoder_->Finish();
    videoEncoder_.reset();
  }
  TThread::PausePoint();
  Mux.WriteTrailers();
  PrintReport(true);
  Encode.Close();
  Decode.Close();
  if (!Job.StopFlag) {
    Mux.RefuseEmptyOutputs();
    NoteShortSource();
    NoteOutputFacts();
    Measures.MeasureOutputs();
  }
  Job.Finished = !Job.StopFlag;
}

// The owner throws the outputs away: what the codecs still hold is not
// worth waiting for, and the files are left as they stand.
void TTranscode::EndAbandoned() {
  Log(TEngineLogLevel::Info, "Stopped: the outputs are left unfinished");
  videoEncoder_.reset();
  Encode.Close();
  Decode.Close();
  Job.Finished = false;
}

void TTranscode::NoteOutputFacts() {
  TOutputFacts facts;
  facts.SizeBytes = std::max<int64_t>(OutputFileSize(), 0);
  facts.DurationMs = std::llround(Tables.ReportedOutputTime * 1000);
  const auto kbps = [&facts](int64_t bytes) {
    return facts.DurationMs > 0
               ? static_cast<int>(std::llround(static_cast<double>(bytes) * 8 /
                                               static_cast<double>(facts.DurationMs)))
               : 0;
  };
  facts.VideoKbps = kbps(Stats.VideoSize);
  facts.AudioKbps = kbps(Stats.AudioSize);
  Job.Outcome.Facts = facts;
}

bool TTranscode::OverFileSizeLimit() {
  AVIOContext* first = Files.OutputFiles[0]->pb;
  if (Timing.FileSizeLimit == 0 || !first) return false;
  std::lock_guard lock(OutputLock);
  return AVFormatApi.avio_seek(first, 0, SEEK_CUR) > Timing.FileSizeLimit;
}

// A packet of a stream some output uses, retimed and decoded; a refused one
// is reported and the job goes on.
void TTranscode::DecodePacket(int file, AVPacket* packet) {
  const int index = Inputs.StreamOf(file, packet);
  if (index < 0) return;
  InputStream& input = *Tables.InputStreamTable[index];
  if (input.Discard) return;
  Inputs.Retime(input, packet);
  if (Decode.Decode(input, index, packet) < 0) Decode.ReportFailure(input);
}

void TTranscode::DrainDecoders() {
  for (size_t index = 0; index < Tables.InputStreamTable.size(); ++index) {
    InputStream& input = *Tables.InputStreamTable[index];
    TThread::PausePoint();
    if (input.DecodingNeeded && Decode.Decode(input, static_cast<int>(index), nullptr) < 0)
      Decode.ReportFailure(input);
  }
}

// One decoded block (or, for stream copy, one packet) of an input stream,
// handed to every output stream it feeds.
// With only, the picture that output's filter chain gave; without, the
// outputs that have no chain of their own.
// Long on purpose: the copy, audio and video branches stay side by side.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
void TTranscode::FeedOutputs(InputStream& input, int inputIndex, const AVPacket* packet,
                             int dataSize, AVFrame* frame, AVSubtitle* subtitle,
                             OutputStream* only) {
  const AVMediaType kind = input.Decoder->codec_type;
  if (input.RateEmulation) Inputs.EmulateRate(input);
  if (Timing.SeekTimeUs != 0 && Timing.SeekTimeUs > input.Pts) return;
  if (input.DecodingNeeded && !WithinRecordingTime(input, kind, dataSize)) return;
  // Decoded sound is counted in samples; the rest of a cut frame stays out.
  if (input.DecodingNeeded && kind == AVMEDIA_TYPE_AUDIO && frame) frame->nb_samples = dataSize;
  for (auto& entry : Tables.OutputStreamTable) {
    OutputStream& output = *entry;
    if (output.SourceIndex != inputIndex) continue;
    if (only ? &output != only : Pictures.HasGraph(output)) continue;
    if (!output.EncodingNeeded) {
      // A decoded stream hands its packets to copied outputs before decoding.
      if (packet && !input.DecodingNeeded) Mux.CopyPacket(output, input, packet, dataSize);
      continue;
    }
    switch (output.Encoder->codec_type) {
      case AVMEDIA_TYPE_AUDIO:
        if (frame) Sound.Write(output, input, frame);
        break;
      case AVMEDIA_TYPE_VIDEO:
        if (frame) {
          int frameSize = 0;
          Pictures.Write(output, frame, frameSize);
          if (Stats.VstatsFileName && frameSize > 0) DoVideoStats(output, frameSize);
        }
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        if (subtitle)
          Encode.EncodeSubtitle(output, input, *subtitle, packet ? packet->pts : AV_NOPTS_VALUE);
        break;
      default:
        throw FFMpegException("invalid codec_type");
    }
  }
}

// Decoders hand out what they held back after the main loop has reached
// the recording time: nothing of it lies beyond that time in the output.
// Decoded sound that reaches over it keeps only its samples before it
// (dataSize counts samples then).
bool TTranscode::WithinRecordingTime(const InputStream& input, AVMediaType kind,
                                     int& dataSize) const {
  if (Timing.RecordingTimeUs == INT64_MAX) return true;
  const int64_t left = Timing.RecordingTimeUs - (input.Pts - Timing.SeekTimeUs);
  if (left <= 0) return false;
  const int rate = Decode.SoundRate(input);
  if (kind != AVMEDIA_TYPE_AUDIO || rate <= 0) return true;
  const int64_t samples = AVUtilApi.av_rescale_q(left, Microseconds, AVRational{1, rate});
  if (samples < dataSize) dataSize = static_cast<int>(samples);
  return dataSize > 0;
}

void TTranscode::CopyToOutputs(InputStream& input, int inputIndex, const AVPacket* packet) {
  if (Timing.SeekTimeUs != 0 && Timing.SeekTimeUs > input.Pts) return;
  for (auto& output : Tables.OutputStreamTable)
    if (output->SourceIndex == inputIndex && !output->EncodingNeeded)
      Mux.CopyPacket(*output, input, packet, packet->size);
}

void TTranscode::DrainEncoders(int inputIndex) {
  for (auto& entry : Tables.OutputStreamTable) {
    OutputStream& output = *entry;
    if (output.SourceIndex != inputIndex || !output.EncodingNeeded) continue;
    if (output.Encoder->codec_type == AVMEDIA_TYPE_AUDIO) Sound.Drain(output);
    if (output.Encoder->codec_type == AVMEDIA_TYPE_VIDEO) Pictures.Drain(output);
  }
}

// A source that ends well before the length its header declares (a cut-off
// download, a damaged file) still gives an output, but its user is told.
// Limits of the user's own (a start, a length, frame counts, a size, the
// shortest stream) end a job early on purpose.
void TTranscode::NoteShortSource() {
  constexpr int64_t ToleranceUs = 1000000;
  const bool limited = Timing.RecordingTimeUs != INT64_MAX || Timing.SeekTimeUs != 0 ||
                       Timing.FileSizeLimit != 0 || Timing.Shortest ||
                       std::any_of(Timing.MaxFrames.begin(), Timing.MaxFrames.end(),
                                   [](int frames) { return frames != INT_MAX; });
  if (limited || Files.InputFileCount != 1) return;
  const int64_t declaredUs = Files.InputFiles[0]->duration;
  if (declaredUs <= 0 || declaredUs == AV_NOPTS_VALUE) return;
  int64_t reachedUs = 0;
  for (const auto& input : Tables.InputStreamTable)
    if (!input->Discard)
      reachedUs = std::max({reachedUs, input->Pts, Present(input->NextPts) ? input->NextPts : 0});
  if (declaredUs - reachedUs <= ToleranceUs) return;
  Job.CompletionWarning = Format(
      "The source ends after %f s of the %f s it declares; it may be "
      "damaged or cut short",
      {static_cast<double>(reachedUs) / 1e6, static_cast<double>(declaredUs) / 1e6});
  Log(TEngineLogLevel::Error, Job.CompletionWarning);
}

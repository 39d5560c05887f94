// The set-up of a transcode: tables, the source of every output stream,
// stream-copy and encoder parameters, two-pass log files, codecs opened,
// metadata, headers and the mapping report.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "AudioEncoderFit.h"
#include "DecodeOrderStamps.h"
#include "FFMpegException.h"
#include "FFmpeg.h"
#include "FFmpegFiles.h"
#include "LibraryLock.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LibraryErrors.h"
#include "binding/MyUtilHlpr.h"
#include "binding/SwScaleHlpr.h"
#include "platform/Format.h"
#include "platform/ScopeExit.h"

namespace {
// Pass log file names are cut to this many characters in OpenPassLogFile.
constexpr size_t MaxLogFileNameLength = 1023;
// Size of the buffer that av_sdp_create writes the session description into.
constexpr int SdpBufferSize = 2048;
// The encoder output buffer takes this many bytes for each pixel of the
// largest video output.
constexpr int BitBufferBytesPerPixel = 4;
// The private option of encoders that keep their own two-pass statistics.
constexpr const char* StatisticsFileOption = "stats";

// True when file lies outside the file table or stream lies outside that file's stream count; a
// file with zero streams rejects every stream index.
bool InvalidStreamReference(const std::vector<InputFile>& files, int file, int stream) {
  return file < 0 || file >= static_cast<int>(files.size()) || stream < 0 ||
         stream > files[file].StreamCount - 1;
}

// Exact key lookup that returns null when the key is absent, so callers can test whether the key
// is present.
const char* DictionaryText(AVDictionary* dictionary, const char* key) {
  const AVDictionaryEntry* entry = AVUtilApi.av_dict_get(dictionary, key, nullptr, 0);
  return entry ? entry->value : nullptr;
}

// Every byte up to and including space counts as blank, so tabs, newlines and other control bytes
// are stripped from both ends.
std::string TrimBlanksAndControls(const char* text) {
  std::string result(text);
  const auto blank = [](unsigned char c) { return c <= ' '; };
  while (!result.empty() && blank(result.back())) result.pop_back();
  size_t start = 0;
  while (start < result.size() && blank(result[start])) ++start;
  return result.substr(start);
}

// The chosen codec's private class takes the entries it knows; the others
// belong to some other codec and are left out.
TDictionaryPtr OptionsKnownTo(const AVCodec* codec, const AVDictionary* recorded) {
  TDictionaryPtr result;
  const AVClass* privateClass = codec->priv_class;
  // Without a private class nothing is passed on. AV_OPT_SEARCH_FAKE_OBJ lets the class be
  // searched without any codec instance.
  if (!privateClass) return nullptr;
  const AVDictionaryEntry* entry = nullptr;
  // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, so the loop walks the whole
  // recorded dictionary in order.
  while ((entry = AVUtilApi.av_dict_get(recorded, "", entry, AV_DICT_IGNORE_SUFFIX))) {
    const AVClass* fakeObject = privateClass;
    if (AVUtilApi.av_opt_find(&fakeObject, entry->key, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
      AVUtilApi.av_dict_set(InOut(result), entry->key, entry->value, 0);
  }
  return result;
}
}  // namespace

// The tables go when the transcode leaves (Transcode).
[[noreturn]] void TCustomFFmpeg::FailTranscode(const std::string& message) {
  throw FFMpegException(message);
}

void TCustomFFmpeg::BuildInputTables() {
  // Two passes are made. The first lays out a global numbering, giving each file a run of indices
  // starting at FirstStream (files of 2 and 3 streams start at 0 and 2, 5 in all). The second
  // creates the stream records in that same order, so a global index is FirstStream plus the
  // stream number.
  TTranscodeTables& tables = *Tables;
  int streamCount = 0;
  tables.FileTable.resize(Files.InputFileCount);
  for (int file = 0; file < Files.InputFileCount; ++file) {
    tables.FileTable[file].FirstStream = streamCount;
    tables.FileTable[file].StreamCount = static_cast<int>(Files.InputFiles[file]->nb_streams);
    streamCount += tables.FileTable[file].StreamCount;
  }
  for (int file = 0; file < Files.InputFileCount; ++file) {
    for (int stream = 0; stream < tables.FileTable[file].StreamCount; ++stream) {
      auto input = std::make_unique<InputStream>();
      input->FileIndex = file;
      input->StreamIndex = stream;
      input->Stream = Files.InputFiles[file]->streams[stream];
      input->Decoder = InputDecoderContext(file, stream);
      // With rate emulation on, the wall clock at this moment becomes the stream's start.
      input->RateEmulation = InputRateEmulation(file, stream);
      if (input->RateEmulation) input->Start = AVUtilApi.av_gettime();
      input->DecodedFrame.reset(AVUtilApi.av_frame_alloc());
      // A missing decoder context or frame ends the transcode; the tables built so far are freed
      // by Transcode's scope exit.
      if (!input->Decoder || !input->DecodedFrame) FailTranscode("av_mallocz fail");
      // The orientation kept for the file's stream decides the displayed size before any encoder
      // is set up.
      TakeShownPicture(*input, FileStreams.Inputs[file][stream].Orientation);
      input->DecodeOrderClock = StampsInDecodeOrder(Files.InputFiles[file].get(), stream);
      if (input->DecodeOrderClock && VerbosityReaches(TEngineLogLevel::Info))
        Log(TEngineLogLevel::Info,
            Format("Input stream #%d.%d has its times in decode order; its pictures are "
                   "timed by their count",
                   {file, stream}));
      tables.InputStreamTable.push_back(std::move(input));
    }
  }
}

// The size and sample aspect of the stream's pictures once turned upright.
void TCustomFFmpeg::TakeShownPicture(InputStream& input, const TOrientation& orientation) {
  const AVCodecContext* dec = input.Decoder;
  // The stream's aspect is used when set, otherwise the decoder's. When the turn swaps sides,
  // width and height trade places and the aspect is inverted, so 1920x1080 at 4:3 becomes
  // 1080x1920 at 3:4; a zero aspect stays zero.
  AVRational aspect = input.Stream->sample_aspect_ratio.num != 0 ? input.Stream->sample_aspect_ratio
                                                                 : dec->sample_aspect_ratio;
  input.Orientation = orientation;
  input.PictureWidth = orientation.SwapsSides ? dec->height : dec->width;
  input.PictureHeight = orientation.SwapsSides ? dec->width : dec->height;
  if (orientation.SwapsSides && aspect.num != 0) aspect = AVRational{aspect.den, aspect.num};
  input.PictureAspect = aspect;
}

void TCustomFFmpeg::BuildOutputTable() {
  TTranscodeTables& tables = *Tables;
  int outputCount = 0;
  // Every output file must hold at least one stream; the total is the count that the maps must
  // match.
  for (int file = 0; file < Files.OutputFileCount; ++file) {
    if (Files.OutputFiles[file]->nb_streams == 0)
      FailTranscode("Output file does not contain any stream");
    outputCount += static_cast<int>(Files.OutputFiles[file]->nb_streams);
  }
  // Maps are all or nothing. Map i serves the i-th output stream, counting through the files in
  // order, so when maps are given there must be exactly one per output stream.
  if (Maps.StreamMapCount > 0 && Maps.StreamMapCount != outputCount)
    FailTranscode("Number of stream maps must match number of output streams");
  // All map references are checked before any output is built, so ChooseSource can index the
  // tables without further checks.
  for (int map = 0; map < Maps.StreamMapCount; ++map) {
    const TStreamMap& entry = Maps.StreamMaps[map];
    if (InvalidStreamReference(tables.FileTable, entry.FileIndex, entry.StreamIndex))
      FailTranscode(
          Format("Could not find input stream #%d.%d", {entry.FileIndex, entry.StreamIndex}));
    if (InvalidStreamReference(tables.FileTable, entry.SyncFileIndex, entry.SyncStreamIndex))
      FailTranscode(Format("Could not find sync stream #%d.%d",
                           {entry.SyncFileIndex, entry.SyncStreamIndex}));
  }
  for (int file = 0; file < Files.OutputFileCount; ++file) {
    for (int stream = 0; stream < static_cast<int>(Files.OutputFiles[file]->nb_streams); ++stream) {
      auto output = std::make_unique<OutputStream>();
      output->FileIndex = file;
      output->StreamIndex = stream;
      output->Stream = Files.OutputFiles[file]->streams[stream];
      output->Encoder = OutputEncoderContext(file, stream);
      output->EncodeFrame.reset(AVUtilApi.av_frame_alloc());
      if (!output->Encoder || !output->EncodeFrame) FailTranscode("av_mallocz fail");
      // The output is added before its source is chosen, so its table position (size minus one) is
      // the map index that ChooseSource reads.
      OutputStream& created = *output;
      tables.OutputStreamTable.push_back(std::move(output));
      ChooseSource(created, static_cast<int>(tables.OutputStreamTable.size()) - 1);
    }
  }
}

// Searches every input's programs with the chosen id and returns the global index of the first
// still unclaimed stream of the kind, or -1. Indices past the table are skipped.
int TCustomFFmpeg::FindProgramStream(AVMediaType kind) const {
  const TTranscodeTables& tables = *Tables;
  for (int file = 0; file < Files.InputFileCount; ++file) {
    const AVFormatContext* input = Files.InputFiles[file].get();
    for (unsigned p = 0; p < input->nb_programs; ++p) {
      const AVProgram* program = input->programs[p];
      if (program->id != Input.ProgramId) continue;
      for (unsigned s = 0; s < program->nb_stream_indexes; ++s) {
        const int index =
            tables.FileTable[file].FirstStream + static_cast<int>(program->stream_index[s]);
        if (index >= static_cast<int>(tables.InputStreamTable.size())) continue;
        const InputStream& candidate = *tables.InputStreamTable[index];
        // A stream whose Discard is still set has not been claimed by any output yet.
        if (candidate.Discard && candidate.Decoder->codec_type == kind) return index;
      }
    }
  }
  return -1;
}

// Three ways are tried in order: explicit maps, then a program id, then the first unclaimed stream
// of the kind in global order. If every stream of that kind is already claimed, the last one is
// reused, so two video outputs from a single video input share it.
void TCustomFFmpeg::ChooseSource(OutputStream& output, int outputIndex) {
  TTranscodeTables& tables = *Tables;
  const AVMediaType kind = output.Encoder->codec_type;
  int source = -1;
  if (Maps.StreamMapCount > 0) {
    const TStreamMap& map = Maps.StreamMaps[outputIndex];
    source = tables.FileTable[map.FileIndex].FirstStream + map.StreamIndex;
    // A map onto a stream of another media type dumps the output's layout, then fails the
    // transcode.
    if (tables.InputStreamTable[source]->Decoder->codec_type != kind) {
      DumpOutput(output.FileIndex);
      FailTranscode(Format("Codec type mismatch for mapping #%d.%d -> #%d.%d",
                           {map.FileIndex, map.StreamIndex, output.FileIndex, output.StreamIndex}));
    }
  } else if (Input.ProgramId != 0) {
    source = FindProgramStream(kind);
  } else {
    const int count = static_cast<int>(tables.InputStreamTable.size());
    for (int index = 0; index < count && source < 0; ++index) {
      const InputStream& candidate = *tables.InputStreamTable[index];
      if (candidate.Discard && candidate.Decoder->codec_type == kind) source = index;
    }
    if (source < 0)
      for (int index = count - 1; index >= 0 && source < 0; --index)
        if (tables.InputStreamTable[index]->Decoder->codec_type == kind) source = index;
  }
  if (source < 0) {
    DumpOutput(output.FileIndex);
    FailTranscode(Format("Could not find input stream matching output stream #%d.%d",
                         {output.FileIndex, output.StreamIndex}));
  }
  output.SourceIndex = source;
  // Clearing Discard claims the stream, so the next output of the same kind moves on to the next
  // stream.
  tables.InputStreamTable[source]->Discard = false;
  // With maps, sync follows the map's sync part, which is the stream itself unless one was given;
  // otherwise an output syncs on its source.
  if (Maps.StreamMapCount > 0) {
    const TStreamMap& map = Maps.StreamMaps[outputIndex];
    output.SyncInput =
        tables
            .InputStreamTable[tables.FileTable[map.SyncFileIndex].FirstStream + map.SyncStreamIndex]
            .get();
  } else {
    output.SyncInput = tables.InputStreamTable[source].get();
  }
}

void TCustomFFmpeg::SetStreamCopyParameters(OutputStream& output, InputStream& source) {
  AVCodecParameters* target = output.Stream->codecpar;
  const AVCodecParameters* from = source.Stream->codecpar;
  // avcodec_parameters_copy overwrites codec_tag, so the encoder's own tag is saved first and put
  // back afterwards.
  const uint32_t ownTag = output.Encoder->codec_tag;
  AVCodecApi.avcodec_parameters_copy(target, from);
  target->codec_tag = ownTag;
  // With no tag of its own, the output keeps the source tag when the muxer has no tag table, when
  // the table knows that tag, or when the table has no tag for the codec. Otherwise the tag stays
  // 0 and the muxer chooses.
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
  // A 1/90000 stream clock (under 1 ms per tick) with a 1/25 decoder base takes 1/25. A 1/1000
  // stream clock is kept, because 0.001 is not below the limit.
  if (decoderBaseUsable && av_q2d(decoderBase) > av_q2d(streamBase) && av_q2d(streamBase) < 0.001)
    output.Stream->time_base = decoderBase;
  else
    output.Stream->time_base = streamBase;
  output.Encoder->time_base = output.Stream->time_base;
  switch (from->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      if (Audio.AudioVolume != AudioVolumeUnity)
        FailTranscode("-acodec copy and -vol are incompatible (frames are not decoded)");
      // block_align is cleared for MP3 with an alignment of 1 and for every AC3 stream; other
      // codecs keep the copied value.
      if ((target->block_align == 1 && target->codec_id == AV_CODEC_ID_MP3) ||
          target->codec_id == AV_CODEC_ID_AC3)
        target->block_align = 0;
      break;
    case AVMEDIA_TYPE_VIDEO:
      if (OnJobCustomHook)
        FailTranscode("-vcodec copy and CustomHook are incompatible (frames are not decoded)");
      if (Hooks.VideoHookUsed)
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
void TCustomFFmpeg::KeepDisplayMatrix(OutputStream& output, const InputStream& source) {
  // Without a display matrix on the source there is nothing to copy. The new side data has the
  // source's size, so memcpy fills it exactly.
  size_t size = 0;
  const uint8_t* matrix =
      AVFormatApi.av_stream_get_side_data(source.Stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!matrix) return;
  uint8_t* copy =
      AVFormatApi.av_stream_new_side_data(output.Stream, AV_PKT_DATA_DISPLAYMATRIX, size);
  if (!copy) FailTranscode("av_malloc fail");
  std::memcpy(copy, matrix, size);
}

void TCustomFFmpeg::SetEncodingParameters(OutputStream& output, InputStream& source) {
  // Each media kind gets its own preparation. After the switch, the source is marked for decoding
  // and the output for encoding, which Transcode uses to decide on pass logs and on opening
  // codecs.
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
void TCustomFFmpeg::CheckAudioEncoderTakes(const OutputStream& output) {
  const AVCodecContext* enc = output.Encoder;
  // The context's codec is used when set, otherwise the default encoder for its id; with neither,
  // nothing is checked here.
  const AVCodec* codec = enc->codec ? enc->codec : AVCodecApi.avcodec_find_encoder(enc->codec_id);
  if (!codec) return;  // the encoder's opening reports it
  const int channels = enc->ch_layout.nb_channels;
  // A fixed quality sets the size; the bit rate is not used then.
  const int64_t bitRate = (enc->flags & AV_CODEC_FLAG_QSCALE) ? 0 : enc->bit_rate;
  // A sample format recorded as refused for this output is checked in place of the context's
  // value.
  const AVSampleFormat refusedFormat =
      FileStreams.Outputs[output.FileIndex].Streams[output.StreamIndex].RefusedSampleFormat;
  // All four refusals are computed before any is thrown; the first non-empty one, in the order
  // channels, rate, format, bit rate, ends the transcode.
  for (const std::string& refusal :
       {ChannelRefusal(codec, channels), SampleRateRefusal(codec, enc->sample_rate),
        SampleFormatRefusal(codec,
                            refusedFormat != AV_SAMPLE_FMT_NONE ? refusedFormat : enc->sample_fmt),
        BitRateRefusal(codec, channels, enc->sample_rate, bitRate)})
    if (!refusal.empty()) FailTranscode(refusal);
}

void TCustomFFmpeg::SetVideoEncodingParameters(OutputStream& output, InputStream& source) {
  // A damaged source can leave the picture format unknown, which no
  // conversion takes.
  if (!AVUtilApi.av_pix_fmt_desc_get(source.Decoder->pix_fmt))
    FailTranscode("Cannot get resampling context");
  // Flags set through the scaler option context replace the running value, which is stored back
  // narrowed to int before ConfigureFilters runs.
  int64_t flags = Runtime.ScalerFlags;
  if (Generic.ScalerOptionContext)
    AVUtilApi.av_opt_get_int(Generic.ScalerOptionContext.get(), "sws_flags", 0, &flags);
  Runtime.ScalerFlags = static_cast<int>(flags);
  ConfigureFilters(source, output);
}

// Encoders such as libx264 write and read a statistics file of their own
// instead of the text the encoder context carries; they get the log file's
// name, so that the prefix holds for them too and jobs never share a file.
void TCustomFFmpeg::LetEncoderKeepItsStatistics(OutputStream& output, const std::string& name) {
  const AVCodecContext* enc = output.Encoder;
  const AVCodec* codec = enc->codec ? enc->codec : AVCodecApi.avcodec_find_encoder(enc->codec_id);
  // Only encoders whose private class has a stats option are changed. AV_DICT_DONT_OVERWRITE keeps
  // a stats name already given for the stream. The options are read when OpenEncoder runs, which
  // Transcode does after this.
  if (!codec || !codec->priv_class) return;
  const AVClass* fakeObject = codec->priv_class;
  if (!AVUtilApi.av_opt_find(&fakeObject, StatisticsFileOption, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
    return;
  TDictionaryPtr& options =
      FileStreams.Outputs[output.FileIndex].Streams[output.StreamIndex].EncoderOptions;
  AVUtilApi.av_dict_set(InOut(options), StatisticsFileOption, name.c_str(), AV_DICT_DONT_OVERWRITE);
}

void TCustomFFmpeg::OpenPassLogFile(OutputStream& output, int outputIndex) {
  AVCodecContext* enc = output.Encoder;
  // Only outputs with a pass flag get a log file. With no prefix, output index 0 gives
  // ffmpeg2pass-0.log; the index counts across all output files.
  if (!(enc->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2))) return;
  std::string name =
      (Stats.PassLogFileName.empty() ? std::string("ffmpeg2pass") : Stats.PassLogFileName) + "-" +
      std::to_string(outputIndex) + ".log";
  if (name.size() > MaxLogFileNameLength) name.resize(MaxLogFileNameLength);
  LetEncoderKeepItsStatistics(output, name);
  // Pass 1 keeps the file open for writing on the output. Pass 2 reads the whole file into
  // stats_in and closes it when the function leaves.
  if (enc->flags & AV_CODEC_FLAG_PASS1) {
    output.LogFile.reset(MyUtilApi.my_fopen(name.c_str(), "w"));
    if (!output.LogFile) FailTranscode("creat file fail: " + name);
    return;
  }
  const TFilePtr file(MyUtilApi.my_fopen(name.c_str(), "r"));
  if (!file) FailTranscode("creat open fail: " + name);
  MyUtilApi.my_fseek(file.get(), 0, SEEK_END);
  // A negative position from ftell is treated as an empty file, so the buffer is a single byte.
  const long size = std::max(0L, MyUtilApi.my_ftell(file.get()));
  MyUtilApi.my_fseek(file.get(), 0, SEEK_SET);
  TLibraryMemoryPtr<char> text(
      static_cast<char*>(AVUtilApi.av_malloc(static_cast<size_t>(size) + 1)));
  if (!text) FailTranscode("Could not allocate log buffer");
  // The terminator goes after the bytes actually read, which may be fewer than the measured size.
  const size_t read = MyUtilApi.my_fread(text.get(), 1, static_cast<size_t>(size), file.get());
  text.get()[read] = 0;
  // The encoder context owns the text from here; its deleter frees it.
  TLibraryMemoryPtr<char> previous(enc->stats_in);
  enc->stats_in = text.release();
}

void TCustomFFmpeg::DumpOutput(int fileIndex) {
  AVFormatContext* output = Files.OutputFiles[fileIndex].get();
  AVFormatApi.av_dump_format(output, fileIndex, output->url ? output->url : "", 1);
}

void TCustomFFmpeg::ReportStreamMapping() {
  // Nothing is reported below the Error level or without a log callback.
  if (!VerbosityReaches(TEngineLogLevel::Error) || !OnJobLog) return;
  Log(TEngineLogLevel::Info, "Stream mapping:");
  for (const auto& output : Tables->OutputStreamTable) {
    const InputStream& source = *Tables->InputStreamTable[output->SourceIndex];
    Log(TEngineLogLevel::Info,
        Format("  Stream #%d.%d -> #%d.%d",
               {source.FileIndex, source.StreamIndex, output->FileIndex, output->StreamIndex}));
    // The sync stream is printed, on a line of its own, only when it differs from the source.
    if (output->SyncInput != &source)
      Log(TEngineLogLevel::Info,
          Format(" [sync #%d.%d]", {output->SyncInput->FileIndex, output->SyncInput->StreamIndex}));
  }
}

void TCustomFFmpeg::OpenEncoder(OutputStream& output) {
  AVCodecContext* enc = output.Encoder;
  const AVCodec* codec = enc->codec ? enc->codec : AVCodecApi.avcodec_find_encoder(enc->codec_id);
  if (!codec)
    FailTranscode(Format("Unsupported codec for output stream #%d.%d",
                         {output.FileIndex, output.StreamIndex}));
  // An audio encoder without a usable time base gets one tick per sample, so 48000 Hz gives
  // 1/48000.
  if (enc->codec_type == AVMEDIA_TYPE_AUDIO && (enc->time_base.num <= 0 || enc->time_base.den <= 0))
    enc->time_base = AVRational{1, enc->sample_rate};
  if (enc->codec_type == AVMEDIA_TYPE_SUBTITLE) TakeSubtitleHeader(output);
  // The stream's recorded options are copied, so avcodec_open2 can consume the copy while the
  // record stays whole.
  TDictionaryPtr options;
  AVUtilApi.av_dict_copy(
      InOut(options),
      FileStreams.Outputs[output.FileIndex].Streams[output.StreamIndex].EncoderOptions.get(), 0);
  int result;
  {
    // The library lock is held only around the open. The error line is cleared first, so any error
    // text comes from this call.
    std::lock_guard lock(LibraryLock());
    ClearLibraryErrorLine();
    // Leaves in options what the encoder did not take.
    result = AVCodecApi.avcodec_open2(enc, codec, InOut(options));
  }
  ThrowOnLibraryError(result,
                      Format("Error while opening codec for output stream #%d.%d - maybe incorrect "
                             "parameters such as bit_rate, rate, width or height",
                             {output.FileIndex, output.StreamIndex}));
  // ExtraSize adds up the extradata of every opened encoder. The stream then takes the opened
  // encoder's parameters and time base.
  Stats.ExtraSize += enc->extradata_size;
  AVCodecApi.avcodec_parameters_from_context(output.Stream->codecpar, enc);
  output.Stream->time_base = enc->time_base;
}

// Text subtitle encoders (subrip, mov_text) open only with the styles the
// decoder made: its subtitle header. The source's decoder is opened first
// for that.
void TCustomFFmpeg::TakeSubtitleHeader(OutputStream& output) {
  InputStream& source = *Tables->InputStreamTable[output.SourceIndex];
  // Nothing happens when the source is not decoded, and a header the encoder already has is kept.
  // The copy is one byte longer and zero filled, so the header ends in a terminator.
  if (!source.DecodingNeeded) return;
  OpenDecoder(source);
  const AVCodecContext* dec = source.Decoder;
  AVCodecContext* enc = output.Encoder;
  if (!dec->subtitle_header || dec->subtitle_header_size <= 0 || enc->subtitle_header) return;
  enc->subtitle_header = static_cast<uint8_t*>(
      AVUtilApi.av_mallocz(static_cast<size_t>(dec->subtitle_header_size) + 1));
  if (!enc->subtitle_header) FailTranscode("av_mallocz fail");
  std::memcpy(enc->subtitle_header, dec->subtitle_header, dec->subtitle_header_size);
  enc->subtitle_header_size = dec->subtitle_header_size;
}

void TCustomFFmpeg::OpenDecoder(InputStream& input) {
  AVCodecContext* dec = input.Decoder;
  // A decoder that is already open is left as it is, so this can run more than once for one
  // stream.
  if (AVCodecApi.avcodec_is_open(dec)) return;
  const AVCodec* codec = dec->codec ? dec->codec : AVCodecApi.avcodec_find_decoder(dec->codec_id);
  if (!codec)
    FailTranscode(Format("Unsupported codec (id=%d) for input stream #%d.%d",
                         {static_cast<int>(dec->codec_id), input.FileIndex, input.StreamIndex}));
  // pkt_timebase gives the decoder the units of the packet times it receives from the stream.
  dec->pkt_timebase = input.Stream->time_base;
  dec->thread_count = Runtime.ThreadCount;
  // Pictures carry no quantiser of their own any more; the decoder exports
  // the coding parameters for the output to follow.
  if (Video.SameQuality && dec->codec_type == AVMEDIA_TYPE_VIDEO)
    dec->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;
  TDictionaryPtr options;
  // A context with private data has the recorded private options applied through
  // ApplyPrivateOptions; otherwise only the options its codec's class knows are passed to
  // avcodec_open2.
  if (dec->priv_data)
    ApplyPrivateOptions(dec->priv_data, codec->priv_class,
                        Generic.DecoderPrivateOptions[dec->codec_type].get(), nullptr);
  else
    options = OptionsKnownTo(codec, Generic.DecoderPrivateOptions[dec->codec_type].get());
  int result;
  {
    std::lock_guard lock(LibraryLock());
    ClearLibraryErrorLine();
    // Leaves in options what the decoder did not take.
    result = AVCodecApi.avcodec_open2(dec, codec, InOut(options));
  }
  ThrowOnLibraryError(result, Format("Error while opening codec for input stream #%d.%d",
                                     {input.FileIndex, input.StreamIndex}));
}

void TCustomFFmpeg::TakeSubtitleHeader(OutputStream& output, InputStream& source) {
  AVCodecContext* enc = output.Encoder;
  const AVCodecContext* dec = source.Decoder;
  // Runs before OpenEncoder for each encoded subtitle output: the decoder is opened and its header
  // copied once, and OpenEncoder's own header step then finds the header already set.
  if (enc->subtitle_header) return;
  OpenDecoder(source);
  if (!dec->subtitle_header || dec->subtitle_header_size <= 0) return;
  enc->subtitle_header = static_cast<uint8_t*>(AVUtilApi.av_mallocz(dec->subtitle_header_size + 1));
  if (!enc->subtitle_header) FailTranscode("Could not allocate the subtitle header");
  std::memcpy(enc->subtitle_header, dec->subtitle_header, dec->subtitle_header_size);
  enc->subtitle_header_size = dec->subtitle_header_size;
}

void TCustomFFmpeg::CopyMetaData() {
  // For each metadata map, these eight keys are copied from the input's metadata to the output's.
  // A key missing in the input is set with a null value, which removes it from the output.
  static const char* const Keys[] = {"title", "artist", "copyright", "comment",
                                     "album", "date",   "track",     "genre"};
  for (int index = 0; index < Maps.MetaDataMapCount; ++index) {
    const TMetaDataMap& map = Maps.MetaDataMaps[index];
    if (map.OutFile < 0 || map.OutFile >= Files.OutputFileCount)
      FailTranscode(Format("Invalid output file index %d map_meta_data(%d,%d)",
                           {map.OutFile, map.OutFile, map.InFile}));
    if (map.InFile < 0 || map.InFile >= Files.InputFileCount)
      FailTranscode(Format("Invalid input file index %d map_meta_data(%d,%d)",
                           {map.InFile, map.OutFile, map.InFile}));
    AVFormatContext* from = Files.InputFiles[map.InFile].get();
    AVFormatContext* to = Files.OutputFiles[map.OutFile].get();
    for (const char* key : Keys) {
      const char* value = DictionaryText(from->metadata, key);
      AVUtilApi.av_dict_set(&to->metadata, key, value, 0);
    }
  }
}

void TCustomFFmpeg::WriteHeaders() {
  // Each output gets its header written with its muxer options; the SDP is logged only when every
  // output file uses the rtp muxer.
  bool allRtp = true;
  for (int file = 0; file < Files.OutputFileCount; ++file) {
    AVFormatContext* output = Files.OutputFiles[file].get();
    TDictionaryPtr options = MuxerOptionsFor(output);
    ClearLibraryErrorLine();
    const int result = AVFormatApi.avformat_write_header(output, InOut(options));
    ThrowOnLibraryError(
        result, Format("Could not write header for output file #%d (incorrect codec parameters ?)",
                       {file}));
    if (std::strcmp(output->oformat->name, "rtp") != 0) allRtp = false;
  }
  if (allRtp && OnJobLog) {
    char sdp[SdpBufferSize] = {};
    // The array is sized to MaxFiles, so it holds at most that many outputs.
    std::array<AVFormatContext*, MaxFiles> outputs{};
    for (int file = 0; file < Files.OutputFileCount; ++file)
      outputs[file] = Files.OutputFiles[file].get();
    AVFormatApi.av_sdp_create(outputs.data(), Files.OutputFileCount, sdp, sizeof sdp);
    // Blanks and control bytes around the description are trimmed before it is logged.
    Log(TEngineLogLevel::Info, "SDP: " + TrimBlanksAndControls(sdp));
  }
}

void TCustomFFmpeg::CreateBitstreamFilters(OutputStream& output) {
  // Filters are chained: each is given the previous filter's output parameters and time base,
  // starting from the stream's own.
  const TBsfChain& chain = Bsf.StreamBsfLists[output.FileIndex][output.StreamIndex];
  const AVCodecParameters* parameters = output.Stream->codecpar;
  AVRational timeBase = output.Stream->time_base;
  for (const AVBitStreamFilter* filter : chain) {
    TBsfPtr context;
    if (AVCodecApi.av_bsf_alloc(filter, InOut(context)) < 0)
      FailTranscode(Format("Cannot allocate the %s bitstream filter", {filter->name}));
    TPacketPtr filtered(AVCodecApi.av_packet_alloc());
    if (!filtered) FailTranscode("av_mallocz fail");
    AVCodecApi.avcodec_parameters_copy(context->par_in, parameters);
    context->time_base_in = timeBase;
    const int result = AVCodecApi.av_bsf_init(context.get());
    if (result < 0) {
      // A filter that cannot take this stream would fail on every packet:
      // fatal with -xerror, otherwise packets pass it by unchanged.
      LogLibraryFailure(BsfFailureText(filter, output, result));
      continue;
    }
    parameters = context->par_out;
    timeBase = context->time_base_out;
    output.BsfContexts.push_back(std::move(context));
    output.BsfPackets.push_back(std::move(filtered));
  }
  // The stream takes the parameters of the last filter that started; if none started, they are
  // left as they were.
  if (!output.BsfContexts.empty())
    AVCodecApi.avcodec_parameters_copy(output.Stream->codecpar, parameters);
}

void TCustomFFmpeg::Transcode() {
  // Each call starts from fresh tables.
  Tables = std::make_unique<TTranscodeTables>();
  // The tables go whether the transcode ends or fails.
  const TScopeExit freeTables([this] { FreeTranscodeTables(); });
  // Only std::bad_alloc is caught and turned into the engine's av_malloc fail text; other
  // exceptions pass through, and the tables are freed either way.
  try {
    BuildInputTables();
    BuildOutputTable();
    TTranscodeTables& tables = *Tables;
    for (size_t index = 0; index < tables.OutputStreamTable.size(); ++index) {
      OutputStream& output = *tables.OutputStreamTable[index];
      InputStream& source = *tables.InputStreamTable[output.SourceIndex];
      // When the output stream has no language tag, it takes the first three characters of the
      // source's, so "english" becomes "eng".
      AVDictionary*& language = output.Stream->metadata;
      if (!DictionaryText(language, "language")) {
        if (const char* sourceLanguage = DictionaryText(source.Stream->metadata, "language"))
          AVUtilApi.av_dict_set(&language, "language",
                                std::string(sourceLanguage).substr(0, 3).c_str(), 0);
      }
      // Disposition flags always follow the source.
      output.Stream->disposition = source.Stream->disposition;
      // Stream copy or encoding is decided for each output stream; only the encoding path sets
      // EncodingNeeded, so pass logs are opened for encoded outputs only.
      if (OutputIsStreamCopy(output.FileIndex, output.StreamIndex))
        SetStreamCopyParameters(output, source);
      else
        SetEncodingParameters(output, source);
      if (output.EncodingNeeded) OpenPassLogFile(output, static_cast<int>(index));
      // The buffer grows to fit the largest video output: 1920x1080 needs 4 * 2073600 = 8294400
      // bytes.
      if (output.Encoder->codec_type == AVMEDIA_TYPE_VIDEO)
        Runtime.BitBufferSize =
            std::max(Runtime.BitBufferSize,
                     BitBufferBytesPerPixel * output.Encoder->width * output.Encoder->height);
    }
    // Layouts and the mapping report are written before any codec is opened.
    for (int file = 0; file < Files.OutputFileCount; ++file) DumpOutput(file);
    ReportStreamMapping();
    // Encoders open before decoders. A subtitle source may already be open from its header, in
    // which case OpenDecoder skips it.
    for (auto& output : tables.OutputStreamTable) {
      if (!output->EncodingNeeded) continue;
      if (output->Encoder->codec_type == AVMEDIA_TYPE_SUBTITLE)
        TakeSubtitleHeader(*output, *tables.InputStreamTable[output->SourceIndex]);
      OpenEncoder(*output);
    }
    for (auto& input : tables.InputStreamTable)
      if (input->DecodingNeeded) OpenDecoder(*input);
    // Every input, decoded or copied, starts with pts 0 and with its next and last times unknown.
    for (auto& input : tables.InputStreamTable) {
      input->Pts = 0;
      input->NextPts = AV_NOPTS_VALUE;
      input->LastDts = AV_NOPTS_VALUE;
      input->NextDts = AV_NOPTS_VALUE;
    }
    // Metadata and bitstream filter parameters are set before WriteHeaders, since the headers are
    // written from the streams' parameters and the files' metadata.
    CopyMetaData();
    for (auto& output : tables.OutputStreamTable) CreateBitstreamFilters(*output);
    WriteHeaders();
    // The timer starts immediately before the main loop.
    TimerStart = AVUtilApi.av_gettime();
    MainLoop();
  } catch (const std::bad_alloc&) {
    // Out of memory anywhere in the transcode ends it with the engine's text.
    throw FFMpegException("av_malloc fail");
  }
}

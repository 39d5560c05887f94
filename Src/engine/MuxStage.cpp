/*
 * Builds and writes the output containers. Before the headers, it carries the inputs' metadata,
 * cover, attachments and chapters into the outputs. WriteHeaders then writes each header, and
 * prints an SDP description when no output is anything but RTP. After that, WriteCovers writes the
 * cover packets that AddCovers queued; writing a packet needs the header already written. Every
 * stream packet passes through Write. Write runs the stream's bitstream filters, built by
 * CreateBitstreamFilters, and hands the results to the muxer under Transcode.OutputLock.
 * WriteTrailers finishes the files, and RefuseEmptyOutputs fails any file no stream packet
 * reached. Per-stream state (filters, their reused packets, position, packet count) lives in
 * streams_, reached through Of.
 */
#include "MuxStage.h"

#include <mutex>

TMuxStage::TMuxStage(TCustomFFmpeg& job, TTranscode& transcode) : TStage(job, transcode) {}
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include "FFMpegException.h"
#include "StageClock.h"
#include "Transcode.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LibraryErrors.h"
#include "binding/OpenErrorText.h"
#include "platform/Format.h"

namespace {
// av_sdp_create writes at most this many bytes, terminator included, so a longer description is
// cut.
constexpr int SdpBufferSize = 2048;

// Null when the key is absent. Flags 0 ask for a whole-key match that ignores case.
const char* DictionaryText(AVDictionary* dictionary, const char* key) {
  const AVDictionaryEntry* entry = AVUtilApi.av_dict_get(dictionary, key, nullptr, 0);
  return entry ? entry->value : nullptr;
}

// Bytes at or below a space, including CR and LF, are stripped from both ends; those inside are
// kept. For example, "v=0\r\n" becomes "v=0".
std::string TrimBlanksAndControls(const char* text) {
  std::string result(text);
  const auto blank = [](unsigned char c) { return c <= ' '; };
  while (!result.empty() && blank(result.back())) result.pop_back();
  size_t start = 0;
  while (start < result.size() && blank(result[start])) ++start;
  return result.substr(start);
}
}  // namespace

// The message names av_interleaved_write_frame() and the code, followed by the library's own
// reason.
std::string WriteErrorText(int code) {
  return WithLibraryReason(FormatOpenError("av_interleaved_write_frame()", code), code);
}

// The buffer only grows, never shrinks. An allocation failure becomes an FFMpegException carrying
// the caller's text.
void GrowBuffer(std::vector<uint8_t>& buffer, size_t size, const char* failure) {
  if (buffer.size() >= size) return;
  try {
    buffer.resize(size);
  } catch (const std::bad_alloc&) {
    throw FFMpegException(failure);
  }
}

namespace {
// The tags a file's metadata carries to its outputs, by the libraries'
// generic names, which every muxer writes in its own way (ID3v2, MP4
// atoms, Matroska tags, Vorbis comments, ASF).
constexpr const char* CarriedTags[] = {"title",   "artist",   "album_artist", "album",
                                       "date",    "track",    "disc",         "genre",
                                       "comment", "language", "composer",     "copyright"};
}  // namespace

// "map_meta_data" copies the named input's texts over what the options set.
// With "copytags" the first input's tags go under both afterwards.
void TMuxStage::CopyMetaData() {
  // map_meta_data carries only these eight keys. The wider CarriedTags list is for copytags.
  static const char* const Keys[] = {"title", "artist", "copyright", "comment",
                                     "album", "date",   "track",     "genre"};
  for (int index = 0; index < Job.Maps.MetaDataMapCount; ++index) {
    const TMetaDataMap& map = Job.Maps.MetaDataMaps[index];
    // Both indexes are checked before any file is touched; the message repeats the map as
    // map_meta_data(out,in).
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
      // A key the input lacks gives a null value, and av_dict_set with a null value deletes that
      // key from the output. So the mapped input wins even by its absence.
      AVUtilApi.av_dict_set(&to->metadata, key, value, 0);
    }
  }
  // copytags reads the first input only, and needs at least one input.
  if (!Job.Mux.CopyTags || Files.InputFileCount == 0) return;
  // AV_DICT_DONT_OVERWRITE: a tag already set by the options or by map_meta_data is kept, and keys
  // the input lacks are skipped.
  for (int file = 0; file < Files.OutputFileCount; ++file)
    for (const char* key : CarriedTags)
      if (const char* value = DictionaryText(Files.InputFiles[0]->metadata, key))
        AVUtilApi.av_dict_set(&Files.OutputFiles[file]->metadata, key, value,
                              AV_DICT_DONT_OVERWRITE);
}

namespace {
// MP4 and M4A keep a cover as "covr", MP3 as an ID3 picture, FLAC as a
// picture block, Matroska as an attachment.
bool KeepsCover(const AVOutputFormat* format) {
  // Matched exactly against the muxer's short name, so "webm" does not count here although it does
  // for chapters.
  constexpr std::array<std::string_view, 6> Formats{"mp4", "ipod", "mov",
                                                    "mp3", "flac", "matroska"};
  return std::ranges::find(Formats, std::string_view(format->name)) != Formats.end();
}

// Ogg keeps a cover as a Vorbis comment: a FLAC picture block in base64.
bool IsOgg(const AVOutputFormat* format) {
  // The Ogg family by muxer name; these take the cover as a comment rather than as a stream.
  return std::strcmp(format->name, "ogg") == 0 || std::strcmp(format->name, "opus") == 0 ||
         std::strcmp(format->name, "oga") == 0;
}

void PutBigEndian(std::string& block, uint32_t value) {
  // Most significant byte first: 3 becomes the bytes 00 00 00 03.
  for (int shift = 24; shift >= 0; shift -= 8) block += static_cast<char>((value >> shift) & 0xFF);
}

// A front cover as FLAC's picture block: type, MIME type, description,
// size, depth, colours, then the picture's bytes.
std::string FlacPictureBlock(const AVCodecParameters* cover, const AVPacket& picture,
                             const char* mimeType) {
  constexpr uint32_t FrontCover = 3;
  // Fixed values written as they are, not read from the picture.
  constexpr uint32_t ColourBits = 24;
  std::string block;
  PutBigEndian(block, FrontCover);
  PutBigEndian(block, static_cast<uint32_t>(std::strlen(mimeType)));
  block += mimeType;
  PutBigEndian(block, 0);  // no description
  PutBigEndian(block, static_cast<uint32_t>(cover->width));
  PutBigEndian(block, static_cast<uint32_t>(cover->height));
  PutBigEndian(block, ColourBits);
  PutBigEndian(block, 0);  // not indexed
  // Eight 4-byte fields plus the MIME type and the picture. Example: "image/jpeg" (10 bytes) and a
  // 50,000-byte picture make 32 + 10 + 50,000 = 50,042 bytes.
  PutBigEndian(block, static_cast<uint32_t>(picture.size));
  block.append(reinterpret_cast<const char*>(picture.data), picture.size);
  return block;
}

// Only these three codecs are taken as a cover.
bool IsStillPicture(AVCodecID codec) {
  return codec == AV_CODEC_ID_MJPEG || codec == AV_CODEC_ID_PNG || codec == AV_CODEC_ID_BMP;
}
}  // namespace

// Why the output cannot keep the cover; empty when it can.
std::string TMuxStage::CoverRefusal(const AVFormatContext* output, const InputStream& cover) const {
  // The container is checked first, so a container that keeps no cover is named even when the
  // picture is also of a wrong kind.
  if (!KeepsCover(output->oformat) && !IsOgg(output->oformat))
    return Format("the %s container keeps no cover", {output->oformat->name});
  const AVCodecID codec = cover.Stream->codecpar->codec_id;
  if (!IsStillPicture(codec))
    return Format("a cover is JPEG, PNG or BMP, this one is %s",
                  {AVCodecApi.avcodec_get_name(codec)});
  return "";
}

void TMuxStage::AddCovers() {
  // The first input stream marked as an attached picture with a non-empty picture. That one cover
  // serves every output.
  const InputStream* cover = nullptr;
  for (const auto& input : Transcode.Tables.InputStreamTable)
    if ((input->Stream->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
        input->Stream->attached_pic.size > 0) {
      cover = input.get();
      break;
    }
  if (!cover) return;
  // Each output decides on its own; a refusal is logged and the other outputs still get the cover.
  for (int file = 0; file < Files.OutputFileCount; ++file) {
    AVFormatContext* output = Files.OutputFiles[file].get();
    if (const std::string refusal = CoverRefusal(output, *cover); !refusal.empty()) {
      Log(TEngineLogLevel::Info,
          Format("The cover of input stream #%d.%d is left out of output file #%d: %s",
                 {cover->FileIndex, cover->StreamIndex, file, refusal}));
      continue;
    }
    if (IsOgg(output->oformat)) {
      CommentCover(output, *cover);
      continue;
    }
    // The new stream copies the cover's parameters. Its codec_tag is cleared so this muxer picks
    // its own tag instead of the input container's.
    AVStream* stream = AVFormatApi.avformat_new_stream(output, nullptr);
    if (!stream ||
        AVCodecApi.avcodec_parameters_copy(stream->codecpar, cover->Stream->codecpar) < 0)
      FailTranscode("Could not alloc stream");
    stream->codecpar->codec_tag = 0;
    stream->time_base = cover->Stream->time_base;
    AVUtilApi.av_dict_copy(&stream->metadata, cover->Stream->metadata, 0);
    // Matroska turns the stream into an attachment that carries the picture itself, so no packet
    // is written for it.
    if (std::strcmp(output->oformat->name, "matroska") == 0) {
      AttachCover(stream, cover->Stream->attached_pic);
    } else {
      stream->disposition = AV_DISPOSITION_ATTACHED_PIC;
      // The queued entry points at the input stream's attached_pic, which must still be valid when
      // WriteCovers runs.
      covers_.push_back({file, stream->index, &cover->Stream->attached_pic});
    }
  }
}

// With every track, the inputs' attached files (a subtitle's fonts) go
// into the Matroska outputs, the one container that keeps them.
void TMuxStage::AddAttachments() {
  // Attachments are carried only when every track is taken.
  if (!Job.Maps.AllTracks) return;
  for (int file = 0; file < Files.OutputFileCount; ++file) {
    AVFormatContext* output = Files.OutputFiles[file].get();
    // Only the muxer named "matroska"; webm outputs log the attachment as left out.
    const bool keeps = std::strcmp(output->oformat->name, "matroska") == 0;
    for (int in = 0; in < Files.InputFileCount; ++in) {
      const AVFormatContext* input = Files.InputFiles[in].get();
      for (unsigned index = 0; index < input->nb_streams; ++index) {
        const AVStream* attachment = input->streams[index];
        if (attachment->codecpar->codec_type != AVMEDIA_TYPE_ATTACHMENT) continue;
        if (!keeps) {
          Log(TEngineLogLevel::Info,
              Format("The attachment of input stream #%d.%d is left out of output file #%d: the "
                     "%s container keeps no attachments",
                     {in, static_cast<int>(index), file, output->oformat->name}));
          continue;
        }
        // Parameters and metadata, such as the file's name and MIME type, are copied unchanged; no
        // packets follow.
        AVStream* stream = AVFormatApi.avformat_new_stream(output, nullptr);
        if (!stream ||
            AVCodecApi.avcodec_parameters_copy(stream->codecpar, attachment->codecpar) < 0 ||
            AVUtilApi.av_dict_copy(&stream->metadata, attachment->metadata, 0) < 0)
          FailTranscode("Could not alloc stream");
        stream->codecpar->codec_tag = 0;
      }
    }
  }
}

void TMuxStage::CommentCover(AVFormatContext* output, const InputStream& cover) {
  const AVPacket& picture = cover.Stream->attached_pic;
  const AVCodecID codec = cover.Stream->codecpar->codec_id;
  // Any codec other than PNG or BMP is given the JPEG type; CoverRefusal lets only MJPEG through
  // besides those two.
  const char* mimeType = codec == AV_CODEC_ID_PNG   ? "image/png"
                         : codec == AV_CODEC_ID_BMP ? "image/bmp"
                                                    : "image/jpeg";
  const std::string block = FlacPictureBlock(cover.Stream->codecpar, picture, mimeType);
  // AV_BASE64_SIZE leaves room for the text and its terminator; an encoding failure is reported as
  // an allocation failure.
  std::string text(AV_BASE64_SIZE(block.size()), '\0');
  if (!AVUtilApi.av_base64_encode(text.data(), static_cast<int>(text.size()),
                                  reinterpret_cast<const uint8_t*>(block.data()),
                                  static_cast<int>(block.size())))
    FailTranscode("av_malloc fail");
  // Cut at the terminator so the spare zero bytes are not part of the text.
  text.resize(std::strlen(text.c_str()));
  // Flags 0 replace any picture comment the output already had.
  AVUtilApi.av_dict_set(&output->metadata, "METADATA_BLOCK_PICTURE", text.c_str(), 0);
}

namespace {
bool KeepsChapters(const AVOutputFormat* format) {
  constexpr std::array<std::string_view, 5> Formats{"mp4", "ipod", "mov", "matroska", "webm"};
  return std::ranges::find(Formats, std::string_view(format->name)) != Formats.end();
}

// The chapter's times moved back by offset and cut at end, in its own time
// base; none when it lies outside.
std::optional<std::pair<int64_t, int64_t>> ChapterTimes(const AVChapter& chapter, int64_t offsetUs,
                                                        int64_t endUs) {
  // Example: with a time base of 1/1000 and a 10 s offset, the offset is 10,000. A chapter running
  // 5,000 to 15,000 becomes 0 to 5,000, its start clamped to 0.
  const int64_t offset = AVUtilApi.av_rescale_q(offsetUs, AV_TIME_BASE_Q, chapter.time_base);
  // INT64_MAX is kept as it is, meaning no end, rather than rescaled.
  const int64_t end = endUs == INT64_MAX
                          ? INT64_MAX
                          : AVUtilApi.av_rescale_q(endUs, AV_TIME_BASE_Q, chapter.time_base);
  // A chapter that ends by the offset or starts at or after the end lies wholly outside and is
  // dropped. For example, with the end at 20,000, a chapter starting at 20,000 is dropped.
  if (chapter.end <= offset || chapter.start >= end) return std::nullopt;
  return std::make_pair(std::max<int64_t>(chapter.start - offset, 0),
                        std::min(chapter.end, end) - offset);
}

// Frees the chapter's metadata and the chapter; for chapters never handed to an output.
void FreeChapter(AVChapter* chapter) {
  AVUtilApi.av_dict_free(&chapter->metadata);
  AVUtilApi.av_free(chapter);
}

// Adds a chapter to the output's list, which the output owns and frees;
// the chapter is freed when it cannot be added.
void AddChapter(AVFormatContext* output, AVChapter* chapter) {
  // A new array one entry longer takes the old pointers plus the new one, and the old array is
  // freed. The chapters themselves move over, not copies. On failure the output's list is left
  // unchanged.
  auto** list = static_cast<AVChapter**>(
      AVUtilApi.av_mallocz(sizeof(AVChapter*) * (static_cast<size_t>(output->nb_chapters) + 1)));
  if (!list) {
    FreeChapter(chapter);
    throw FFMpegException("av_malloc fail");
  }
  for (unsigned i = 0; i < output->nb_chapters; ++i) list[i] = output->chapters[i];
  list[output->nb_chapters] = chapter;
  AVUtilApi.av_free(output->chapters);
  output->chapters = list;
  ++output->nb_chapters;
}
}  // namespace

void TMuxStage::CopyChapters() {
  // Chapters come from the first input only.
  if (Files.InputFileCount == 0) return;
  const AVFormatContext* input = Files.InputFiles[0].get();
  // The end in the input's time is the seek plus the recording time. An unbounded recording stays
  // INT64_MAX rather than overflowing when added.
  const int64_t endUs =
      Timing.RecordingTimeUs == INT64_MAX ? INT64_MAX : Timing.SeekTimeUs + Timing.RecordingTimeUs;
  for (int file = 0; file < Files.OutputFileCount; ++file) {
    AVFormatContext* output = Files.OutputFiles[file].get();
    if (!KeepsChapters(output->oformat)) continue;
    for (unsigned i = 0; i < input->nb_chapters; ++i) {
      const AVChapter& chapter = *input->chapters[i];
      const auto times = ChapterTimes(chapter, Timing.SeekTimeUs, endUs);
      if (!times) continue;
      auto* copy = static_cast<AVChapter*>(AVUtilApi.av_mallocz(sizeof(AVChapter)));
      if (!copy) throw FFMpegException("av_malloc fail");
      // The id and time base are kept; only start and end are moved by the seek and cut at the
      // end.
      copy->id = chapter.id;
      copy->time_base = chapter.time_base;
      std::tie(copy->start, copy->end) = *times;
      // A copy whose metadata cannot be copied is freed before the throw; nothing is added to the
      // output.
      if (AVUtilApi.av_dict_copy(&copy->metadata, chapter.metadata, 0) < 0) {
        FreeChapter(copy);
        throw FFMpegException("av_malloc fail");
      }
      AddChapter(output, copy);
    }
  }
}

// Matroska keeps a cover as an attached file named "cover", which players
// and the libraries show as the cover art.
void TMuxStage::AttachCover(AVStream* stream, const AVPacket& picture) {
  // The stream keeps its codec_id but becomes an attachment. The picture's bytes go into
  // extradata, followed by zeroed padding, and any extradata copied from the input is freed first.
  AVCodecParameters* parameters = stream->codecpar;
  const AVCodecID codec = parameters->codec_id;
  parameters->codec_type = AVMEDIA_TYPE_ATTACHMENT;
  AVUtilApi.av_freep(&parameters->extradata);
  parameters->extradata = static_cast<uint8_t*>(
      AVUtilApi.av_mallocz(static_cast<size_t>(picture.size) + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!parameters->extradata) FailTranscode("av_malloc fail");
  std::memcpy(parameters->extradata, picture.data, picture.size);
  parameters->extradata_size = picture.size;
  const bool png = codec == AV_CODEC_ID_PNG;
  const bool bmp = codec == AV_CODEC_ID_BMP;
  // The name and MIME type follow the codec, with JPEG when it is neither PNG nor BMP.
  AVUtilApi.av_dict_set(&stream->metadata, "filename",
                        png   ? "cover.png"
                        : bmp ? "cover.bmp"
                              : "cover.jpg",
                        0);
  AVUtilApi.av_dict_set(&stream->metadata, "mimetype",
                        png   ? "image/png"
                        : bmp ? "image/bmp"
                              : "image/jpeg",
                        0);
}

// A cover the muxer does not take spoils nothing else: it is left out.
void TMuxStage::WriteCovers() {
  // One packet serves every cover: referenced for each write and unreferenced after it.
  const TPacketPtr packet(AVCodecApi.av_packet_alloc());
  if (!packet) FailTranscode("av_mallocz fail");
  for (const TCover& cover : covers_) {
    if (AVCodecApi.av_packet_ref(packet.get(), cover.Picture) < 0) FailTranscode("av_mallocz fail");
    packet->stream_index = cover.Stream;
    // Each cover is one key packet at time 0 on its own stream.
    packet->pts = packet->dts = 0;
    packet->flags |= AV_PKT_FLAG_KEY;
    ClearLibraryErrorLine();
    const int result =
        AVFormatApi.av_interleaved_write_frame(Files.OutputFiles[cover.File].get(), packet.get());
    AVCodecApi.av_packet_unref(packet.get());
    // A failed cover is logged, not thrown; the remaining covers and the conversion go on. Covers
    // are not counted in PacketsWritten.
    if (result < 0)
      Log(TEngineLogLevel::Error,
          WithLibraryReason(
              Format("The cover of output file #%d could not be written", {cover.File}), result));
  }
}

// The chain configured for this output file and stream, in order. Each filter is given the
// previous filter's output parameters and time base.
void TMuxStage::CreateBitstreamFilters(const OutputStream& output) {
  const TBsfChain& chain = Job.Bsf.StreamBsfLists[output.FileIndex][output.StreamIndex];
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
    // A filter whose init fails is left out of the chain, and the next filter gets the same input
    // as this one would have.
    if (result < 0) {
      // A filter that cannot take this stream would fail on every packet:
      // fatal with -xerror, otherwise packets pass it by unchanged.
      LogLibraryFailure(BsfFailureText(filter, output, result));
      continue;
    }
    parameters = context->par_out;
    timeBase = context->time_base_out;
    // Each filter keeps its own packet, at the same index, for the packets it yields.
    Of(output).Filters.push_back(std::move(context));
    Of(output).FilterOutput.push_back(std::move(filtered));
  }
  // The stream takes the last filter's output parameters, so the header describes the filtered
  // stream. This happens only when at least one filter was kept.
  if (!Of(output).Filters.empty())
    AVCodecApi.avcodec_parameters_copy(output.Stream->codecpar, parameters);
}

void TMuxStage::WriteHeaders() {
  bool allRtp = true;
  for (int file = 0; file < Files.OutputFileCount; ++file) {
    AVFormatContext* output = Files.OutputFiles[file].get();
    // The options pass in and out, so avformat_write_header can leave the ones it did not use in
    // the dictionary.
    TDictionaryPtr options = Job.MuxerOptionsFor(output);
    ClearLibraryErrorLine();
    const int result = AVFormatApi.avformat_write_header(output, InOut(options));
    ThrowOnLibraryError(
        result, Format("Could not write header for output file #%d (incorrect codec parameters ?)",
                       {file}));
    // An RTP-only job also needs the description for the receiver; any other muxer stops it being
    // printed.
    if (std::strcmp(output->oformat->name, "rtp") != 0) allRtp = false;
  }
  if (allRtp && Job.OnJobLog) {
    char sdp[SdpBufferSize] = {};
    // Holds one pointer per output, so OutputFileCount must not exceed MaxFiles.
    std::array<AVFormatContext*, MaxFiles> outputs{};
    for (int file = 0; file < Files.OutputFileCount; ++file)
      outputs[file] = Files.OutputFiles[file].get();
    AVFormatApi.av_sdp_create(outputs.data(), Files.OutputFileCount, sdp, sizeof sdp);
    Log(TEngineLogLevel::Info, "SDP: " + TrimBlanksAndControls(sdp));
  }
}

void TMuxStage::DumpOutput(int fileIndex) {
  AVFormatContext* output = Files.OutputFiles[fileIndex].get();
  // The last argument marks the context as an output; a null url prints as empty.
  AVFormatApi.av_dump_format(output, fileIndex, output->url ? output->url : "", 1);
}

void TMuxStage::Write(const OutputStream& output, AVPacket* packet) {
  std::vector<std::string> failures;
  {
    // The lock covers both filtering and muxing, so packets from the encoders' thread and the copy
    // path never enter a filter or the muxer at the same time.
    std::lock_guard lock(Transcode.OutputLock);
    FilterAndWrite(output, packet, 0);
    // Failures gathered while the lock is held are swapped out, leaving filterFailures_ empty for
    // the next packet.
    failures.swap(filterFailures_);
  }
  // Told outside the lock: a log handler may take its time.
  for (const std::string& failure : failures) LogLibraryFailure(failure);
}

// Runs the packet through the chain from the given filter on; every packet
// the last filter gives goes to the muxer. Each filter has one packet of its
// own that is reused, so a chain allocates nothing per packet.
void TMuxStage::FilterAndWrite(const OutputStream& output, AVPacket* packet, size_t stage) {
  // Past the last filter the packet is written. With no filters this is the first call, and the
  // packet goes straight to the muxer.
  if (stage == Of(output).Filters.size()) {
    WriteFiltered(output, packet);
    return;
  }
  AVBSFContext* context = Of(output).Filters[stage].get();
  const int sent = AVCodecApi.av_bsf_send_packet(context, packet);
  // A packet the filter refuses goes on to the next stage as the filter left it, and the failure
  // is queued for Write to log.
  if (sent < 0) {
    filterFailures_.push_back(BsfFailureText(context->filter, output, sent));
    FilterAndWrite(output, packet, stage + 1);  // on as the filter left it
    return;
  }
  AVPacket* filtered = Of(output).FilterOutput[stage].get();
  // A filter may yield no packet yet, one, or several. Each goes down the rest of the chain and is
  // then unreferenced so the same packet can be reused.
  while (AVCodecApi.av_bsf_receive_packet(context, filtered) >= 0) {
    FilterAndWrite(output, filtered, stage + 1);
    AVCodecApi.av_packet_unref(filtered);
  }
}

void TMuxStage::WriteFiltered(const OutputStream& output, AVPacket* packet) {
  // The end of the latest packet in the stream's time base, using pts or else dts. It only grows:
  // pts 9000 with duration 3000 gives 12000.
  const int64_t position = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  if (position != AV_NOPTS_VALUE)
    Of(output).Position = std::max(Of(output).Position, position + packet->duration);
  ClearLibraryErrorLine();
  const int result =
      AVFormatApi.av_interleaved_write_frame(Files.OutputFiles[output.FileIndex].get(), packet);
  // Unlike a cover, a stream packet that cannot be written stops the transcode.
  if (result < 0) throw FFMpegException(WriteErrorText(result));
  // RefuseEmptyOutputs counts these.
  ++Of(output).PacketsWritten;
}

std::string TMuxStage::BsfFailureText(const AVBitStreamFilter* filter, const OutputStream& output,
                                      int code) const {
  // The codec is named as "copy" when the stream has no encoder codec.
  return FormatOpenError(Format("%s failed for stream %d, codec %s",
                                {filter->name, output.StreamIndex,
                                 output.Encoder->codec ? output.Encoder->codec->name : "copy"}),
                         code);
}

void TMuxStage::CopyPacket(OutputStream& output, InputStream& input, const AVPacket* packet,
                           int dataSize) {
  // A copied stream starts on a key packet; packets before the first written one that are not key
  // packets are dropped.
  if (output.FrameNumber == 0 && !(packet->flags & AV_PKT_FLAG_KEY)) return;
  const AVMediaType kind = input.Stream->codecpar->codec_type;
  {
    // The encoders' thread adds to the same figures.
    std::lock_guard lock(Transcode.OutputLock);
    if (kind == AVMEDIA_TYPE_AUDIO) Stats.AudioSize += dataSize;
    if (kind == AVMEDIA_TYPE_VIDEO) Stats.VideoSize += dataSize;
  }
  if (kind == AVMEDIA_TYPE_VIDEO) ++output.SyncOpts;
  AVPacket* copy = Transcode.Tables.Buffers.OutPacket.get();
  if (AVCodecApi.av_packet_ref(copy, packet) < 0) throw FFMpegException("av_malloc fail");
  const AVRational from = input.Stream->time_base;
  const AVRational to = output.Stream->time_base;
  // Encoded streams start their clock at the seek time; copied packets go
  // on the same clock.
  const int64_t start = AVUtilApi.av_rescale_q(Timing.SeekTimeUs, Microseconds, to);
  copy->stream_index = output.StreamIndex;
  // A missing pts stays missing. A missing dts is taken from the input's current time, input.Pts,
  // which is in microseconds.
  copy->pts =
      Present(packet->pts) ? AVUtilApi.av_rescale_q(packet->pts, from, to) - start : AV_NOPTS_VALUE;
  copy->dts = (Present(packet->dts) ? AVUtilApi.av_rescale_q(packet->dts, from, to)
                                    : AVUtilApi.av_rescale_q(input.Pts, Microseconds, to)) -
              start;
  copy->duration = AVUtilApi.av_rescale_q(packet->duration, from, to);
  Write(output, copy);
  // Counted only after the write, so the key-packet check above applies until a packet has gone
  // out.
  ++output.FrameNumber;
}

void TMuxStage::WriteTrailers() {
  for (int file = 0; file < Files.OutputFileCount; ++file) {
    AVFormatContext* output = Files.OutputFiles[file].get();
    ClearLibraryErrorLine();
    int result = AVFormatApi.av_write_trailer(output);
    // The flush after the trailer brings out errors in the buffered writes, such as a full disk,
    // through pb->error.
    if (result >= 0 && output->pb) {
      AVFormatApi.avio_flush(output->pb);
      result = output->pb->error;
    }
    if (result < 0) throw FFMpegException(WriteErrorText(result));
  }
}

// A file with a header and no picture or sound (a size limit below the
// header, no frames asked for, a start past the end) is no output.
void TMuxStage::RefuseEmptyOutputs() const {
  for (int file = 0; file < Files.OutputFileCount; ++file) {
    const bool written = std::any_of(
        Transcode.Tables.OutputStreamTable.begin(), Transcode.Tables.OutputStreamTable.end(),
        [this, file](const auto& output) {
          // Streams without a record in streams_ never passed WriteFiltered and count as
          // unwritten; covers written by WriteCovers do not count either.
          return output->FileIndex == file && output->Index < static_cast<int>(streams_.size()) &&
                 streams_[output->Index].PacketsWritten > 0;
        });
    if (!written) throw FFMpegException("Output file is empty, nothing was encoded");
  }
}

TMuxStage::TMuxedStream& TMuxStage::Of(const OutputStream& output) {
  // Records are kept by the output stream's Index, up to the size of the output stream table.
  return RecordOf(streams_, output.Index, Transcode.Tables.OutputStreamTable.size());
}

int64_t TMuxStage::Position(const OutputStream& output) const {
  // A stream without a record reports 0; this const path never creates one.
  return output.Index < static_cast<int>(streams_.size()) ? streams_[output.Index].Position : 0;
}

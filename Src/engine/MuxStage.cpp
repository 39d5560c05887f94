#include "MuxStage.h"

TMuxStage::TMuxStage(TCustomFFmpeg& job, TTranscode& transcode) : TStage(job, transcode) {}
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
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
constexpr int SdpBufferSize = 2048;

const char* DictionaryText(AVDictionary* dictionary, const char* key) {
  const AVDictionaryEntry* entry = AVUtilApi.av_dict_get(dictionary, key, nullptr, 0);
  return entry ? entry->value : nullptr;
}

std::string TrimBlanksAndControls(const char* text) {
  std::string result(text);
  const auto blank = [](unsigned char c) { return c <= ' '; };
  while (!result.empty() && blank(result.back())) result.pop_back();
  size_t start = 0;
  while (start < result.size() && blank(result[start])) ++start;
  return result.substr(start);
}
}  // namespace

std::string WriteErrorText(int code) {
  return WithLibraryReason(FormatOpenError("av_interleaved_write_frame()", code), code);
}

void GrowBuffer(std::vector<uint8_t>& buffer, size_t size, const char* failure) {
  if (buffer.size() >= size) return;
  try {
    buffer.resize(size);
  } catch (const std::bad_alloc&) {
    throw FFMpegException(failure);
  }
}

void TMuxStage::CopyMetaData() {
  static const char* const Keys[] = {"title", "artist", "copyright", "comment",
                                     "album", "date",   "track",     "genre"};
  for (int index = 0; index < Job.Maps.MetaDataMapCount; ++index) {
    const TMetaDataMap& map = Job.Maps.MetaDataMaps[index];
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
    if (result < 0) {
      // A filter that cannot take this stream would fail on every packet:
      // fatal with -xerror, otherwise packets pass it by unchanged.
      LogLibraryFailure(BsfFailureText(filter, output, result));
      continue;
    }
    parameters = context->par_out;
    timeBase = context->time_base_out;
    Of(output).Filters.push_back(std::move(context));
    Of(output).FilterOutput.push_back(std::move(filtered));
  }
  if (!Of(output).Filters.empty())
    AVCodecApi.avcodec_parameters_copy(output.Stream->codecpar, parameters);
}

void TMuxStage::WriteHeaders() {
  bool allRtp = true;
  for (int file = 0; file < Files.OutputFileCount; ++file) {
    AVFormatContext* output = Files.OutputFiles[file].get();
    TDictionaryPtr options = Job.MuxerOptionsFor(output);
    ClearLibraryErrorLine();
    const int result = AVFormatApi.avformat_write_header(output, InOut(options));
    ThrowOnLibraryError(
        result, Format("Could not write header for output file #%d (incorrect codec parameters ?)",
                       {file}));
    if (std::strcmp(output->oformat->name, "rtp") != 0) allRtp = false;
  }
  if (allRtp && Job.OnJobLog) {
    char sdp[SdpBufferSize] = {};
    std::array<AVFormatContext*, MaxFiles> outputs{};
    for (int file = 0; file < Files.OutputFileCount; ++file)
      outputs[file] = Files.OutputFiles[file].get();
    AVFormatApi.av_sdp_create(outputs.data(), Files.OutputFileCount, sdp, sizeof sdp);
    Log(TEngineLogLevel::Info, "SDP: " + TrimBlanksAndControls(sdp));
  }
}

void TMuxStage::DumpOutput(int fileIndex) {
  AVFormatContext* output = Files.OutputFiles[fileIndex].get();
  AVFormatApi.av_dump_format(output, fileIndex, output->url ? output->url : "", 1);
}

void TMuxStage::Write(const OutputStream& output, AVPacket* packet) {
  FilterAndWrite(output, packet, 0);
}

// Runs the packet through the chain from the given filter on; every packet
// the last filter gives goes to the muxer. Each filter has one packet of its
// own that is reused, so a chain allocates nothing per packet.
void TMuxStage::FilterAndWrite(const OutputStream& output, AVPacket* packet, size_t stage) {
  if (stage == Of(output).Filters.size()) {
    WriteFiltered(output, packet);
    return;
  }
  AVBSFContext* context = Of(output).Filters[stage].get();
  const int sent = AVCodecApi.av_bsf_send_packet(context, packet);
  if (sent < 0) {
    LogLibraryFailure(BsfFailureText(context->filter, output, sent));
    FilterAndWrite(output, packet, stage + 1);  // on as the filter left it
    return;
  }
  AVPacket* filtered = Of(output).FilterOutput[stage].get();
  while (AVCodecApi.av_bsf_receive_packet(context, filtered) >= 0) {
    FilterAndWrite(output, filtered, stage + 1);
    AVCodecApi.av_packet_unref(filtered);
  }
}

void TMuxStage::WriteFiltered(const OutputStream& output, AVPacket* packet) {
  const int64_t position = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  if (position != AV_NOPTS_VALUE)
    Of(output).Position = std::max(Of(output).Position, position + packet->duration);
  ClearLibraryErrorLine();
  const int result =
      AVFormatApi.av_interleaved_write_frame(Files.OutputFiles[output.FileIndex].get(), packet);
  if (result < 0) throw FFMpegException(WriteErrorText(result));
  ++Of(output).PacketsWritten;
}

std::string TMuxStage::BsfFailureText(const AVBitStreamFilter* filter, const OutputStream& output,
                                      int code) const {
  return FormatOpenError(Format("%s failed for stream %d, codec %s",
                                {filter->name, output.StreamIndex,
                                 output.Encoder->codec ? output.Encoder->codec->name : "copy"}),
                         code);
}

void TMuxStage::CopyPacket(OutputStream& output, InputStream& input, const AVPacket* packet,
                           int dataSize) {
  if (output.FrameNumber == 0 && !(packet->flags & AV_PKT_FLAG_KEY)) return;
  const AVMediaType kind = input.Stream->codecpar->codec_type;
  if (kind == AVMEDIA_TYPE_AUDIO) Stats.AudioSize += dataSize;
  if (kind == AVMEDIA_TYPE_VIDEO) {
    Stats.VideoSize += dataSize;
    ++output.SyncOpts;
  }
  AVPacket* copy = Transcode.Tables.Buffers.OutPacket.get();
  if (AVCodecApi.av_packet_ref(copy, packet) < 0) throw FFMpegException("av_malloc fail");
  const AVRational from = input.Stream->time_base;
  const AVRational to = output.Stream->time_base;
  // Encoded streams start their clock at the seek time; copied packets go
  // on the same clock.
  const int64_t start = AVUtilApi.av_rescale_q(Timing.SeekTimeUs, Microseconds, to);
  copy->stream_index = output.StreamIndex;
  copy->pts =
      Present(packet->pts) ? AVUtilApi.av_rescale_q(packet->pts, from, to) - start : AV_NOPTS_VALUE;
  copy->dts = (Present(packet->dts) ? AVUtilApi.av_rescale_q(packet->dts, from, to)
                                    : AVUtilApi.av_rescale_q(input.Pts, Microseconds, to)) -
              start;
  copy->duration = AVUtilApi.av_rescale_q(packet->duration, from, to);
  Write(output, copy);
  ++output.FrameNumber;
}

void TMuxStage::WriteTrailers() {
  for (int file = 0; file < Files.OutputFileCount; ++file) {
    AVFormatContext* output = Files.OutputFiles[file].get();
    ClearLibraryErrorLine();
    int result = AVFormatApi.av_write_trailer(output);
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
          return output->FileIndex == file && output->Index < static_cast<int>(streams_.size()) &&
                 streams_[output->Index].PacketsWritten > 0;
        });
    if (!written) throw FFMpegException("Output file is empty, nothing was encoded");
  }
}

TMuxStage::TMuxedStream& TMuxStage::Of(const OutputStream& output) {
  return RecordOf(streams_, output.Index, Transcode.Tables.OutputStreamTable.size());
}

int64_t TMuxStage::Position(const OutputStream& output) const {
  return output.Index < static_cast<int>(streams_.size()) ? streams_[output.Index].Position : 0;
}

/*
 * Opens the encoder of each output stream, hands it frames or subtitles, and passes every packet
 * it returns to the mux stage. Before Open, AddHdrParams and QuietenX265 edit the stream's stored
 * EncoderOptions, and OpenPassLogFile either opens the pass-1 statistics file or loads the pass-2
 * text into stats_in. Open opens the encoder through OpenEncoder and, when the encoder refuses the
 * HDR parameters, restores the option list and tries once more. Send drains the encoder after each
 * frame, records what the packet's side data says for the progress report under
 * Transcode.OutputLock, and writes the pass-1 statistics. The state of each output lives in
 * streams_, reached through Of by the output's Index.
 */
#include "EncodeStage.h"

TEncodeStage::TEncodeStage(TCustomFFmpeg& job, TTranscode& transcode) : TStage(job, transcode) {}
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include "FFMpegException.h"
#include "LibraryLock.h"
#include "StageClock.h"
#include "Transcode.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LibraryErrors.h"
#include "binding/MyUtilHlpr.h"
#include "platform/Format.h"
#include "platform/Thread.h"

extern "C" {
#include <libavutil/intreadwrite.h>
}

namespace {
constexpr size_t MaxLogFileNameLength = 1023;
// The private option of encoders that keep their own two-pass statistics.
constexpr const char* StatisticsFileOption = "stats";
constexpr int SubtitleBufferSize = 65536;
// On the 90 kHz clock DVB subtitles are timed by, one millisecond is 90 ticks.
constexpr int DvbSubtitleTicksPerMs = 90;
}  // namespace

void TEncodeStage::OpenPassLogFile(const OutputStream& output, int outputIndex) {
  AVCodecContext* enc = output.Encoder;
  // Only encoders flagged for pass 1 or pass 2 get a log; when both flags are set, the pass-1
  // branch below wins.
  if (!(enc->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2))) return;
  // For example, with no prefix given and outputIndex 2 the name is "ffmpeg2pass-2.log".
  std::string name =
      (Stats.PassLogFileName.empty() ? std::string("ffmpeg2pass") : Stats.PassLogFileName) + "-" +
      std::to_string(outputIndex) + ".log";
  // A name longer than 1023 characters loses its tail, including the ".log" ending.
  if (name.size() > MaxLogFileNameLength) name.resize(MaxLogFileNameLength);
  // This must happen before Open, so that the option is in EncoderOptions when avcodec_open2 reads
  // it.
  LetEncoderKeepItsStatistics(output, name);
  if (enc->flags & AV_CODEC_FLAG_PASS1) {
    Of(output).LogFile.reset(MyUtilApi.my_fopen(name.c_str(), "w"));
    if (!Of(output).LogFile) FailTranscode("creat file fail: " + name);
    return;
  }
  const TFilePtr file(MyUtilApi.my_fopen(name.c_str(), "r"));
  if (!file) FailTranscode("creat open fail: " + name);
  MyUtilApi.my_fseek(file.get(), 0, SEEK_END);
  // When ftell fails its negative result is clamped to 0, so the encoder gets empty statistics
  // text.
  const long size = std::max(0L, MyUtilApi.my_ftell(file.get()));
  MyUtilApi.my_fseek(file.get(), 0, SEEK_SET);
  TLibraryMemoryPtr<char> text(
      static_cast<char*>(AVUtilApi.av_malloc(static_cast<size_t>(size) + 1)));
  if (!text) FailTranscode("Could not allocate log buffer");
  const size_t read = MyUtilApi.my_fread(text.get(), 1, static_cast<size_t>(size), file.get());
  // The text is terminated at the bytes actually read, which may be fewer than size.
  text.get()[read] = 0;
  // The encoder context owns the text from here; its deleter frees it.
  TLibraryMemoryPtr<char> previous(enc->stats_in);
  enc->stats_in = text.release();
}

// Encoders such as libx264 write and read a statistics file of their own
// instead of the text the encoder context carries; they get the log file's
// name, so that the prefix holds for them too and jobs never share a file.
void TEncodeStage::LetEncoderKeepItsStatistics(const OutputStream& output,
                                               const std::string& name) {
  const AVCodecContext* enc = output.Encoder;
  // Before the encoder is opened, the context may not have its codec set yet, so the codec is
  // looked up by id.
  const AVCodec* codec = enc->codec ? enc->codec : AVCodecApi.avcodec_find_encoder(enc->codec_id);
  if (!codec || !codec->priv_class) return;
  const AVClass* fakeObject = codec->priv_class;
  // AV_OPT_SEARCH_FAKE_OBJ searches the private class itself, without needing an instance of it.
  if (!AVUtilApi.av_opt_find(&fakeObject, StatisticsFileOption, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
    return;
  TDictionaryPtr& options =
      FileStreams.Outputs[output.FileIndex].Streams[output.StreamIndex].EncoderOptions;
  // AV_DICT_DONT_OVERWRITE keeps a "stats" value the user already gave.
  AVUtilApi.av_dict_set(InOut(options), StatisticsFileOption, name.c_str(), AV_DICT_DONT_OVERWRITE);
}

void TEncodeStage::Open(const OutputStream& output) {
  AVCodecContext* enc = output.Encoder;
  const AVCodec* codec = enc->codec ? enc->codec : AVCodecApi.avcodec_find_encoder(enc->codec_id);
  if (!codec)
    FailTranscode(Format("Unsupported codec for output stream #%d.%d",
                         {output.FileIndex, output.StreamIndex}));
  // With ThreadCount 0 the cores are shared out, and the video encoder takes the share the
  // transcode worked out.
  if (enc->codec_type == AVMEDIA_TYPE_VIDEO && Job.Runtime.ThreadCount == 0)
    enc->thread_count = Transcode.Threads.VideoEncoder;
  // A sound encoder without a valid time base counts in samples: at 48000 Hz that is 1/48000.
  if (enc->codec_type == AVMEDIA_TYPE_AUDIO && (enc->time_base.num <= 0 || enc->time_base.den <= 0))
    enc->time_base = AVRational{1, enc->sample_rate};
  int result = OpenEncoder(output, codec);
  // The second attempt happens only when AddHdrParams added something, and happens only once.
  if (result < 0 && Of(output).HdrParamsList) {
    LeaveOutHdrParams(output, result);
    result = OpenEncoder(output, codec);
  }
  ThrowOnLibraryError(result,
                      Format("Error while opening codec for output stream #%d.%d - maybe incorrect "
                             "parameters such as bit_rate, rate, width or height",
                             {output.FileIndex, output.StreamIndex}));
  Of(output).Packet.reset(AVCodecApi.av_packet_alloc());
  if (!Of(output).Packet) FailTranscode("av_mallocz fail");
  // Stats.ExtraSize adds up the extradata of every encoder, since each output stream passes
  // through here.
  Stats.ExtraSize += enc->extradata_size;
  // The stream's parameters and time base are taken from the encoder only after it has opened,
  // because opening can set extradata and the time base.
  AVCodecApi.avcodec_parameters_from_context(output.Stream->codecpar, enc);
  output.Stream->time_base = enc->time_base;
}

int TEncodeStage::OpenEncoder(const OutputStream& output, const AVCodec* codec) {
  // avcodec_open2 is given a copy, so the stored options stay whole for a retry.
  TDictionaryPtr options;
  AVUtilApi.av_dict_copy(
      InOut(options),
      FileStreams.Outputs[output.FileIndex].Streams[output.StreamIndex].EncoderOptions.get(), 0);
  // The library lock serialises encoder opening with the job's other library calls that take it.
  std::lock_guard lock(LibraryLock());
  ClearLibraryErrorLine();
  // Leaves in options what the encoder did not take.
  return AVCodecApi.avcodec_open2(output.Encoder, codec, InOut(options));
}

void TEncodeStage::AddHdrParams(const OutputStream& output, const char* listName,
                                const std::string& params) {
  if (params.empty()) return;
  TDictionaryPtr& options =
      FileStreams.Outputs[output.FileIndex].Streams[output.StreamIndex].EncoderOptions;
  TEncodedStream& stream = Of(output);
  // This records the list and its earlier value, so that LeaveOutHdrParams can put the earlier
  // value back.
  stream.HdrParamsList = listName;
  const AVDictionaryEntry* before = AVUtilApi.av_dict_get(options.get(), listName, nullptr, 0);
  if (before) stream.ListBefore = before->value;
  // For example, before "crf=20" and params "max-cll=1000,400" give "crf=20:max-cll=1000,400".
  const std::string list = before ? std::string(before->value) + ":" + params : params;
  AVUtilApi.av_dict_set(InOut(options), listName, list.c_str(), 0);
}

void TEncodeStage::QuietenX265(const OutputStream& output) {
  if (!output.Encoder->codec || std::strcmp(output.Encoder->codec->name, "libx265") != 0 ||
      VerbosityReaches(TEngineLogLevel::Debug))
    return;
  TDictionaryPtr& options =
      FileStreams.Outputs[output.FileIndex].Streams[output.StreamIndex].EncoderOptions;
  const AVDictionaryEntry* list = AVUtilApi.av_dict_get(options.get(), "x265-params", nullptr, 0);
  const std::string before = list ? list->value : "";
  // A log level the user named in the list is left as it is.
  if (before.find("log-level") != std::string::npos) return;
  const std::string quiet = before.empty() ? "log-level=error" : before + ":log-level=error";
  AVUtilApi.av_dict_set(InOut(options), "x265-params", quiet.c_str(), 0);
}

// The encoder's list as it was before the HDR parameters, and why.
void TEncodeStage::LeaveOutHdrParams(const OutputStream& output, int refusal) {
  TEncodedStream& stream = Of(output);
  TDictionaryPtr& options =
      FileStreams.Outputs[output.FileIndex].Streams[output.StreamIndex].EncoderOptions;
  // A null value removes the entry when the list did not exist before.
  AVUtilApi.av_dict_set(InOut(options), stream.HdrParamsList,
                        stream.ListBefore ? stream.ListBefore->c_str() : nullptr, 0);
  stream.HdrParamsList = nullptr;
  Log(TEngineLogLevel::Error,
      WithLibraryReason(Format("The encoder of output stream #%d.%d refused the HDR10 metadata; "
                               "converting without it",
                               {output.FileIndex, output.StreamIndex}),
                        refusal));
}

void TEncodeStage::TakeSubtitleHeader(const OutputStream& output, InputStream& source) {
  AVCodecContext* enc = output.Encoder;
  const AVCodecContext* dec = source.Decoder;
  // A header the encoder already has is kept. Otherwise the decoder is opened here so that it has
  // made its header before it is copied.
  if (enc->subtitle_header) return;
  Transcode.Decode.Open(source);
  if (!dec->subtitle_header || dec->subtitle_header_size <= 0) return;
  // The extra zeroed byte terminates the header as text.
  enc->subtitle_header = static_cast<uint8_t*>(AVUtilApi.av_mallocz(dec->subtitle_header_size + 1));
  if (!enc->subtitle_header) FailTranscode("Could not allocate the subtitle header");
  std::memcpy(enc->subtitle_header, dec->subtitle_header, dec->subtitle_header_size);
  enc->subtitle_header_size = dec->subtitle_header_size;
}

// Hands a frame (none: the end) to the encoder and writes every packet it
// gives back. Returns the size of the last packet, 0 when none came.
int TEncodeStage::Send(const OutputStream& output, const AVFrame* frame, int64_t* statistic) {
  AVCodecContext* enc = output.Encoder;
  ClearLibraryErrorLine();
  const int sent = AVCodecApi.avcodec_send_frame(enc, frame);
  // AVERROR_EOF from sending means the encoder is already draining; the loop still collects what
  // remains.
  if (sent < 0 && sent != AVERROR_EOF) return sent;
  AVPacket* packet = Of(output).Packet.get();
  int lastSize = 0;
  for (;;) {
    // A drain can take long: a pause holds between its packets.
    if (!frame) TThread::PausePoint();
    const int received = AVCodecApi.avcodec_receive_packet(enc, packet);
    // EAGAIN means the encoder wants more input, and EOF means it is fully drained; neither is an
    // error.
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
    if (received < 0) return received;
    // Each picture lasts one tick of the encoder's clock; muxers that keep
    // durations would otherwise cut the last one off.
    if (enc->codec_type == AVMEDIA_TYPE_VIDEO && packet->duration <= 0) packet->duration = 1;
    lastSize = packet->size;
    // Packet times are converted from the encoder's clock to the stream's clock.
    AVCodecApi.av_packet_rescale_ts(packet, enc->time_base, output.Stream->time_base);
    packet->stream_index = output.StreamIndex;
    if (enc->codec_type == AVMEDIA_TYPE_VIDEO) WritePassStatistics(output);
    {
      // The progress report reads these on the job's thread.
      std::lock_guard lock(Transcode.OutputLock);
      NoteCodedPicture(output, packet);
      *statistic += packet->size;
    }
    Transcode.Mux.Write(output, packet);
  }
  return lastSize;
}

// Quality, picture type and plane errors travel as side data of the packet.
void TEncodeStage::NoteCodedPicture(const OutputStream& output, const AVPacket* packet) {
  TCodedPicture& coded = Of(output).Coded;
  coded.KeyFrame = packet->flags & AV_PKT_FLAG_KEY;
  size_t size = 0;
  const uint8_t* stats =
      AVCodecApi.av_packet_get_side_data(packet, AV_PKT_DATA_QUALITY_STATS, &size);
  // The side data holds a 32-bit little-endian quality, the picture type at byte 4, the error
  // count at byte 5, and 64-bit per-plane errors from byte 8 on.
  if (!stats || size < 8) return;
  coded.Quality = static_cast<int>(AV_RL32(stats));
  coded.PictureType = stats[4];
  // The count is capped at four planes and at what the side data holds: with size 24, only planes
  // 0 and 1 are read.
  const int errors = std::min<int>(stats[5], static_cast<int>(coded.Error.size()));
  for (int plane = 0; plane < errors && 8 + 8 * (plane + 1) <= static_cast<int>(size); ++plane) {
    coded.Error[plane] = AV_RL64(stats + 8 + 8 * static_cast<ptrdiff_t>(plane));
    Of(output).ErrorSum[plane] += coded.Error[plane];
  }
}

void TEncodeStage::WritePassStatistics(const OutputStream& output) {
  // stats_out is set only for pass 1, so the statistics are written only when the log file is
  // open.
  if (Of(output).LogFile && output.Encoder->stats_out)
    MyUtilApi.my_fprintf(Of(output).LogFile.get(), "%s", output.Encoder->stats_out);
}

void TEncodeStage::EncodeSubtitle(const OutputStream& output, InputStream& input,
                                  AVSubtitle& subtitle, int64_t pts) {
  // A subtitle without a time is dropped, with a log line or, under "xerror", an exception.
  if (pts == AV_NOPTS_VALUE) {
    LogLibraryFailure("Subtitle packets must have a pts");
    return;
  }
  std::vector<uint8_t>& buffer = subtitleOut_;
  GrowBuffer(buffer, SubtitleBufferSize, "av_malloc fail");
  AVCodecContext* enc = output.Encoder;
  const bool dvb = enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE;
  // A DVB subtitle becomes two packets: the page, then an empty page that clears it.
  const int count = dvb ? 2 : 1;
  const int64_t base =
      AVUtilApi.av_rescale_q(pts, input.Stream->time_base, output.Stream->time_base);
  for (int index = 0; index < count; ++index) {
    // The second DVB packet is an empty page: it clears the display.
    const unsigned rectCount = subtitle.num_rects;
    if (dvb && index == 1) subtitle.num_rects = 0;
    const int size =
        AVCodecApi.avcodec_encode_subtitle(enc, buffer.data(), SubtitleBufferSize, &subtitle);
    // num_rects is restored right after encoding, so the caller's subtitle comes back unchanged.
    subtitle.num_rects = rectCount;
    ThrowOnLibraryError(size, "Subtitle encoding failed");
    AVPacket* packet = Transcode.Tables.Buffers.OutPacket.get();
    if (AVCodecApi.av_new_packet(packet, size) < 0) throw FFMpegException("av_malloc fail");
    std::memcpy(packet->data, buffer.data(), size);
    packet->stream_index = output.StreamIndex;
    packet->pts = base;
    // Each DVB packet is placed at its display time on the 90 kHz clock: with start 0 and end 2000
    // ms, the clearing packet falls 180000 ticks (2 s) after base.
    if (dvb)
      packet->pts += AVUtilApi.av_rescale_q(
          DvbSubtitleTicksPerMs * static_cast<int64_t>(index == 0 ? subtitle.start_display_time
                                                                  : subtitle.end_display_time),
          AVRational{1, 90000}, output.Stream->time_base);
    packet->dts = packet->pts;
    // A single packet carries the display time, or the caption would never end.
    if (!dvb && subtitle.end_display_time > subtitle.start_display_time &&
        subtitle.end_display_time != UINT32_MAX)
      packet->duration =
          AVUtilApi.av_rescale_q(subtitle.end_display_time - subtitle.start_display_time,
                                 AVRational{1, 1000}, output.Stream->time_base);
    Transcode.Mux.Write(output, packet);
  }
}

TEncodeStage::TEncodedStream& TEncodeStage::Of(const OutputStream& output) {
  return RecordOf(streams_, output.Index, Transcode.Tables.OutputStreamTable.size());
}

const TCodedPicture& TEncodeStage::Coded(const OutputStream& output) const {
  // An output never opened here reads a zeroed record, and streams_ is not grown for it.
  static const TCodedPicture None;
  return output.Index < static_cast<int>(streams_.size()) ? streams_[output.Index].Coded : None;
}

const std::array<uint64_t, 4>& TEncodeStage::ErrorSum(const OutputStream& output) const {
  static const std::array<uint64_t, 4> None{};
  return output.Index < static_cast<int>(streams_.size()) ? streams_[output.Index].ErrorSum : None;
}

// The encoders are freed with their contexts; nothing of the transcode uses
// them after the trailers.
void TEncodeStage::Close() {
  // Only streams that are encoded have an encoder to free; copied streams are skipped.
  for (auto& output : Transcode.Tables.OutputStreamTable)
    if (output->EncodingNeeded)
      FileStreams.Outputs[output->FileIndex].Streams[output->StreamIndex].Encoder.reset();
}

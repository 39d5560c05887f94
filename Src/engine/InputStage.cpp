/*
 * Keeps one record per stream of every opened input in the transcode's input stream table, chooses
 * which file to read next, reads packets and corrects their times before decoding, and paces
 * inputs played at their own rate. Open must run first: it fills files_, clocks_ and the table,
 * which the other methods index. Per-stream state is indexed by a record's Index and per-file
 * state by FileIndex. The time offset changed on a jump belongs to the job's file tables, so it
 * applies to every stream of that file.
 */
#include "InputStage.h"

#include <algorithm>
#include <cmath>

#include "DecodeOrderStamps.h"
#include "FFMpegException.h"
#include "StageClock.h"
#include "Transcode.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/ColourTags.h"
#include "binding/LibraryErrors.h"
#include "platform/Format.h"
#include "platform/Thread.h"

namespace {
// A sentinel above any real time; when no output has a readable source, ChooseInputFile leaves
// smallestOutputTime at it.
constexpr double NoTime = 1e100;
// A stream up to 50 ms ahead of the wall clock is not held back.
constexpr int64_t RateEmulationSlackUs = 50000;
}  // namespace

// False for any negative or out-of-range file or stream number; StreamIndexOf makes no such check.
bool TInputStage::ValidStream(int file, int stream) const {
  return file >= 0 && file < static_cast<int>(files_.size()) && stream >= 0 &&
         stream < files_[file].StreamCount;
}

int TInputStage::StreamIndexOf(int file, int stream) const {
  return files_[file].FirstStream + stream;
}

bool TInputStage::Read(int file, AVPacket* packet) {
  AVFormatContext* input = Files.InputFiles[file].get();
  // Any read failure, an error as well as the end, marks the file finished, and ChooseInputFile
  // passes it over from then on.
  if (AVFormatApi.av_read_frame(input, packet) < 0) {
    files_[file].EofReached = true;
    return false;
  }
  if (Diagnostics.PacketDump)
    AVFormatApi.av_pkt_dump_log2(nullptr, AV_LOG_DEBUG, packet, Diagnostics.HexDump,
                                 input->streams[packet->stream_index]);
  return true;
}

int TInputStage::StreamOf(int file, const AVPacket* packet) const {
  const TInputFile& input = files_[file];
  // A stream added after Open has an index at or past StreamCount and gets -1.
  return packet->stream_index < input.StreamCount ? input.FirstStream + packet->stream_index : -1;
}

void TInputStage::Retime(InputStream& input, AVPacket* packet) {
  // Decode-order restamping runs first, so the offset, scale and jump handling see the rebuilt
  // times.
  if (clocks_[input.Index].DecodeOrder) RestampInDecodeOrder(input, packet);
  AdjustPacketTimestamps(input, packet);
}

TInputStage::TInputStage(TCustomFFmpeg& job, TTranscode& transcode) : TStage(job, transcode) {}

// The first pass sets FirstStream to the running total: files of 2 and 3 streams get 0 and 2, so
// the second file's stream 1 sits at table index 3.
void TInputStage::Open() {
  TTranscodeTables& tables = Transcode.Tables;
  int streamCount = 0;
  files_.resize(Files.InputFileCount);
  for (int file = 0; file < Files.InputFileCount; ++file) {
    files_[file].FirstStream = streamCount;
    files_[file].StreamCount = static_cast<int>(Files.InputFiles[file]->nb_streams);
    streamCount += files_[file].StreamCount;
  }
  for (int file = 0; file < Files.InputFileCount; ++file) {
    for (int stream = 0; stream < files_[file].StreamCount; ++stream) {
      auto input = std::make_unique<InputStream>();
      input->FileIndex = file;
      input->StreamIndex = stream;
      input->Stream = Files.InputFiles[file]->streams[stream];
      input->Decoder = Job.InputDecoderContext(file, stream);
      input->RateEmulation = Job.InputRateEmulation(file, stream);
      // Start is the wall-clock time from which EmulateRate measures the stream's progress.
      if (input->RateEmulation) input->Start = AVUtilApi.av_gettime();
      if (!input->Decoder) FailTranscode("av_mallocz fail");
      // Index is the table's size before the push, and clocks_ gains one entry in the same pass.
      input->Index = static_cast<int>(tables.InputStreamTable.size());
      Transcode.Pictures.OpenInput(*input, FileStreams.Inputs[file][stream].Orientation);
      TStreamClock& clock = clocks_.emplace_back();
      clock.DecodeOrder = StampsInDecodeOrder(Files.InputFiles[file].get(), stream);
      if (clock.DecodeOrder && VerbosityReaches(TEngineLogLevel::Info))
        Log(TEngineLogLevel::Info,
            Format("Input stream #%d.%d has its times in decode order; its pictures are "
                   "timed by their count",
                   {file, stream}));
      tables.InputStreamTable.push_back(std::move(input));
    }
  }
}

// Each output is timed by its sync counter in the encoder time base when it is re-encoded video,
// otherwise by the muxer's position in the stream time base. Among outputs whose source file is
// unfinished, the file behind the smallest input pts (input sync) or the smallest output time
// wins. An output whose media kind has reached its frame cap ends the choice with -1 at once.
int TInputStage::ChooseInputFile(double& smallestOutputTime) {
  const TTranscodeTables& tables = Transcode.Tables;
  double smallestInputTime = NoTime;
  smallestOutputTime = NoTime;
  int chosen = -1;
  for (const auto& output : tables.OutputStreamTable) {
    const InputStream& source = *tables.InputStreamTable[output->SourceIndex];
    const AVCodecContext* enc = output->Encoder;
    const double outputTime =
        enc->codec_type == AVMEDIA_TYPE_VIDEO && output->EncodingNeeded
            ? output->SyncOpts * av_q2d(enc->time_base)
            : Transcode.Mux.Position(*output) * av_q2d(output->Stream->time_base);
    const double inputTime = static_cast<double>(source.Pts);
    if (!files_[source.FileIndex].EofReached) {
      if (inputTime < smallestInputTime) {
        smallestInputTime = inputTime;
        if (Timing.InputSync) chosen = source.FileIndex;
      }
      if (outputTime < smallestOutputTime) {
        smallestOutputTime = outputTime;
        if (!Timing.InputSync) chosen = source.FileIndex;
      }
    }
    const AVMediaType kind = enc->codec_type;
    if (kind >= 0 && kind < static_cast<int>(Timing.MaxFrames.size()) &&
        Timing.MaxFrames[kind] <= output->FrameNumber)
      return -1;
  }
  return chosen;
}

// One picture's length after the other from the first packet's decoding
// time: the decoder then times each picture it gives by the packets.
void TInputStage::RestampInDecodeOrder(const InputStream& input, AVPacket* packet) {
  // The clock starts from the first packet with a dts, else its pts; each packet then takes it and
  // loses its pts, and it advances by one frame duration: at 25 fps, 40000 µs in a 1/90000 time
  // base is 3600 ticks.
  int64_t& nextDts = clocks_[input.Index].DecodeOrderNextDts;
  const AVRational timeBase = input.Stream->time_base;
  if (!Present(nextDts)) nextDts = Present(packet->dts) ? packet->dts : packet->pts;
  if (!Present(nextDts)) return;  // nothing to start the clock from yet
  packet->dts = nextDts;
  packet->pts = AV_NOPTS_VALUE;
  const int64_t step = AVUtilApi.av_rescale_q(VideoFrameDurationUs(input.Decoder, input.Stream),
                                              Microseconds, timeBase);
  // At least one tick, so the times still rise when the duration rounds to zero in a coarse time
  // base.
  nextDts += std::max<int64_t>(step, 1);
}

// Applies the file's offset (kept in microseconds and rescaled here), then the stream's scale if
// one is set, then checks the dts against the stream's clock.
void TInputStage::AdjustPacketTimestamps(InputStream& input, AVPacket* packet) {
  const AVRational timeBase = input.Stream->time_base;
  int64_t& offset = Job.Files.InputTsOffsets[input.FileIndex];
  const int64_t streamOffset = AVUtilApi.av_rescale_q(offset, Microseconds, timeBase);
  if (Present(packet->dts)) packet->dts += streamOffset;
  if (Present(packet->pts)) packet->pts += streamOffset;
  // Streams or files beyond the scale table's bounds get 0, which means no scaling.
  const double scale = input.StreamIndex < MaxStreams && input.FileIndex < MaxFiles
                           ? Timing.InputTsScales[input.FileIndex][input.StreamIndex]
                           : 0;
  if (scale != 0) {
    if (Present(packet->dts))
      packet->dts = static_cast<int64_t>(std::nearbyint(static_cast<double>(packet->dts) * scale));
    if (Present(packet->pts))
      packet->pts = static_cast<int64_t>(std::nearbyint(static_cast<double>(packet->pts) * scale));
  }
  // A packet with no dts leaves the clock as it was.
  if (!Present(packet->dts)) return;
  int64_t dtsUs = AVUtilApi.av_rescale_q(packet->dts, timeBase, Microseconds);
  TStreamClock& clock = clocks_[input.Index];
  if (Present(clock.NextDts)) {
    const int64_t delta = dtsUs - clock.NextDts;
    // A jump is a gap from the expected dts beyond DtsDeltaThreshold seconds, or a step back of
    // more than 1 µs behind the last dts.
    const bool jumped = std::fabs(static_cast<double>(delta)) > Timing.DtsDeltaThreshold * 1e6 ||
                        dtsUs + 1 < clock.LastDts;
    // With a 10 s threshold, an expected 5000000 µs and a packet at 65000000, delta is 60000000:
    // the offset drops by 60 s, this packet moves back to 5000000, and later packets of the file
    // follow through the offset. With copied timestamps the jump is kept.
    if (jumped && !Timing.CopyTimestamps) {
      offset -= delta;
      if (VerbosityReaches(TEngineLogLevel::All))
        Log(TEngineLogLevel::Info,
            Format("timestamp discontinuity %d, new offset= %d", {delta, offset}));
      const int64_t streamDelta = AVUtilApi.av_rescale_q(delta, Microseconds, timeBase);
      packet->dts -= streamDelta;
      if (Present(packet->pts)) packet->pts -= streamDelta;
      dtsUs -= delta;
    }
  }
  // The clock keeps the corrected time; without a duration, the next dts is expected at this same
  // time.
  clock.LastDts = dtsUs;
  clock.NextDts =
      dtsUs +
      (packet->duration > 0 ? AVUtilApi.av_rescale_q(packet->duration, timeBase, Microseconds) : 0);
}

// Holds the stream back to the pace it plays at: the data's own time against
// the time since the set-up.
void TInputStage::EmulateRate(InputStream& input) {
  // Both values are in microseconds: a target of 2300000 with 2000000 elapsed sleeps 300 ms, while
  // a stream 30 ms ahead does not sleep.
  const int64_t target = input.Pts;
  const int64_t now = AVUtilApi.av_gettime() - input.Start;
  if (target - now > RateEmulationSlackUs) Sleep(static_cast<unsigned>((target - now) / 1000));
}

// The result is cached per stream, an empty one too, so the file is reopened at most once per
// stream. The first-picture fallback runs only when the container holds nothing and the stream is
// tagged with the SMPTE 2084 (PQ) transfer.
const THdrMetadata& TInputStage::HdrMetadata(const InputStream& input) {
  std::optional<THdrMetadata>& metadata =
      RecordOf(hdrMetadata_, input.Index, Transcode.Tables.InputStreamTable.size());
  if (metadata) return *metadata;
  metadata = StreamHdrMetadata(input.Stream);
  if (metadata->Empty() && ColourTagsOf(*input.Stream->codecpar).Transfer == AVCOL_TRC_SMPTE2084)
    metadata = FirstPictureHdrMetadata(Files.InputFiles[input.FileIndex].get(), input.StreamIndex);
  return *metadata;
}

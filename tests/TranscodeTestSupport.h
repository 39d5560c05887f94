/*
 * Gives the transcode tests a job to drive and a way to check what it wrote. Summarise opens a
 * file with the libraries, copies each stream's parameters into a TStreamSummary, then decodes
 * every packet of its audio and video streams, passing each frame to optional visitors for the
 * first video and first audio stream and to NoteFrame, which counts it and widens the stream's
 * time span. TTranscodeJob runs a recording job on the calling thread: Prepare opens the input,
 * applies option text and opens the output, in that order, and RunInline then starts the job and
 * turns its error into a test failure.
 */
#pragma once
// Shared by the transcode tests: generated clips, a job run inline from an
// input, options and an output, and a summary of a converted file made by
// decoding it completely with the libraries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "tests/media/MediaGen.h"

struct TStreamSummary {
  AVMediaType Kind = AVMEDIA_TYPE_UNKNOWN;
  AVCodecID CodecId = AV_CODEC_ID_NONE;
  int Width = 0;
  int Height = 0;
  int SampleRate = 0;
  int Channels = 0;
  int Frames = 0;         // decoded pictures, or decoded audio frames
  int64_t Samples = 0;    // decoded audio samples
  double StartSec = 1e9;  // earliest decoded timestamp
  double EndSec = 0;      // latest decoded timestamp plus its duration
  bool FirstPacketKey = false;
  AVRational SampleAspect{0, 1};  // the stream's, else the codec's; 0/1 unset
  int DecodeErrors = 0;           // packets or frames the decoder refused
  // With no timestamped frame StartSec keeps its 1e9 start, so Duration turns negative.
  double Duration() const { return EndSec - StartSec; }
};

struct TFileSummary {
  bool Opened = false;
  std::string FormatName;
  std::vector<TStreamSummary> Streams;
  int64_t Size = 0;
  int Count(AVMediaType kind) const {
    return static_cast<int>(std::count_if(Streams.begin(), Streams.end(),
                                          [kind](const auto& s) { return s.Kind == kind; }));
  }
  // The pointer points into Streams and stays valid only while the summary lives unchanged.
  const TStreamSummary* First(AVMediaType kind) const {
    for (const auto& stream : Streams)
      if (stream.Kind == kind) return &stream;
    return nullptr;
  }
};

// Called with every decoded picture of the first video stream.
using TPictureVisitor = std::function<void(const AVFrame* picture, int index)>;
// Called with every decoded frame of the first audio stream.
using TSoundVisitor = std::function<void(const AVFrame* frame)>;

namespace transcode_test {
// Every frame adds to Frames, but one with neither a best-effort timestamp nor a pts stops here,
// so its samples and times are not counted.
inline void NoteFrame(TStreamSummary& summary, const AVFrame* frame, AVRational timeBase,
                      const AVCodecContext* decoder, AVRational fallbackRate) {
  ++summary.Frames;
  int64_t timestamp = frame->best_effort_timestamp;
  if (timestamp == AV_NOPTS_VALUE) timestamp = frame->pts;
  if (timestamp == AV_NOPTS_VALUE) return;
  const double start = timestamp * av_q2d(timeBase);
  double duration = 0;
  // Audio lasts its sample count over the rate, 1024 samples at 44100 Hz being about 0.023 s;
  // video takes the packet duration in the stream time base, else the decoder's frame rate, else
  // the caller's fallback rate, else 0, so 25/1 gives 0.04 s.
  if (decoder->codec_type == AVMEDIA_TYPE_AUDIO) {
    summary.Samples += frame->nb_samples;
    duration = static_cast<double>(frame->nb_samples) / decoder->sample_rate;
  } else if (frame->pkt_duration > 0) {
    duration = frame->pkt_duration * av_q2d(timeBase);
  } else if (decoder->framerate.num > 0) {
    duration = av_q2d(av_inv_q(decoder->framerate));
  } else if (fallbackRate.num > 0 && fallbackRate.den > 0) {
    duration = av_q2d(av_inv_q(fallbackRate));
  }
  // min and max keep the earliest start and the latest end in whatever order frames arrive.
  summary.StartSec = std::min(summary.StartSec, start);
  summary.EndSec = std::max(summary.EndSec, start + duration);
}
}  // namespace transcode_test

inline TFileSummary Summarise(const std::string& fileName, const TPictureVisitor& visit = {},
                              const TSoundVisitor& hear = {}) {
  TFileSummary result;
  AVFormatContext* input = nullptr;
  // A file that cannot be opened gives a summary with Opened false and no streams.
  if (AVFormatApi.avformat_open_input(&input, fileName.c_str(), nullptr, nullptr) < 0)
    return result;
  // Its result is not checked; it fills in parameters that some formats give only in their
  // packets.
  AVFormatApi.avformat_find_stream_info(input, nullptr);
  result.Opened = true;
  result.FormatName = input->iformat->name;
  // Without an I/O context Size stays 0.
  if (input->pb) result.Size = AVFormatApi.avio_size(input->pb);
  std::vector<AVCodecContext*> decoders(input->nb_streams, nullptr);
  result.Streams.resize(input->nb_streams);
  int firstVideo = -1;
  int firstAudio = -1;
  for (unsigned index = 0; index < input->nb_streams; ++index) {
    const AVCodecParameters* parameters = input->streams[index]->codecpar;
    TStreamSummary& summary = result.Streams[index];
    summary.Kind = parameters->codec_type;
    summary.CodecId = parameters->codec_id;
    summary.Width = parameters->width;
    summary.Height = parameters->height;
    summary.SampleRate = parameters->sample_rate;
    summary.Channels = parameters->ch_layout.nb_channels;
    summary.SampleAspect = input->streams[index]->sample_aspect_ratio.num != 0
                               ? input->streams[index]->sample_aspect_ratio
                               : parameters->sample_aspect_ratio;
    if (summary.Kind == AVMEDIA_TYPE_VIDEO && firstVideo < 0) firstVideo = static_cast<int>(index);
    if (summary.Kind == AVMEDIA_TYPE_AUDIO && firstAudio < 0) firstAudio = static_cast<int>(index);
    // Only audio and video streams with a decoder get one; other streams are still read and their
    // first packet noted.
    const AVCodec* codec = AVCodecApi.avcodec_find_decoder(parameters->codec_id);
    if (!codec || (summary.Kind != AVMEDIA_TYPE_VIDEO && summary.Kind != AVMEDIA_TYPE_AUDIO))
      continue;
    AVCodecContext* decoder = AVCodecApi.avcodec_alloc_context3(codec);
    AVCodecApi.avcodec_parameters_to_context(decoder, parameters);
    // Tells the decoder the stream's time base so frame timestamps come out in it.
    decoder->pkt_timebase = input->streams[index]->time_base;
    // avcodec_free_context sets the pointer to null, so a decoder that fails to open leaves its
    // slot empty and the stream undecoded.
    if (AVCodecApi.avcodec_open2(decoder, codec, nullptr) < 0)
      AVCodecApi.avcodec_free_context(&decoder);
    decoders[index] = decoder;
  }
  AVPacket* packet = AVCodecApi.av_packet_alloc();
  AVFrame* frame = AVUtilApi.av_frame_alloc();
  std::vector<bool> seen(input->nb_streams, false);
  // Drains every frame that is ready: EAGAIN wants more packets, EOF follows the flush, and any
  // other negative result counts as one error and ends the drain.
  const auto receive = [&](int index) {
    AVCodecContext* decoder = decoders[index];
    TStreamSummary& summary = result.Streams[index];
    while (true) {
      const int received = AVCodecApi.avcodec_receive_frame(decoder, frame);
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
      if (received < 0) {
        ++summary.DecodeErrors;
        break;
      }
      // Frames the decoder marks as damaged count as errors yet are still visited and noted.
      if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT))
        ++summary.DecodeErrors;
      // The visitor sees the frame count before NoteFrame adds this one, so the first picture has
      // index 0.
      if (index == firstVideo && visit) visit(frame, summary.Frames);
      if (index == firstAudio && hear) hear(frame);
      const AVStream* stream = input->streams[index];
      transcode_test::NoteFrame(summary, frame, stream->time_base, decoder, stream->r_frame_rate);
      AVUtilApi.av_frame_unref(frame);
    }
  };
  while (AVFormatApi.av_read_frame(input, packet) >= 0) {
    const int index = packet->stream_index;
    // Skips packets of streams that appeared after the stream table was built.
    if (index < static_cast<int>(decoders.size())) {
      // FirstPacketKey records only each stream's first packet, whether or not it decodes.
      if (!seen[index]) result.Streams[index].FirstPacketKey = packet->flags & AV_PKT_FLAG_KEY;
      seen[index] = true;
      if (decoders[index]) {
        if (AVCodecApi.avcodec_send_packet(decoders[index], packet) >= 0)
          receive(index);
        else
          ++result.Streams[index].DecodeErrors;
      }
    }
    AVCodecApi.av_packet_unref(packet);
  }
  for (unsigned index = 0; index < decoders.size(); ++index) {
    if (!decoders[index]) continue;
    // A null packet starts the flush, so frames the decoder still holds, from frame threads or
    // reordering, are drained before it is freed.
    AVCodecApi.avcodec_send_packet(decoders[index], nullptr);
    receive(static_cast<int>(index));
    AVCodecApi.avcodec_free_context(&decoders[index]);
  }
  AVUtilApi.av_frame_free(&frame);
  AVCodecApi.av_packet_free(&packet);
  AVFormatApi.avformat_close_input(&input);
  return result;
}

// A job that runs inline and records its progress events and end.
class TTranscodeJob : public TRecordingJob {
 public:
  // The arguments of one OnJobProgress call, in their order.
  struct TProgress {
    int Frame, Fps, CurrentMs;
    float Quality, BitRate;
    int64_t Size;
    int TotalMs;
  };
  TTranscodeJob() {
    Diagnostics.Verbosity = 0;
    // Each terminate event adds one to TerminateCount, which the tests expect to be exactly 1
    // after a run.
    OnJobTerminate = [this](TCustomFFmpeg*) { ++TerminateCount; };
  }
  // The worker uses this object's members through the events.
  ~TTranscodeJob() override { StopAndWaitForWorker(); }
  // Only calls made after this is set are recorded, and it replaces any earlier progress handler.
  void RecordProgress() {
    OnJobProgress = [this](TCustomFFmpeg*, int frame, int fps, int current, float quality,
                           float bitRate, int64_t size, int total) {
      Progress.push_back({frame, fps, current, quality, bitRate, size, total});
    };
  }
  // Opens the input, applies the output options and creates the output.
  ::testing::AssertionResult Prepare(const std::string& input, const std::string& options,
                                     const std::string& output) {
    if (!OpenInputFile(input)) return ::testing::AssertionFailure() << "input: " << LastError;
    // Options go between the two opens, so they apply to the output opened next; empty text skips
    // the call.
    if (!options.empty()) ApplyOptionText(options);
    if (!OpenOutputFile(output)) return ::testing::AssertionFailure() << "output: " << LastError;
    return ::testing::AssertionSuccess();
  }
  // Runs on the calling thread; success when the job ended without error.
  ::testing::AssertionResult RunInline() {
    // The job has ended when Start returns here, so HasError and ErrorMessage describe the whole
    // run.
    Start(false, tpNormal);
    if (HasError) return ::testing::AssertionFailure() << ErrorMessage;
    return ::testing::AssertionSuccess();
  }
  int TerminateCount = 0;
  std::vector<TProgress> Progress;
};

// The lines of a text file, without their line ends.
inline std::vector<std::string> FileLines(const std::string& fileName) {
  std::vector<std::string> lines;
  std::ifstream file(fileName);
  // A file that cannot be opened gives an empty vector.
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// Passes straight to the folder's FilePath.
inline std::string TestOutput(TMediaFolder& folder, const std::string& name) {
  return folder.FilePath(name);
}

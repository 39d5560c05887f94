// The engine's cost against a minimal decode-and-encode loop of our own.
//
// For each codec set of the application's profiles, a generated 720p clip is
// converted twice: once by the engine (a job run inline), once by the loop
// below on the same opened input and the same created output, so that both
// use the very same codecs, settings and muxer. Each conversion runs in a
// child process of its own, which gives its CPU time and peak memory.
//
//   tavrelle-bench [--seconds N] [--repeat N] [--clip FILE]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Src/engine/FFmpeg.h"
#include "Src/engine/LibraryLoader.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/SwResampleHlpr.h"
#include "binding/SwScaleHlpr.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "tests/media/MediaGen.h"

namespace {
// One codec set to measure: the label printed in the table, the extension that makes the output
// file's name (and so its muxer, by way of OpenOutputFile), and the options handed to
// ApplyOptionText.
struct TProfile {
  const char* Name;
  const char* Extension;
  const char* Options;
};

// Options are newline-separated key=value pairs. The entries with vn=1 give audio-only outputs, so
// MinimalLoop maps no encoder to the clip's video stream and drops its packets unread by any
// decoder.
const TProfile Profiles[] = {
    {"H.264 + AAC (mp4)", ".mp4",
     "vcodec=libx264\nacodec=aac\ns=1280x720\nar=48000\nac=2\nb=1500000\nab=80000"},
    {"MS-MPEG-4 v2 + PCM (avi)", ".avi",
     "vcodec=msmpeg4v2\nacodec=pcm_s16le\ns=1280x720\nar=48000\nac=2\nb=3000000\nab=128000"},
    {"WMV2 + WMA2 (wmv)", ".wmv", "vcodec=wmv2\nacodec=wmav2\nb=1500000"},
    {"WMA2 (wma)", ".wma", "vn=1\nacodec=wmav2"},
    {"MP3 (mp3)", ".mp3", "vn=1\nacodec=libmp3lame"},
};

// The result of one child run. Ok is true only when the child exited normally with status 0; the
// other fields are meaningful only then.
struct TMeasure {
  bool Ok = false;
  double WallSec = 0;
  double CpuSec = 0;
  long PeakKb = 0;
};

// The engine child and the loop child both call this, so each side starts from the same opened
// input and the same created output. The options are applied between the two opens, before
// OpenOutputFile runs with them.
bool PrepareJob(TCustomFFmpeg& job, const std::string& input, const TProfile& profile,
                const std::string& output) {
  job.Reset();
  // Both the job's own diagnostics and the library log are silenced, so console output costs
  // neither side any time.
  job.Diagnostics.Verbosity = -1;
  AVUtilApi.av_log_set_level(AV_LOG_QUIET);
  // A false result here makes the child exit with status 1, which marks the run as failed.
  if (!job.OpenInputFile(input)) return false;
  job.ApplyOptionText(profile.Options);
  return job.OpenOutputFile(output);
}

// ---- The minimal loop ----------------------------------------------------

struct TLoopStream {
  // Decoder and Encoder point into the job's contexts and are not freed here. A null Encoder marks
  // an input stream that feeds no output.
  AVCodecContext* Decoder = nullptr;
  AVCodecContext* Encoder = nullptr;
  AVStream* Out = nullptr;
  int OutIndex = -1;
  // Scaler is created only when a decoded picture differs from the encoder's size or pixel format.
  // Resampler is created from the first decoded audio frame.
  TScalerPtr Scaler;
  TResamplerPtr Resampler;
  // A scratch frame reused for every converted picture or sample block of this stream.
  TFramePtr Converted;
  // The next pts in the encoder's time base. For video it counts frames; for audio it counts
  // samples.
  int64_t NextPts = 0;
};

// Sends one frame, or nullptr to flush, and then writes every packet the encoder has ready. The
// inner loop ends when receive reports no more output. The result is false only when the send or a
// write fails.
bool Encode(AVFormatContext* output, TLoopStream& stream, AVFrame* frame, AVPacket* packet) {
  if (AVCodecApi.avcodec_send_frame(stream.Encoder, frame) < 0) return false;
  while (AVCodecApi.avcodec_receive_packet(stream.Encoder, packet) >= 0) {
    // A video packet without a duration gets one tick, the same step VideoOut gives each frame's
    // pts.
    if (packet->duration <= 0 && stream.Encoder->codec_type == AVMEDIA_TYPE_VIDEO)
      packet->duration = 1;
    // Timestamps leave the encoder in its own time base. They are converted to the output stream's
    // time base, which the muxer may have changed while writing the header.
    AVCodecApi.av_packet_rescale_ts(packet, stream.Encoder->time_base, stream.Out->time_base);
    packet->stream_index = stream.OutIndex;
    // The muxer takes the packet's reference, so the same packet object can be refilled on the
    // next receive.
    if (AVFormatApi.av_interleaved_write_frame(output, packet) < 0) return false;
  }
  return true;
}

// A decoded picture whose size and format already match the encoder is encoded as it is. Any other
// picture is scaled into Converted first.
bool VideoOut(AVFormatContext* output, TLoopStream& stream, AVFrame* decoded, AVPacket* packet) {
  AVFrame* frame = decoded;
  const AVCodecContext* enc = stream.Encoder;
  if (decoded->width != enc->width || decoded->height != enc->height ||
      decoded->format != enc->pix_fmt) {
    // The cached-context call frees the context it replaces.
    stream.Scaler.reset(SwScaleApi.sws_getCachedContext(
        stream.Scaler.release(), decoded->width, decoded->height,
        static_cast<AVPixelFormat>(decoded->format), enc->width, enc->height, enc->pix_fmt,
        SWS_BICUBIC, nullptr, nullptr, nullptr));
    // The converted picture's buffer is allocated once, on first use, at the encoder's geometry,
    // and later frames reuse it.
    AVFrame* target = stream.Converted.get();
    if (!target->buf[0]) {
      target->format = enc->pix_fmt;
      target->width = enc->width;
      target->height = enc->height;
      AVUtilApi.av_frame_get_buffer(target, 0);
    }
    // The encoder may still hold a reference to the previous picture in this buffer. Making it
    // writable keeps that picture from being overwritten.
    AVUtilApi.av_frame_make_writable(target);
    SwScaleApi.sws_scale(stream.Scaler.get(), decoded->data, decoded->linesize, 0, decoded->height,
                         target->data, target->linesize);
    frame = target;
  }
  // The decoder's picture type is cleared so that it does not steer the encoder's choice of frame
  // types.
  frame->pict_type = AV_PICTURE_TYPE_NONE;
  // Frames are numbered 0, 1, 2 and so on. For example, the fourth frame sent gets pts 3.
  frame->pts = stream.NextPts++;
  return Encode(output, stream, frame, packet);
}

// A null decoded frame means flush, which drains the samples still held by the resampler. The
// resampler is set up from the first frame's layout, format and rate.
bool AudioOut(AVFormatContext* output, TLoopStream& stream, const AVFrame* decoded,
              AVPacket* packet) {
  AVCodecContext* enc = stream.Encoder;
  if (!stream.Resampler) {
    AVChannelLayout inLayout = decoded->ch_layout;  // the call takes them writable
    SwResampleApi.swr_alloc_set_opts2(
        InOut(stream.Resampler), &enc->ch_layout, enc->sample_fmt, enc->sample_rate, &inLayout,
        static_cast<AVSampleFormat>(decoded->format), decoded->sample_rate, 0, nullptr);
    // A resampler that fails to initialise ends the loop: the false result makes MinimalLoop stop.
    if (SwResampleApi.swr_init(stream.Resampler.get()) < 0) return false;
  }
  // Frames may be of any length when the encoder reports a frame_size of 0 or 1, as PCM encoders
  // do, or when it declares variable frame size. Otherwise every frame except the last must hold
  // exactly frame_size samples.
  const bool variable =
      enc->frame_size <= 1 || (enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
  // On flush there is no input, so the conversions below only drain what the resampler has
  // buffered.
  const uint8_t** in = decoded ? const_cast<const uint8_t**>(decoded->extended_data) : nullptr;
  int inSamples = decoded ? decoded->nb_samples : 0;
  for (;;) {
    // This is the number of output samples the resampler could give for its buffered samples plus
    // inSamples more input.
    const int available = SwResampleApi.swr_get_out_samples(stream.Resampler.get(), inSamples);
    const int wanted = variable ? available : enc->frame_size;
    // With fixed frames, a frame's worth that is not yet available is buffered in the resampler
    // and not encoded. With equal rates, frame_size 1024 and 900 samples buffered, a 1024-sample
    // input gives 1924 available. One frame is emitted, the next pass sees 900 < 1024, and it
    // returns.
    if (wanted <= 0 || (!variable && available < wanted && decoded)) {
      if (inSamples > 0)
        SwResampleApi.swr_convert(stream.Resampler.get(), nullptr, 0, in, inSamples);
      return true;
    }
    AVFrame* frame = stream.Converted.get();
    // The buffer is reallocated only when it is missing or too small. Its size is at least
    // frame_size, so a full fixed-size frame always fits.
    if (!frame->buf[0] || frame->nb_samples < wanted) {
      AVUtilApi.av_frame_unref(frame);
      frame->format = enc->sample_fmt;
      frame->sample_rate = enc->sample_rate;
      frame->nb_samples = std::max(wanted, enc->frame_size);
      AVUtilApi.av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
      AVUtilApi.av_frame_get_buffer(frame, 0);
    }
    // The encoder may still reference the previous samples in this buffer, so the buffer is made
    // writable before it is filled again.
    AVUtilApi.av_frame_make_writable(frame);
    const int produced = SwResampleApi.swr_convert(stream.Resampler.get(), frame->extended_data,
                                                   wanted, in, inSamples);
    in = nullptr;
    // Input is consumed only by the first conversion. Later passes drain the resampler's buffer
    // alone.
    inSamples = 0;
    if (produced <= 0) return true;
    // The buffer can be larger than what was produced, so the encoder is told the real count.
    frame->nb_samples = produced;
    // The pts counts samples in the 1/sample_rate time base that MinimalLoop gives audio encoders.
    // For example, after two 1024-sample frames the next pts is 2048.
    frame->pts = stream.NextPts;
    stream.NextPts += produced;
    if (!Encode(output, stream, frame, packet)) return false;
    // On flush, a short result means the resampler is empty. That final frame may be shorter than
    // frame_size.
    if (!decoded && produced < wanted) return true;
  }
}

// Each output stream is paired with the first unclaimed input stream of the same media type. The
// loop opens the job's encoder and decoder itself, writes the header, then decodes and re-encodes
// every mapped packet. After that it flushes decoders, resamplers and encoders, and writes the
// trailer. Any failure returns false, which makes the child exit with status 1.
bool MinimalLoop(TCustomFFmpeg& job) {
  AVFormatContext* input = job.Files.InputFiles[0].get();
  AVFormatContext* output = job.Files.OutputFiles[0].get();
  // The entries are indexed by input stream, so each packet finds its stream by stream_index.
  std::vector<TLoopStream> streams(input->nb_streams);
  for (unsigned out = 0; out < output->nb_streams; ++out) {
    AVCodecContext* enc = job.FileStreams.Outputs[0].Streams[out].Encoder.get();
    for (unsigned in = 0; in < input->nb_streams; ++in) {
      // Claimed input streams are skipped, so two outputs of the same type take two different
      // inputs.
      if (streams[in].Encoder || input->streams[in]->codecpar->codec_type != enc->codec_type)
        continue;
      TLoopStream& stream = streams[in];
      stream.Encoder = enc;
      stream.Decoder = job.FileStreams.Inputs[0][in].Decoder.get();
      stream.Out = output->streams[out];
      stream.OutIndex = static_cast<int>(out);
      stream.Converted.reset(AVUtilApi.av_frame_alloc());
      // Audio encoders get a 1/sample_rate time base before opening, so AudioOut's sample counts
      // are valid pts. At 48000 Hz, a 1024-sample frame advances pts by 1024.
      if (enc->codec_type == AVMEDIA_TYPE_AUDIO) enc->time_base = AVRational{1, enc->sample_rate};
      TDictionaryPtr options;
      // avcodec_open2 removes the options it uses from the dictionary it is given. Working on a
      // copy leaves the job's EncoderOptions intact.
      AVUtilApi.av_dict_copy(InOut(options),
                             job.FileStreams.Outputs[0].Streams[out].EncoderOptions.get(), 0);
      const int opened = AVCodecApi.avcodec_open2(enc, enc->codec, InOut(options));
      if (opened < 0) return false;
      // The parameters are copied only after the encoder is open, because opening sets values such
      // as extradata that the muxer needs when it writes the header.
      AVCodecApi.avcodec_parameters_from_context(stream.Out->codecpar, enc);
      stream.Out->time_base = enc->time_base;
      // The decoder is told the time base of the packets it will receive, and it uses the job's
      // thread count.
      stream.Decoder->pkt_timebase = input->streams[in]->time_base;
      stream.Decoder->thread_count = job.Runtime.ThreadCount;
      // When the decoder context has no codec set, the decoder is looked up by codec_id.
      if (AVCodecApi.avcodec_open2(stream.Decoder,
                                   stream.Decoder->codec
                                       ? stream.Decoder->codec
                                       : AVCodecApi.avcodec_find_decoder(stream.Decoder->codec_id),
                                   nullptr) < 0)
        return false;
      break;
    }
  }
  // The header is written only after every encoder is open and its parameters are copied.
  TDictionaryPtr muxerOptions = job.MuxerOptionsFor(output);
  const int header = AVFormatApi.avformat_write_header(output, InOut(muxerOptions));
  if (header < 0) return false;
  const TPacketPtr readPacket(AVCodecApi.av_packet_alloc());
  const TPacketPtr writePacket(AVCodecApi.av_packet_alloc());
  const TFramePtr decodedFrame(AVUtilApi.av_frame_alloc());
  AVPacket* packet = readPacket.get();
  AVPacket* outPacket = writePacket.get();
  AVFrame* frame = decodedFrame.get();
  bool ok = true;
  // Drains every frame the decoder has ready. Each frame is unreferenced after use because neither
  // VideoOut nor AudioOut keeps it. Once ok turns false, no more frames are handled.
  const auto receive = [&](TLoopStream& stream) {
    while (ok && AVCodecApi.avcodec_receive_frame(stream.Decoder, frame) >= 0) {
      ok = stream.Encoder->codec_type == AVMEDIA_TYPE_VIDEO
               ? VideoOut(output, stream, frame, outPacket)
               : AudioOut(output, stream, frame, outPacket);
      AVUtilApi.av_frame_unref(frame);
    }
  };
  while (ok && AVFormatApi.av_read_frame(input, packet) >= 0) {
    TLoopStream& stream = streams[packet->stream_index];
    // Packets of unmapped streams are skipped, and a packet the decoder refuses is dropped.
    if (stream.Encoder && AVCodecApi.avcodec_send_packet(stream.Decoder, packet) >= 0)
      receive(stream);
    // av_read_frame gives a new reference on each call, so the previous one is released here.
    AVCodecApi.av_packet_unref(packet);
  }
  // Each mapped stream is flushed in pipeline order: the decoder (null packet) and its remaining
  // frames first, then for audio the resampler's buffered samples, then the encoder (null frame).
  // No flushing is done after a failure.
  for (TLoopStream& stream : streams) {
    if (!stream.Encoder || !ok) continue;
    AVCodecApi.avcodec_send_packet(stream.Decoder, nullptr);
    receive(stream);
    if (stream.Encoder->codec_type == AVMEDIA_TYPE_AUDIO)
      AudioOut(output, stream, nullptr, outPacket);
    Encode(output, stream, nullptr, outPacket);
  }
  // The trailer is written even after a failure, but the result is true only if both the trailer
  // and the loop succeeded.
  return AVFormatApi.av_write_trailer(output) >= 0 && ok;
}

// ---- Measuring -----------------------------------------------------------

double Seconds(const timeval& time) {
  // For example, {2, 500000} becomes 2.5 seconds.
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// Runs the work in a forked child, so each measurement gets its own process and its own resource
// usage. The child leaves through _exit, which skips exit handlers and does not flush stdio
// buffers copied from the parent. wait4 returns the child's user and system CPU time and its peak
// RSS (in kilobytes on Linux). A failed fork or wait returns a measure with Ok false.
template <typename TWork>
TMeasure InChild(TWork work) {
  TMeasure measure;
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) _exit(work() ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) return measure;
  // Wall time runs from just before the fork until the child has been reaped, so it includes the
  // fork itself.
  measure.WallSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  measure.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  measure.CpuSec = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  measure.PeakKb = usage.ru_maxrss;
  return measure;
}

// The least disturbed run of each kind: the machine may be shared, and
// other work only ever adds time. Peak memory is the largest seen.
TMeasure Best(const std::vector<TMeasure>& runs) {
  // When no run succeeded, the result keeps Ok false and a PeakKb of 0.
  TMeasure best;
  long peak = 0;
  for (const TMeasure& run : runs) {
    if (!run.Ok) continue;
    peak = std::max(peak, run.PeakKb);
    if (!best.Ok) {
      best = run;
      continue;
    }
    // The two minimums are taken separately, so the best wall time and the best CPU time may come
    // from different runs.
    best.WallSec = std::min(best.WallSec, run.WallSec);
    best.CpuSec = std::min(best.CpuSec, run.CpuSec);
  }
  best.PeakKb = peak;
  return best;
}
}  // namespace

int main(int argc, char** argv) {
  double seconds = 30;
  int repeat = 1;
  std::string clip;
  // Arguments are read in flag/value pairs. Unknown flags are skipped together with their value,
  // and a lone trailing argument is ignored.
  for (int index = 1; index + 1 < argc; index += 2) {
    if (!std::strcmp(argv[index], "--seconds")) seconds = std::atof(argv[index + 1]);
    // A non-numeric or non-positive repeat count becomes 1.
    if (!std::strcmp(argv[index], "--repeat")) repeat = std::max(1, std::atoi(argv[index + 1]));
    if (!std::strcmp(argv[index], "--clip")) clip = argv[index + 1];
  }
  // The libraries are loaded before any library entry is used, including the log-level call just
  // below.
  if (!LoadAllLibraries(ExecutableFolder() + "/lib", true)) {
    std::fprintf(stderr, "cannot load the media libraries: %s\n", LoadAllError().c_str());
    return 1;
  }
  AVUtilApi.av_log_set_level(AV_LOG_QUIET);
  // The folder is named after the process id, so benchmarks running at the same time do not share
  // files. It is removed at the end together with the generated clip; a clip given with --clip
  // lives elsewhere and is kept.
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("tavrelle-bench-" + std::to_string(getpid())))
          .string();
  std::filesystem::create_directories(folder);
  // A clip is generated only when --clip is absent, so --seconds has no effect on a given clip.
  if (clip.empty()) {
    clip = folder + "/clip-720p.mp4";
    TMediaOptions options;
    options.DurationSec = seconds;
    options.Width = 1280;
    options.Height = 720;
    std::string error;
    std::printf("writing a %.0f s 1280x720 clip...\n", seconds);
    std::fflush(stdout);
    if (!MakeMedia(TMediaKind::Mp4, clip, options, error)) {
      std::fprintf(stderr, "cannot write the clip: %s\n", error.c_str());
      return 1;
    }
  }
  // Each ratio column is engine divided by loop, so a value above 1 means the engine cost more.
  // The file sizes come from the last run's outputs.
  std::printf("%-26s %9s %9s %7s %9s %9s %7s %10s %10s %9s %9s\n", "codec set", "engine s",
              "loop s", "wall", "engine cpu", "loop cpu", "cpu", "engine MB", "loop MB",
              "engine kB", "loop kB");
  bool allOk = true;
  for (const TProfile& profile : Profiles) {
    std::vector<TMeasure> engineRuns, loopRuns;
    for (int run = 0; run < repeat; ++run) {
      // Each run writes to the same two names, and they are deleted first so that every run
      // creates its file anew.
      const std::string engineOut = folder + "/engine" + profile.Extension;
      const std::string loopOut = folder + "/loop" + profile.Extension;
      DeleteFile(engineOut);
      DeleteFile(loopOut);
      // The lambdas capture by reference. This holds in the child because it starts with a copy of
      // the parent's memory.
      engineRuns.push_back(InChild([&] {
        TCustomFFmpeg job;
        if (!PrepareJob(job, clip, profile, engineOut)) return false;
        job.Start(false, tpNormal);
        // An engine run counts as successful only when the job both finished and reported no
        // error.
        return job.Finished && !job.HasError;
      }));
      loopRuns.push_back(InChild([&] {
        TCustomFFmpeg job;
        return PrepareJob(job, clip, profile, loopOut) && MinimalLoop(job);
      }));
    }
    const int64_t engineBytes = FileSizeOf(folder + "/engine" + profile.Extension);
    const int64_t loopBytes = FileSizeOf(folder + "/loop" + profile.Extension);
    const TMeasure engine = Best(engineRuns);
    const TMeasure loop = Best(loopRuns);
    // If either side has no successful run, the row shows the failure and the exit status becomes
    // 1.
    if (!engine.Ok || !loop.Ok) {
      std::printf("%-26s failed (engine %s, loop %s)\n", profile.Name, engine.Ok ? "ok" : "failed",
                  loop.Ok ? "ok" : "failed");
      allOk = false;
      continue;
    }
    std::printf("%-26s %9.2f %9.2f %6.3fx %9.2f %9.2f %6.3fx %10.1f %10.1f %9lld %9lld\n",
                profile.Name, engine.WallSec, loop.WallSec, engine.WallSec / loop.WallSec,
                engine.CpuSec, loop.CpuSec, engine.CpuSec / loop.CpuSec, engine.PeakKb / 1024.0,
                loop.PeakKb / 1024.0, static_cast<long long>(engineBytes / 1024),
                static_cast<long long>(loopBytes / 1024));
    std::fflush(stdout);
  }
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing at the end of the run.
  std::filesystem::remove_all(folder, ignored);
  return allOk ? 0 : 1;
}

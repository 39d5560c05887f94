// The audio path of an output stream: synchronisation with the input clock,
// resampling and channel change, sample-format conversion, and the FIFO cut
// into encoder frames. Blocks arrive as interleaved samples in the packed
// form of the decoder's sample format.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "FFMpegException.h"
#include "FFmpeg.h"
#include "SampleLayout.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LibraryErrors.h"
#include "binding/SwResampleHlpr.h"
#include "platform/Format.h"

namespace {
// Caps the bytes of inserted silence plus the block, so one late block cannot force an unbounded
// buffer; whatever silence is still owed gets added in front of later blocks.
constexpr int LargestSyncedBlock = 131072;  // bytes of silence and block together
// Measured in encoder samples: a clock difference of this size or less is left alone, and
// FillStartGap ignores start gaps this small.
constexpr double SyncToleranceSamples = 50;
// FillStartGap caps its silence at this many seconds of encoder samples, so one gap is at most
// sample_rate * 10 samples.
constexpr int LongestStartGap = 10;  // seconds of silence before a late first block

// Blocks arrive interleaved, so formats are compared and converted in their packed form; the
// planar and packed variants of one sample type count as equal.
AVSampleFormat PackedFormat(int format) {
  return AVUtilApi.av_get_packed_sample_fmt(static_cast<AVSampleFormat>(format));
}

int BytesPerSample(int format) {
  return AVUtilApi.av_get_bytes_per_sample(static_cast<AVSampleFormat>(format));
}

// A layout the resampler accepts: the stream's own when it names its
// channels, otherwise the usual one for that many channels.
void FillUsableLayout(const AVChannelLayout& layout, TChannelLayout& usable) {
  if (layout.order == AV_CHANNEL_ORDER_NATIVE || layout.order == AV_CHANNEL_ORDER_CUSTOM)
    AVUtilApi.av_channel_layout_copy(usable.get(), &layout);
  else
    AVUtilApi.av_channel_layout_default(usable.get(), std::max(1, layout.nb_channels));
}

// Zero bytes are silence for every format except unsigned 8-bit, which is filled with U8SampleZero
// instead.
void FillSilence(uint8_t* target, int bytes, AVSampleFormat format) {
  std::memset(target, format == AV_SAMPLE_FMT_U8 ? U8SampleZero : 0, bytes);
}

}  // namespace

// Builds the resampler that changes only layout and rate: input and output both use the decoder's
// packed format, and PrepareReformat changes the format afterwards.
void TCustomFFmpeg::PrepareResampler(OutputStream& output, InputStream& input) {
  const AVCodecContext* enc = output.Encoder;
  const AVCodecContext* dec = input.Decoder;
  const AVSampleFormat format = PackedFormat(dec->sample_fmt);
  // AudioResample is set by DoAudioOut when channel count or rate differ; without it no resampler
  // is made.
  if (!output.AudioResample) return;
  // A decoder that changes its layout, rate or format mid-stream gets a
  // resampler made for what it delivers now.
  if (output.Resampler && output.ResamplerInChannels == dec->ch_layout.nb_channels &&
      output.ResamplerInRate == dec->sample_rate && output.ResamplerInFormat == format)
    return;
  // The cached input description is stored before init; if init fails the resampler is reset to
  // null, so the check above fails next time and creation is retried.
  output.Resampler.reset();
  output.ResamplerInChannels = dec->ch_layout.nb_channels;
  output.ResamplerInRate = dec->sample_rate;
  output.ResamplerInFormat = format;
  TChannelLayout encLayout;
  TChannelLayout decLayout;
  FillUsableLayout(enc->ch_layout, encLayout);
  FillUsableLayout(dec->ch_layout, decLayout);
  ClearLibraryErrorLine();
  int result = SwResampleApi.swr_alloc_set_opts2(InOut(output.Resampler), encLayout.get(), format,
                                                 enc->sample_rate, decLayout.get(), format,
                                                 dec->sample_rate, 0, nullptr);
  if (result >= 0) result = SwResampleApi.swr_init(output.Resampler.get());
  // A context that was allocated but failed to initialise is dropped here, so it is never used for
  // conversion.
  if (result < 0) output.Resampler.reset();
  ThrowOnLibraryError(result, Format("Can not resample %d channels @ %d Hz to %d channels @ %d Hz",
                                     {dec->ch_layout.nb_channels, dec->sample_rate,
                                      enc->ch_layout.nb_channels, enc->sample_rate}));
}

// The converter works on one channel of samples at a time, so a block of
// any channel count goes through it as one long run of samples.
void TCustomFFmpeg::PrepareReformat(OutputStream& output, InputStream& input) {
  const AVSampleFormat decFormat = PackedFormat(input.Decoder->sample_fmt);
  const AVSampleFormat encFormat = PackedFormat(output.Encoder->sample_fmt);
  // Gives each (decoder, encoder) format pair its own number, because encFormat is always below
  // AV_SAMPLE_FMT_NB; for example encFormat 3 with decFormat 1 gives 3 + NB.
  const int pair = encFormat + AV_SAMPLE_FMT_NB * decFormat;
  // Equal formats need no converter, and an unchanged pair keeps the context already built.
  if (decFormat == encFormat || pair == output.ReformatPair) return;
  output.ReformatContext.reset();
  AVChannelLayout mono{};
  AVUtilApi.av_channel_layout_default(&mono, 1);
  // Both sides use the same rate, so only the sample format changes; the rate only has to be
  // positive.
  const int rate = std::max(1, output.Encoder->sample_rate);
  int result = SwResampleApi.swr_alloc_set_opts2(InOut(output.ReformatContext), &mono, encFormat,
                                                 rate, &mono, decFormat, rate, 0, nullptr);
  if (result >= 0) result = SwResampleApi.swr_init(output.ReformatContext.get());
  if (result < 0) output.ReformatContext.reset();
  ThrowOnLibraryError(result, Format("Cannot convert %s sample format to %s sample format",
                                     {AVUtilApi.av_get_sample_fmt_name(decFormat),
                                      AVUtilApi.av_get_sample_fmt_name(encFormat)}));
  // The pair is recorded only after a successful init, so a failed attempt is retried on the next
  // block.
  output.ReformatPair = pair;
}

// Drops the block's first samples, puts silence before it, or asks the
// resampler to stretch, as the distance to the input clock requires.
// False when nothing of the block is left.
// Long on purpose: the sync cases read best side by side.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
bool TCustomFFmpeg::SynchroniseAudio(OutputStream& output, InputStream& input, uint8_t*& data,
                                     int& size) {
  const AVCodecContext* enc = output.Encoder;
  const AVCodecContext* dec = input.Decoder;
  const int encChannels = enc->ch_layout.nb_channels;
  const int decChannels = dec->ch_layout.nb_channels;
  const int osize = BytesPerSample(enc->sample_fmt);
  const int isize = BytesPerSample(dec->sample_fmt);
  // The input clock in seconds, counted from the seek point.
  const double syncIpts = static_cast<double>(output.SyncInput->Pts - Timing.SeekTimeUs) / 1e6;
  // Bytes already queued in the FIFO but not yet encoded; they belong ahead of this block in
  // output time.
  const int64_t fifoBytes = static_cast<int64_t>(output.Fifo.size() - output.FifoStart);
  const int encFrameBytes = osize * encChannels;
  // Method 0 never changes the block; it sets SyncOpts from the input clock minus queued samples,
  // e.g. 2.0 s at 48000 Hz is 96000, less 4096 queued bytes of stereo 16-bit (4 bytes a frame) =
  // 1024, giving 94976.
  if (Audio.AudioSyncMethod == 0) {
    output.SyncOpts =
        std::llrint(syncIpts * enc->sample_rate) - fifoBytes / std::max(1, encFrameBytes);
    // Only the first block of an output that shares a file with video, with nothing queued, gets
    // the start gap filled.
    if (output.NextAudioPts == AV_NOPTS_VALUE && fifoBytes == 0 && SharesFileWithVideo(output))
      FillStartGap(output, input, data, size);
    return true;
  }
  const double queued = static_cast<double>(fifoBytes) / std::max(1, encFrameBytes);
  // Positive delta means the input clock is ahead of the output, so silence is needed; negative
  // means the output is ahead, so samples are dropped.
  const double delta = syncIpts * enc->sample_rate - static_cast<double>(output.SyncOpts) - queued;
  // The block is still at the decoder's rate and layout, so the correction is scaled: delta 480 at
  // 48000 Hz becomes 441 at 44100 Hz, or 1764 bytes of stereo 16-bit.
  const double idelta = delta * dec->sample_rate / enc->sample_rate;
  const int decFrameBytes = isize * decChannels;
  int byteDelta = static_cast<int>(std::trunc(idelta)) * decFrameBytes;
  if (std::fabs(delta) <= SyncToleranceSamples) return true;
  // A hard correction happens on the input's first blocks or when drift passes AudioDriftThreshold
  // seconds; smaller drift is left to resampler compensation below.
  if (input.IsStart || std::fabs(delta) > enc->sample_rate * Audio.AudioDriftThreshold) {
    if (byteDelta < 0) {
      // At most the whole block can be dropped; the remainder of the offset is left for later
      // blocks.
      byteDelta = std::max(byteDelta, -size);
      size += byteDelta;
      data -= byteDelta;
      if (VerbosityReaches(TEngineLogLevel::All))
        Log(TEngineLogLevel::Info,
            Format("discarding %d audio samples", {static_cast<int>(std::trunc(-delta))}));
      // IsStart stays set when the whole block was dropped, so the next block keeps correcting.
      if (size == 0) return false;
      input.IsStart = false;
      return true;
    }
    // IsStart stays set when the silence had to be capped, so the next block adds the rest of the
    // gap.
    if (byteDelta + size <= LargestSyncedBlock) {
      input.IsStart = false;
    } else {
      // Example: a 100000-byte block leaves room for 31072 bytes; with 3 channels of 16-bit (6
      // bytes a frame) it is rounded down to 31068.
      byteDelta = std::max(0, LargestSyncedBlock - size);
      byteDelta -= byteDelta % std::max(1, decFrameBytes);  // whole sample frames only
    }
    // A shared buffer is reused across calls; afterwards data points into it.
    std::vector<uint8_t>& silence = Tables->Buffers.Silence;
    GrowBuffer(silence, static_cast<size_t>(byteDelta) + static_cast<size_t>(size),
               "av_malloc failed");
    FillSilence(silence.data(), byteDelta, PackedFormat(dec->sample_fmt));
    // memmove is used because the source and target ranges may overlap.
    std::memmove(silence.data() + byteDelta, data, size);
    data = silence.data();
    size += byteDelta;
    if (VerbosityReaches(TEngineLogLevel::All))
      Log(TEngineLogLevel::Info,
          Format("adding %d audio samples of silence", {static_cast<int>(std::trunc(delta))}));
    return true;
  }
  // Soft correction stretches by at most AudioSyncMethod samples spread over one second of output,
  // e.g. method 100 with delta 250 requests 100.
  if (Audio.AudioSyncMethod > 1 && output.Resampler) {
    const int compensation = std::clamp(static_cast<int>(std::trunc(delta)), -Audio.AudioSyncMethod,
                                        Audio.AudioSyncMethod);
    if (VerbosityReaches(TEngineLogLevel::All))
      Log(TEngineLogLevel::Info,
          Format("compensating audio timestamp drift:%f compensation:%d in:%d",
                 {delta, compensation, enc->sample_rate}));
    const int compensated =
        SwResampleApi.swr_set_compensation(output.Resampler.get(), compensation, enc->sample_rate);
    // A failed compensation is logged and the block is still passed on unchanged.
    if (compensated < 0)
      LogLibraryFailure(WithLibraryReason("Audio drift compensation failed", compensated));
  }
  return true;
}

// Sound with a picture beside it in the same file keeps its place against
// the picture; sound alone starts where it starts.
bool TCustomFFmpeg::SharesFileWithVideo(const OutputStream& output) const {
  // Scans every output, this one included; as this output is audio it never matches itself.
  for (const auto& other : Tables->OutputStreamTable)
    if (other->FileIndex == output.FileIndex && other->Encoder->codec_type == AVMEDIA_TYPE_VIDEO)
      return true;
  return false;
}

// The first block of an output that starts after the output's zero: some
// muxers (AVI) keep no time for audio and would play it from zero, so the
// gap is written as silence and every format gets the same start.
void TCustomFFmpeg::FillStartGap(OutputStream& output, InputStream& input, uint8_t*& data,
                                 int& size) {
  const AVCodecContext* enc = output.Encoder;
  const AVCodecContext* dec = input.Decoder;
  // SyncOpts is where this output starts, in encoder samples; a start within tolerance needs no
  // silence.
  if (output.SyncOpts <= SyncToleranceSamples || enc->sample_rate <= 0) return;
  const int64_t gapSamples =
      std::min<int64_t>(output.SyncOpts, static_cast<int64_t>(enc->sample_rate) * LongestStartGap);
  // Example: SyncOpts 96000 at 48000 Hz with a 44100 Hz decoder gives 88200 input samples, 352800
  // bytes of stereo 16-bit.
  const int64_t inputSamples = gapSamples * dec->sample_rate / enc->sample_rate;
  const int decFrameBytes = BytesPerSample(dec->sample_fmt) * dec->ch_layout.nb_channels;
  const int64_t gapBytes = inputSamples * decFrameBytes;
  if (gapBytes <= 0) return;
  std::vector<uint8_t>& silence = Tables->Buffers.Silence;
  GrowBuffer(silence, static_cast<size_t>(gapBytes + size), "av_malloc failed");
  FillSilence(silence.data(), static_cast<int>(gapBytes), PackedFormat(dec->sample_fmt));
  std::memmove(silence.data() + gapBytes, data, size);
  data = silence.data();
  size += static_cast<int>(gapBytes);
  // SyncOpts moves back by the silence converted back to encoder samples: 88200 * 48000 / 44100 =
  // 96000, so it becomes 0.
  output.SyncOpts -= inputSamples * enc->sample_rate / std::max(1, dec->sample_rate);
  if (VerbosityReaches(TEngineLogLevel::All))
    Log(TEngineLogLevel::Info,
        Format("adding %d audio samples of silence", {static_cast<int>(gapSamples)}));
}

void TCustomFFmpeg::EncodeAudioBlock(OutputStream& output, const uint8_t* data, int sampleCount) {
  AVCodecContext* enc = output.Encoder;
  AVFrame* frame = output.EncodeFrame.get();
  const int channels = enc->ch_layout.nb_channels;
  const int bytesPerSample = BytesPerSample(enc->sample_fmt);
  // The frame buffer is reallocated only when missing, too small or of another format; otherwise
  // it is reused with a smaller count.
  if (!frame->buf[0] || frame->nb_samples < sampleCount || frame->format != enc->sample_fmt) {
    AVUtilApi.av_frame_unref(frame);
    frame->format = enc->sample_fmt;
    frame->nb_samples = sampleCount;
    frame->sample_rate = enc->sample_rate;
    AVUtilApi.av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
    if (AVUtilApi.av_frame_get_buffer(frame, 0) < 0) throw FFMpegException("av_malloc failed");
  }
  frame->nb_samples = sampleCount;
  // The encoder may still hold a reference to the buffer; this gives a private copy before it is
  // overwritten.
  if (AVUtilApi.av_frame_make_writable(frame) < 0) throw FFMpegException("av_malloc failed");
  // Planar encoders with more than one channel need the interleaved samples split into planes; one
  // channel has the same layout either way.
  if (AVUtilApi.av_sample_fmt_is_planar(enc->sample_fmt) && channels > 1)
    DeinterleaveSamples(data, channels, sampleCount, bytesPerSample, frame->extended_data);
  else
    std::memcpy(frame->extended_data[0], data,
                static_cast<size_t>(sampleCount) * channels * bytesPerSample);
  // Encoders and muxers need rising timestamps, whatever the input clock did.
  const int64_t start = output.NextAudioPts == AV_NOPTS_VALUE
                            ? output.SyncOpts
                            : std::max(output.SyncOpts, output.NextAudioPts);
  output.NextAudioPts = start + sampleCount;
  // Timestamps are counted in samples and converted to the encoder's time base here.
  frame->pts = AVUtilApi.av_rescale_q(start, AVRational{1, enc->sample_rate}, enc->time_base);
  ThrowOnLibraryError(SendAndWritePackets(output, frame, &Stats.AudioSize),
                      "Audio encoding failed");
}

void TCustomFFmpeg::EncodeAudioFrames(OutputStream& output, const uint8_t* data, int size) {
  AVCodecContext* enc = output.Encoder;
  // Bytes in one encoder frame of frame_size samples across all channels.
  const int frameBytes =
      enc->frame_size * BytesPerSample(enc->sample_fmt) * enc->ch_layout.nb_channels;
  std::vector<uint8_t>& fifo = output.Fifo;
  // The consumed prefix is erased once it is at least half the vector, which keeps erasing cheap
  // and stops the vector growing without bound.
  if (output.FifoStart > 0 && output.FifoStart * 2 >= fifo.size()) {
    fifo.erase(fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t>(output.FifoStart));
    output.FifoStart = 0;
  }
  try {
    fifo.insert(fifo.end(), data, data + size);
  } catch (const std::bad_alloc&) {
    throw FFMpegException("av_fifo_realloc2() failed");
  }
  // Only whole frames are encoded; a remainder stays queued for the next call or for
  // DrainAudioEncoder.
  while (fifo.size() - output.FifoStart >= static_cast<size_t>(frameBytes)) {
    EncodeAudioBlock(output, fifo.data() + output.FifoStart, enc->frame_size);
    output.FifoStart += frameBytes;
    // SyncOpts advances by what was encoded, so SynchroniseAudio's queued count covers only what
    // is still waiting.
    output.SyncOpts += enc->frame_size;
  }
}

void TCustomFFmpeg::DoAudioOut(OutputStream& output, InputStream& input, uint8_t* data, int size) {
  AVCodecContext* enc = output.Encoder;
  const AVCodecContext* dec = input.Decoder;
  TTranscodeBuffers& buffers = Tables->Buffers;
  const int encChannels = enc->ch_layout.nb_channels;
  const int decChannels = dec->ch_layout.nb_channels;
  const int osize = BytesPerSample(enc->sample_fmt);
  const int isize = BytesPerSample(dec->sample_fmt);
  // A zero or negative count or size would divide by zero or size buffers wrongly below.
  if (encChannels <= 0 || decChannels <= 0 || osize <= 0 || isize <= 0) {
    // No layout or sample size to convert with: the block is left out.
    LogLibraryFailure(
        Format("Cannot convert the audio of input stream #%d.%d: %d channels of %d "
               "bytes to %d channels of %d bytes",
               {input.FileIndex, input.StreamIndex, decChannels, isize, encChannels, osize}));
    return;
  }
  // A decoder may change its rate mid-stream; from then on the resampler
  // brings it to the encoder's.
  if (decChannels != encChannels || dec->sample_rate != enc->sample_rate)
    output.AudioResample = true;
  // Both converters must exist before synchronisation, which may set compensation on the
  // resampler.
  PrepareResampler(output, input);
  PrepareReformat(output, input);
  if (!SynchroniseAudio(output, input, data, size)) return;

  const uint8_t* block = data;
  int outSize = size;
  if (output.AudioResample) {
    // Sample frames per channel; the resampler counts per channel.
    const int inFrames = size / (decChannels * isize);
    const int64_t delay = SwResampleApi.swr_get_delay(output.Resampler.get(), dec->sample_rate);
    // Room for the resampler's held-back samples plus this block at the encoder rate, with 32
    // frames of slack: delay 0, 1024 frames, 44100 to 48000 Hz gives about 1115, so 1147.
    const int capacity =
        static_cast<int>(AVUtilApi.av_rescale_q(delay + inFrames, AVRational{1, dec->sample_rate},
                                                AVRational{1, enc->sample_rate}) +
                         32);
    // isize, not osize: the resampler still outputs the decoder's sample format.
    const size_t needed = static_cast<size_t>(capacity) * encChannels * isize;
    GrowBuffer(buffers.AudioFrame, needed, "av_malloc failed");
    uint8_t* out = buffers.AudioFrame.data();
    const uint8_t* in = data;
    ClearLibraryErrorLine();
    const int produced =
        SwResampleApi.swr_convert(output.Resampler.get(), &out, capacity, &in, inFrames);
    // A failed conversion drops this block only; later blocks are still tried.
    if (produced < 0) {
      LogLibraryFailure(WithLibraryReason("Audio resampling failed", produced));
      return;
    }
    block = out;
    outSize = produced * encChannels * isize;
  }
  if (PackedFormat(dec->sample_fmt) != PackedFormat(enc->sample_fmt)) {
    // The converter is mono, so the count is all samples of all channels together.
    const int samples = outSize / isize;
    const size_t needed = static_cast<size_t>(samples) * osize;
    GrowBuffer(buffers.AudioConvert, needed, "av_malloc failed");
    uint8_t* out = buffers.AudioConvert.data();
    const uint8_t* in = block;
    if (SwResampleApi.swr_convert(output.ReformatContext.get(), &out, samples, &in, samples) < 0) {
      LogLibraryFailure("av_audio_convert() failed");
      return;
    }
    block = out;
    outSize = samples * osize;
  }
  // Encoders with a fixed frame size get their input through the FIFO, cut into frame_size pieces.
  const bool fixedFrames =
      enc->frame_size > 1 && !(enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
  if (fixedFrames) {
    EncodeAudioFrames(output, block, outSize);
    return;
  }
  // Per-channel sample count; a block shorter than one sample frame is dropped.
  const int samples = outSize / (osize * encChannels);
  if (samples <= 0) return;
  EncodeAudioBlock(output, block, samples);
  output.SyncOpts += samples;
}

void TCustomFFmpeg::DrainAudioEncoder(OutputStream& output) {
  AVCodecContext* enc = output.Encoder;
  const bool fixedFrames =
      enc->frame_size > 1 && !(enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
  // Without a fixed frame size nothing is queued, so there is nothing to drain.
  if (!fixedFrames) return;
  const int frameBytes = BytesPerSample(enc->sample_fmt) * enc->ch_layout.nb_channels;
  // Here frameBytes is one sample frame, not one encoder frame, so remaining counts sample frames.
  const int remaining = static_cast<int>(output.Fifo.size() - output.FifoStart) / frameBytes;
  // Encoders that accept a short last frame get the remainder as it is.
  if (remaining > 0 && (enc->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME)) {
    EncodeAudioBlock(output, output.Fifo.data() + output.FifoStart, remaining);
    output.SyncOpts += remaining;
  } else if (remaining > 0) {
    // An encoder that takes whole frames only gets the rest padded with
    // silence rather than losing it.
    const size_t frameSize = static_cast<size_t>(enc->frame_size) * frameBytes;
    // Grows the queue to one full encoder frame after FifoStart; the bytes after the real samples
    // are then filled with silence.
    output.Fifo.resize(output.FifoStart + frameSize, 0);
    FillSilence(
        output.Fifo.data() + output.FifoStart + static_cast<ptrdiff_t>(remaining) * frameBytes,
        static_cast<int>(frameSize) - remaining * frameBytes, PackedFormat(enc->sample_fmt));
    EncodeAudioBlock(output, output.Fifo.data() + output.FifoStart, enc->frame_size);
    output.SyncOpts += enc->frame_size;
  }
  // The queue is emptied first, so no sample is encoded after the final call below.
  output.Fifo.clear();
  output.FifoStart = 0;
  ThrowOnLibraryError(SendAndWritePackets(output, nullptr, &Stats.AudioSize),
                      "Audio encoding failed");
}

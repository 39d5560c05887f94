/*
 * Writes test clips in which the picture flashes and the sound beeps at the same instants, so that
 * sync between sound and picture can be measured. MakeSyncClip turns a TSyncClip into a container
 * plan and media options, then passes two filler callbacks to WriteMedia. The picture filler
 * paints each picture dark or bright from its picture index alone. The sound filler writes a 1 kHz
 * beep for SyncBeepSec after each flash time and faint hiss elsewhere, from the sample index
 * alone. MakeRateChangeClip writes two raw AAC parts at different rates and joins them into one
 * file.
 */
#include "SyncClips.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <type_traits>

#include "MediaGen.h"
#include "MediaWriter.h"
#include "platform/Format.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace {
constexpr uint8_t DarkLuma = 48;
constexpr uint8_t FlashLuma = 235;
constexpr uint8_t NeutralChroma = 128;
constexpr double BeepHz = 1000;
constexpr double BeepLevel = 0.5;
constexpr double HissLevel = 0.01;
constexpr double Pi = 3.14159265358979323846;
constexpr int VideoBitRate = 400000;
constexpr int AudioBitRate = 128000;

// A picture flashes when a flash time, times the frame rate and rounded, equals its index: 0.40 s
// at 25 per second gives picture 10, 1.08 gives 27, and 1.72 gives 43.
bool IsFlashPicture(int64_t pictureIndex) {
  for (double time : SyncFlashTimes())
    if (std::llround(time * SyncClipFrameRate) == pictureIndex) return true;
  return false;
}

// Chroma planes are filled at half the width and half the height, rounded up, as in a 4:2:0
// layout. Setting them to 128 makes every picture plain gray at the chosen brightness.
void FillSyncPicture(AVFrame& picture, int64_t pictureIndex) {
  const uint8_t luma = IsFlashPicture(pictureIndex) ? FlashLuma : DarkLuma;
  for (int row = 0; row < picture.height; ++row)
    std::memset(picture.data[0] + row * picture.linesize[0], luma, picture.width);
  for (int plane = 1; plane <= 2; ++plane)
    for (int row = 0; row < (picture.height + 1) / 2; ++row)
      std::memset(picture.data[plane] + row * picture.linesize[plane], NeutralChroma,
                  (picture.width + 1) / 2);
}

// A faint noise the encoders spend some bits on, so that the source has an
// audio bit rate of a usual size.
double Hiss(int64_t sampleIndex) {
  // Multiply and xor-shift steps mix the index, so a given sample index always yields the same
  // noise, whichever block it falls in. The low 16 bits map into [-1, 1), so 0 gives -0.01 and
  // 0xFFFF gives about +0.01.
  uint32_t state = static_cast<uint32_t>(sampleIndex) * 2654435761u;
  state ^= state >> 15;
  state *= 2246822519u;
  state ^= state >> 13;
  return HissLevel * (static_cast<double>(state & 0xFFFF) / 32768.0 - 1.0);
}

// The beep's level at a sample; hiss between the beeps.
double SyncSample(int64_t sampleIndex) {
  // Sample 19200 at 48000 per second is 0.40 s, the first beep's start. The beep covers samples
  // 19200 to about 21119, and its phase restarts at zero at each start.
  const double time = static_cast<double>(sampleIndex) / SyncClipSampleRate;
  for (double start : SyncFlashTimes())
    if (time >= start && time < start + SyncBeepSec)
      return BeepLevel * std::sin(2 * Pi * BeepHz * (time - start));
  return Hiss(sampleIndex);
}

// Float formats store the value as is. Integer formats scale it by the type's maximum and round,
// so 0.5 as int16 becomes 16384.
template <typename T>
void Store(uint8_t* data, int index, double value) {
  T* samples = reinterpret_cast<T*>(data);
  if constexpr (std::is_floating_point_v<T>)
    samples[index] = static_cast<T>(value);
  else
    samples[index] = static_cast<T>(std::lrint(value * std::numeric_limits<T>::max()));
}

bool FillSyncSound(AVFrame& block, int64_t firstSample, std::string& error) {
  const auto format = static_cast<AVSampleFormat>(block.format);
  const int channels = block.ch_layout.nb_channels;
  // The planar formats U8P to DBLP sit in the same order as their packed counterparts, so the same
  // offset maps one to the other, for example S16P to S16. One switch then serves both layouts.
  const bool planar = format >= AV_SAMPLE_FMT_U8P && format <= AV_SAMPLE_FMT_DBLP;
  const AVSampleFormat packed =
      planar ? static_cast<AVSampleFormat>(format - AV_SAMPLE_FMT_U8P + AV_SAMPLE_FMT_U8) : format;
  for (int sample = 0; sample < block.nb_samples; ++sample) {
    const double value = SyncSample(firstSample + sample);
    for (int channel = 0; channel < channels; ++channel) {
      // In planar data each channel has its own buffer, indexed by sample. In packed data the
      // channels are interleaved in buffer 0, so in stereo, sample 3 of channel 1 sits at index 7.
      uint8_t* data = planar ? block.extended_data[channel] : block.extended_data[0];
      const int index = planar ? sample : sample * channels + channel;
      switch (packed) {
        case AV_SAMPLE_FMT_S16:
          Store<int16_t>(data, index, value);
          break;
        case AV_SAMPLE_FMT_S32:
          Store<int32_t>(data, index, value);
          break;
        case AV_SAMPLE_FMT_FLT:
          Store<float>(data, index, value);
          break;
        case AV_SAMPLE_FMT_DBL:
          Store<double>(data, index, value);
          break;
        // Unhandled formats such as U8 hit this case on the first sample, before anything is
        // stored.
        default:
          error = Format("no beeps in sample format %d", {static_cast<int>(format)});
          return false;
      }
    }
  }
  return true;
}
}  // namespace

const std::vector<TSyncClip>& SyncClips() {
  // The sixth field delays the sound's start, the seventh drops that much sound at
  // SyncClipGapAtSec, and the eighth sets the variable-rate MP3 flag. Omitted fields keep their
  // defaults.
  static const std::vector<TSyncClip> clips = {
      {"flac_mkv", "matroska", ".mkv", "mpeg4", "flac", 0},
      {"aac_mp4", "mp4", ".mp4", "libx264", "aac", 0},
      {"opus_webm", "webm", ".webm", "libvpx", "libopus", 0},
      {"ac3_ts", "mpegts", ".ts", "mpeg2video", "ac3", 0},
      {"mp3_avi", "avi", ".avi", "mpeg4", "libmp3lame", 0},
      {"vorbis_ogg", "ogg", ".ogv", "libtheora", "libvorbis", 0},
      {"pcm_mov", "mov", ".mov", "mpeg4", "pcm_s16le", 0},
      {"offset_mkv", "matroska", ".mkv", "mpeg4", "flac", 0.3},
      {"gap_mkv", "matroska", ".mkv", "mpeg4", "flac", 0, 0.3},
      // Sound 92 ms after the picture, as an ASF preroll leaves it.
      {"preroll_asf", "asf", ".wmv", "wmv2", "wmav2", 0.092},
      {"vbr_mp3_avi", "avi", ".avi", "mpeg4", "libmp3lame", 0, 0, true},
  };
  return clips;
}

const std::vector<double>& SyncFlashTimes() {
  static const std::vector<double> times = {0.40, 1.08, 1.72};
  return times;
}

bool MakeSyncClip(const TSyncClip& clip, const std::string& fileName, std::string& error) {
  TContainerPlan plan;
  plan.Muxer = clip.Muxer;
  plan.Streams = {{AVMEDIA_TYPE_VIDEO, clip.VideoEncoder, VideoBitRate},
                  {AVMEDIA_TYPE_AUDIO, clip.AudioEncoder, AudioBitRate}};
  TMediaOptions options;
  options.DurationSec = SyncClipDurationSec;
  options.Width = SyncClipWidth;
  options.Height = SyncClipHeight;
  options.FrameRateNum = SyncClipFrameRate;
  options.SampleRate = SyncClipSampleRate;
  options.Channels = 2;
  options.AudioStartOffsetSec = clip.AudioStartOffsetSec;
  options.AudioGapAtSec = SyncClipGapAtSec;
  options.AudioGapSec = clip.AudioGapSec;
  options.VbrMp3WithConstantRateHeader = clip.VbrMp3WithConstantRateHeader;
  options.PictureFiller = FillSyncPicture;
  options.SoundFiller = FillSyncSound;
  return WriteMedia(plan, fileName, options, error);
}

bool MakeRateChangeClip(const std::string& fileName, std::string& error) {
  // ADTS frames carry their own headers, so appending the two raw streams byte for byte gives one
  // stream whose rate changes at the join.
  std::ofstream joined(fileName, std::ios::binary | std::ios::trunc);
  for (int rate : {48000, 44100}) {
    // Each part goes to a temporary name such as "x.aac.48000". It is copied into the joined file
    // and then removed.
    const std::string part = fileName + "." + std::to_string(rate);
    TMediaOptions options;
    options.DurationSec = 1;
    options.SampleRate = rate;
    if (!WriteMedia({"adts", {{AVMEDIA_TYPE_AUDIO, "aac", AudioBitRate}}}, part, options, error))
      return false;
    std::ifstream piece(part, std::ios::binary);
    joined << piece.rdbuf();
    piece.close();
    std::remove(part.c_str());
  }
  joined.close();
  // The stream state covers every append and the final flush, so any failed write is reported
  // here.
  if (joined) return true;
  error = "cannot write " + fileName;
  return false;
}

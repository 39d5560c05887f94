// Loudness normalisation: tones and noise at known levels come out at
// their targets with their true peaks under the ceiling, as this file's own
// meter (LoudnessMeter.h) finds them in the decoded output; the engine's
// measurement agrees with that meter; a source without sound converts as
// it is and says why.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "LoudnessMeter.h"
#include "Src/engine/LoudnessMeasure.h"
#include "TranscodeTestSupport.h"
#include "media/MediaSignals.h"

namespace {
constexpr int Rate = 48000;
constexpr double DurationSec = 5;

TMediaFolder& Media() {
  static TMediaFolder folder("tavrelle-loudness");
  return folder;
}

enum class TSignal {
  Tone,        // 1 kHz in both channels
  Noise,       // white, uniform, each channel its own
  ToneClicks,  // the tone, and a full-scale click every half second
};

// The signal at full scale (before its level is set).
double Signal(TSignal signal, int channel, int64_t sample) {
  if (signal == TSignal::Noise) {
    // A small deterministic generator per channel and sample.
    uint64_t x = static_cast<uint64_t>(sample) * 2 + static_cast<uint64_t>(channel) + 1;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return static_cast<double>(x >> 11) / static_cast<double>(1ULL << 53) * 2 - 1;
  }
  return std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(sample) / Rate);
}

// The gain that puts the signal at lufs, by this file's meter.
double GainFor(TSignal signal, double lufs) {
  const auto length = static_cast<size_t>(Rate * DurationSec);
  std::vector<std::vector<double>> channels(2, std::vector<double>(length));
  for (int channel = 0; channel < 2; ++channel)
    for (size_t i = 0; i < length; ++i)
      channels[channel][i] = Signal(signal, channel, static_cast<int64_t>(i));
  return std::pow(10.0, (lufs - MeterLoudness(channels, Rate).IntegratedLufs) / 20);
}

// A stereo WAV of the signal at lufs.
std::string Source(TSignal signal, double lufs) {
  const std::string name = std::to_string(static_cast<int>(signal)) + "_" +
                           std::to_string(static_cast<int>(-lufs)) + ".wav";
  const double gain = GainFor(signal, lufs);
  TMediaOptions options;
  options.DurationSec = DurationSec;
  options.SampleRate = Rate;
  options.Channels = 2;
  options.SoundFiller = [signal, gain](AVFrame& block, int64_t position, std::string& error) {
    return FillSamples(block, position, error, [signal, gain](int channel, int64_t sample) {
      const bool click = signal == TSignal::ToneClicks && sample % (Rate / 2) == Rate / 4;
      return click ? 1.0 : gain * Signal(signal, channel, sample);
    });
  };
  return Media().Clip(name, TMediaKind::Wav, options);
}

struct TDecodedSound {
  std::vector<std::vector<double>> Channels;
  int SampleRate = 0;
};

TDecodedSound DecodedSound(const std::string& file) {
  TDecodedSound sound;
  Summarise(file, {}, [&sound](const AVFrame* frame) {
    sound.SampleRate = frame->sample_rate;
    sound.Channels.resize(frame->ch_layout.nb_channels);
    for (int channel = 0; channel < frame->ch_layout.nb_channels; ++channel)
      for (int i = 0; i < frame->nb_samples; ++i)
        sound.Channels[channel].push_back(SampleOf(*frame, channel, i));
  });
  return sound;
}
}  // namespace

TEST(Loudness, TheEnginesMeasurementAgreesWithAnIndependentMeter) {
  for (const auto& [signal, lufs] : {std::pair{TSignal::Tone, -30.0}, {TSignal::Noise, -10.0}}) {
    const std::string source = Source(signal, lufs);
    TLoudnessRun run;
    run.Path = source;
    std::string failure;
    const std::optional<TLoudnessFigures> figures = MeasureLoudness(run, failure);
    ASSERT_TRUE(figures) << failure;
    const TDecodedSound sound = DecodedSound(source);
    const TMeterReading reading = MeterLoudness(sound.Channels, sound.SampleRate);
    EXPECT_NEAR(figures->IntegratedLufs, lufs, 0.3);
    EXPECT_NEAR(figures->IntegratedLufs, reading.IntegratedLufs, 0.3);
    EXPECT_NEAR(figures->TruePeakDbtp, reading.TruePeakDbtp, 0.5);
  }
}

// Each source brought to its target through a lossy and a lossless encoder;
// the clicks leave no room for a plain gain, so the limiter does it.
TEST(Loudness, SoundComesOutAtItsTargetWithItsPeaksUnderTheCeiling) {
  const struct {
    const char* Output;
    TSignal Signal;
    double SourceLufs;
    double Target;
    const char* Options;
  } cases[] = {
      {"tone-30.m4a", TSignal::Tone, -30, -16, "acodec=aac\nab=160000"},
      {"tone-10.m4a", TSignal::Tone, -10, -23, "acodec=aac\nab=160000"},
      {"noise-10.flac", TSignal::Noise, -10, -23, "acodec=flac"},
      {"noise-30.flac", TSignal::Noise, -30, -16, "acodec=flac"},
      {"clicks-30.m4a", TSignal::ToneClicks, -30, -16, "acodec=aac\nab=160000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Output);
    TTranscodeJob job;
    const std::string output = Media().FilePath(c.Output);
    const std::string source = Source(c.Signal, c.SourceLufs);
    ASSERT_TRUE(job.Prepare(source,
                            std::string(c.Options) + "\nar=48000\nac=2\nloudness=" +
                                std::to_string(static_cast<int>(c.Target)),
                            output));
    ASSERT_TRUE(job.RunInline());
    const TDecodedSound sound = DecodedSound(output);
    ASSERT_FALSE(sound.Channels.empty());
    const TMeterReading reading = MeterLoudness(sound.Channels, sound.SampleRate);
    EXPECT_NEAR(reading.IntegratedLufs, c.Target, 1);
    EXPECT_LE(reading.TruePeakDbtp, -1);
    // Nothing is lost or added on the way.
    EXPECT_NEAR(static_cast<double>(sound.Channels.front().size()) / sound.SampleRate, DurationSec,
                0.05);
    ASSERT_TRUE(job.Outcome.LoudnessIn && job.Outcome.LoudnessOut);
    const TDecodedSound heard = DecodedSound(source);
    EXPECT_NEAR(job.Outcome.LoudnessIn->IntegratedLufs,
                MeterLoudness(heard.Channels, heard.SampleRate).IntegratedLufs, 0.3);
    EXPECT_NEAR(job.Outcome.LoudnessOut->IntegratedLufs, reading.IntegratedLufs, 0.3);
  }
}

// Nothing to normalise: the file converts as it would, and the log says why.
TEST(Loudness, ASourceWithoutSoundConvertsAsItIsAndSaysWhy) {
  TMediaOptions options;
  options.DurationSec = 1;
  TTranscodeJob job;
  const std::string output = Media().FilePath("silent-film.mp4");
  ASSERT_TRUE(job.Prepare(Media().Clip("film.avi", TMediaKind::VideoOnly, options),
                          "vcodec=libx264\nloudness=-16", output));
  ASSERT_TRUE(job.RunInline());
  EXPECT_TRUE(job.Finished);
  EXPECT_TRUE(job.Logged("Loudness is not normalised: the source has no sound"));
  EXPECT_FALSE(job.Outcome.LoudnessIn);
  EXPECT_FALSE(job.Outcome.LoudnessOut);
  EXPECT_EQ(Summarise(output).Count(AVMEDIA_TYPE_VIDEO), 1);
}

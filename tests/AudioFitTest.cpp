// The audio values of the output record fitted to the profile's encoder:
// every profile against sources of the kinds people bring (surround sound,
// high and low sample rates, unknown and extreme bit rates), and the user's
// own values, which stay for the engine to check.
#include <gtest/gtest.h>

#include <cstring>

#include "EngineTestSupport.h"
#include "Src/engine/AudioEncoderFit.h"
#include "app/logic/Profiles.h"

namespace {
struct TSourceSound {
  const char* Name;
  int Channels;
  int SampleRate;
  int BitRate;
};

TSourceDescription SoundSource(const TSourceSound& sound) {
  TSourceDescription source;
  source.FileName = "/in/clip.mkv";
  std::memset(&source.Audio, 0xFF, sizeof source.Audio);  // every field -1
  std::memset(&source.Video, 0xFF, sizeof source.Video);
  source.Audio.Channels = sound.Channels;
  source.Audio.SampleRate = sound.SampleRate;
  source.Audio.BitRate = sound.BitRate;
  source.Video.Width = 320;
  source.Video.Height = 240;
  source.HasMovingPicture = true;
  return source;
}

struct TFitCase {
  TSourceSound Source;
  int Profile;
  int Channels;
  int SampleRate;
  int BitRate;
};

// Profiles 1 to 3 (AAC 2 channels, 48 kHz, 80 kbit/s) and 4 to 6 (PCM 2
// channels, 48 kHz) keep their own values for every source; 7 and 8 (WMA)
// and 9 (MP3) take the source's where the encoder has them.
const TSourceSound Surround51{"5.1 AAC, 48 kHz, 384 kbit/s", 6, 48000, 384000};
const TSourceSound Surround71{"7.1 PCM, 48 kHz", 8, 48000, 6144000};
const TSourceSound HighRate{"96 kHz 24-bit stereo", 2, 96000, 4608000};
const TSourceSound Speech{"8 kHz mono at 16 kbit/s", 1, 8000, 16000};
const TSourceSound NarrowStereo{"8 kHz stereo, bit rate unknown", 2, 8000, -1};
const TSourceSound OldMp3{"22.05 kHz mono at 32 kbit/s", 1, 22050, 32000};
const TSourceSound Unknown{"44.1 kHz stereo, bit rate unknown", 2, 44100, -1};
const TSourceSound Zero{"44.1 kHz stereo, bit rate 0", 2, 44100, 0};
const TSourceSound LowAac{"AAC stereo at 12 kbit/s", 2, 44100, 12000};
const TSourceSound Pcm{"PCM stereo, 48 kHz", 2, 48000, 1536000};
const TSourceSound Usual{"44.1 kHz stereo at 192 kbit/s", 2, 44100, 192000};
const TSourceSound AllSources[] = {Surround51, Surround71, HighRate, Speech, NarrowStereo, OldMp3,
                                   Unknown,    Zero,       LowAac,   Pcm,    Usual};

std::vector<TFitCase> FitCases() {
  std::vector<TFitCase> cases;
  for (const TSourceSound& source : AllSources) {
    for (int profile = 1; profile <= 3; ++profile)
      cases.push_back({source, profile, 2, 48000, 80000});
    for (int profile = 4; profile <= 6; ++profile)
      cases.push_back({source, profile, 2, 48000, 128000});
  }
  const TFitCase wmaAndMp3[] = {
      // More channels than the encoders take become stereo; too high rates
      // become the encoder's highest.
      {Surround51, 7, 2, 48000, 320000},
      {Surround51, 9, 2, 48000, 320000},
      {Surround71, 8, 2, 48000, 320000},
      {Surround71, 9, 2, 48000, 320000},
      // 96 kHz becomes 48 kHz.
      {HighRate, 8, 2, 48000, 320000},
      {HighRate, 9, 2, 48000, 320000},
      // 8 kHz stays; 16 kbit/s is too low for WMA but an MPEG-2.5 rate.
      {Speech, 7, 1, 8000, 64000},
      {Speech, 9, 1, 8000, 16000},
      // The usual stereo rate, within what MP3 has at 8 kHz.
      {NarrowStereo, 8, 2, 8000, 128000},
      {NarrowStereo, 9, 2, 8000, 64000},
      {OldMp3, 8, 1, 22050, 32000},
      {OldMp3, 9, 1, 22050, 32000},
      {Unknown, 7, 2, 44100, 128000},
      {Unknown, 9, 2, 44100, 128000},
      {Zero, 8, 2, 44100, 128000},
      {Zero, 9, 2, 44100, 128000},
      {LowAac, 8, 2, 44100, 128000},
      {LowAac, 9, 2, 44100, 128000},
      {Pcm, 7, 2, 48000, 320000},
      {Pcm, 9, 2, 48000, 320000},
      {Usual, 7, 2, 44100, 192000},
      {Usual, 9, 2, 44100, 192000},
  };
  cases.insert(cases.end(), std::begin(wmaAndMp3), std::end(wmaAndMp3));
  return cases;
}

const TOutputProfile& Profile(int number) {
  return OutputProfiles()[number - 1];
}
}  // namespace

TEST(AudioFit, EveryProfileGetsValuesItsEncoderTakes) {
  for (const TFitCase& fit : FitCases()) {
    const TPlannedOutput record = BuildOutputPlan(Profile(fit.Profile), {}, SoundSource(fit.Source));
    const std::string label =
        std::string(fit.Source.Name) + " to profile " + std::to_string(fit.Profile);
    EXPECT_EQ(record.Audio.Channels, fit.Channels) << label;
    EXPECT_EQ(record.Audio.SampleRate, fit.SampleRate) << label;
    EXPECT_EQ(record.Audio.Bitrate, fit.BitRate) << label;
    // Whatever was fitted, the encoder takes all of it.
    const AVCodec* encoder = FindAudioEncoder(record.Audio.Codec);
    ASSERT_TRUE(encoder) << record.Audio.Codec;
    EXPECT_EQ(ChannelRefusal(encoder, record.Audio.Channels), "") << label;
    EXPECT_EQ(SampleRateRefusal(encoder, record.Audio.SampleRate), "") << label;
    EXPECT_EQ(BitRateRefusal(encoder, record.Audio.Channels, record.Audio.SampleRate,
                             record.Audio.Bitrate),
              "")
        << label;
  }
}

TEST(AudioFit, ASourceWithoutSoundLeavesTheValuesOpen) {
  TSourceDescription silent = SoundSource(Usual);
  silent.Audio.Channels = silent.Audio.SampleRate = silent.Audio.BitRate = -1;
  for (int profile : {7, 8, 9}) {
    const TPlannedOutput record = BuildOutputPlan(Profile(profile), {}, silent);
    EXPECT_EQ(record.Audio.Channels, -1) << profile;
    EXPECT_EQ(record.Audio.SampleRate, -1) << profile;
    EXPECT_EQ(record.Audio.Bitrate, -1) << profile;
  }
}

TEST(AudioFit, TheUsersOwnValuesStayForTheEngineToCheck) {
  // The options dialog's values are kept even where the encoder refuses
  // them; the values still open are fitted around them.
  TConversionOverrides overrides;
  overrides.AudioSampleRate = 8000;
  TPlannedOutput record = BuildOutputPlan(Profile(9), overrides, SoundSource(Usual));
  EXPECT_EQ(record.Audio.SampleRate, 8000);
  EXPECT_EQ(record.Audio.Bitrate, 64000) << "the highest MP3 rate at 8 kHz";
  overrides = {};
  overrides.AudioBitrateKbps = 16;
  record = BuildOutputPlan(Profile(8), overrides, SoundSource(Surround51));
  EXPECT_EQ(record.Audio.Bitrate, 16000) << "refused by wmav2, named by the engine";
  EXPECT_EQ(record.Audio.Channels, 2);

  // Option text: the plan leaves the value open, so that the text's value
  // reaches the engine instead of the source's.
  record = BuildOutputPlan(Profile(8), {}, SoundSource(Surround51), "ac=6\nar=96000\nab=16k");
  EXPECT_EQ(record.OptionText, "ac=6\nar=96000\nab=16k");
  EXPECT_EQ(record.Audio.Channels, -1);
  EXPECT_EQ(record.Audio.SampleRate, -1);
  EXPECT_EQ(record.Audio.Bitrate, -1);
  // The profile's own value gives way to the text too; the dialog's wins.
  record = BuildOutputPlan(Profile(1), {}, SoundSource(Usual), "ac=1");
  EXPECT_EQ(record.Audio.Channels, -1);
  overrides = {};
  overrides.AudioChannels = 2;
  record = BuildOutputPlan(Profile(1), overrides, SoundSource(Usual), "ac=1");
  EXPECT_EQ(record.Audio.Channels, 2);
  // An explicit channel count and rate are what the bit rate is fitted for.
  record = BuildOutputPlan(Profile(9), {}, SoundSource(Pcm), "ac=1\nar=11025");
  EXPECT_EQ(record.Audio.Bitrate, 64000);
}

TEST(AudioFit, NearestValuesAndDefaultsPerEncoder) {
  const AVCodec* mp3 = FindAudioEncoder("libmp3lame");
  const AVCodec* wma = FindAudioEncoder("wmav2");
  const AVCodec* aac = FindAudioEncoder("libfaac");
  const AVCodec* pcm = FindAudioEncoder("pcm_s16le");
  ASSERT_TRUE(mp3 && wma && aac && pcm);
  EXPECT_STREQ(aac->name, "aac");
  EXPECT_EQ(FindAudioEncoder("libx264"), nullptr) << "a video encoder";
  EXPECT_EQ(NearestChannels(mp3, 3), 2);
  EXPECT_EQ(NearestChannels(aac, 6), 6);
  EXPECT_EQ(NearestChannels(aac, 12), 8);
  EXPECT_EQ(NearestChannels(pcm, 12), 12);
  EXPECT_EQ(NearestSampleRate(mp3, 96000), 48000);
  EXPECT_EQ(NearestSampleRate(mp3, 7000), 8000);
  EXPECT_EQ(NearestSampleRate(mp3, 46050), 48000) << "halfway: the higher rate";
  EXPECT_EQ(NearestSampleRate(wma, 96000), 48000);
  EXPECT_EQ(NearestSampleRate(wma, 11025), 11025);
  EXPECT_EQ(NearestSampleRate(aac, 96000), 96000);
  EXPECT_FALSE(UsesBitRate(pcm));
  EXPECT_EQ(FitBitRate(pcm, 2, 48000, 128000), 128000);
  EXPECT_EQ(FitBitRate(aac, 6, 48000, -1), 384000);
  EXPECT_EQ(FitBitRate(aac, 1, 8000, 500000), 48000) << "6144 bits a channel per frame";
}

TEST(AudioFit, RefusalsNameTheValueAndWhatTheEncoderTakes) {
  const AVCodec* mp3 = FindAudioEncoder("libmp3lame");
  const AVCodec* wma = FindAudioEncoder("wmav2");
  const AVCodec* aac = FindAudioEncoder("aac");
  ASSERT_TRUE(mp3 && wma && aac);
  EXPECT_EQ(ChannelRefusal(wma, 6), "The wmav2 encoder takes at most 2 channels; 6 were asked for");
  EXPECT_EQ(ChannelRefusal(mp3, 8),
            "The libmp3lame encoder takes at most 2 channels; 8 were asked for");
  EXPECT_EQ(SampleRateRefusal(wma, 96000),
            "The wmav2 encoder takes sample rates up to 48000 Hz; 96000 Hz was asked for");
  EXPECT_EQ(SampleRateRefusal(mp3, 96000),
            "The libmp3lame encoder takes the sample rates 8000, 11025, 12000, 16000, 22050, "
            "24000, 32000, 44100 and 48000 Hz; 96000 Hz was asked for");
  EXPECT_EQ(BitRateRefusal(wma, 1, 8000, 16000),
            "The wmav2 encoder takes audio bit rates of at least 24000 bit/s for 1 channel at "
            "8000 Hz; 16000 bit/s were asked for");
  EXPECT_EQ(BitRateRefusal(wma, 2, 48000, 1000000), "") << "wmav2 takes any higher rate";
  EXPECT_EQ(BitRateRefusal(mp3, 2, 22050, 192000),
            "The libmp3lame encoder takes audio bit rates from 8000 to 160000 bit/s for 2 "
            "channels at 22050 Hz; 192000 bit/s were asked for");
  EXPECT_EQ(SampleFormatRefusal(aac, AV_SAMPLE_FMT_S16),
            "The aac encoder takes the sample format fltp; s16 was asked for");
  EXPECT_EQ(SampleFormatRefusal(mp3, AV_SAMPLE_FMT_S16P), "");
}

// A codec the option text names (the profile's own lines, then the user's;
// the last counts) is the record's codec, and the sound is fitted to it.
TEST(AudioFit, ACodecOfTheOptionTextIsTheOneUsedAndFittedFor) {
  TOutputProfile preset = Profile(1);
  preset.Options = "vcodec=libx265\nacodec=libopus";
  const struct {
    const TOutputProfile& From;
    const char* OptionText;
    const char* Video;
    const char* Audio;
  } cases[] = {
      {Profile(1), "", "libx264", "libfaac"},
      {Profile(1), "vcodec=mpeg4", "mpeg4", "libfaac"},
      {Profile(1), "acodec=libmp3lame", "libx264", "libmp3lame"},
      {Profile(1), "vcodec=mpeg4\nvcodec=bogus", "bogus", "libfaac"},  // for the engine to name
      {Profile(1), "vcodec=", "libx264", "libfaac"},
      {Profile(1), "vcodec=copy", "copy", "libfaac"},
      {preset, "", "libx265", "libopus"},
      {preset, "vcodec=mpeg4\nacodec=aac", "mpeg4", "aac"},
  };
  for (const auto& c : cases) {
    const TPlannedOutput record = BuildOutputPlan(c.From, {}, SoundSource(Usual), c.OptionText);
    EXPECT_EQ(record.Video.Codec, c.Video) << c.OptionText;
    EXPECT_EQ(record.Audio.Codec, c.Audio) << c.OptionText;
  }
  // 44.1 kHz, which MP3 keeps, becomes one Opus takes.
  TOutputProfile mp3 = Profile(9);
  EXPECT_EQ(BuildOutputPlan(mp3, {}, SoundSource(Usual)).Audio.SampleRate, 44100);
  const TPlannedOutput opus = BuildOutputPlan(mp3, {}, SoundSource(Usual), "acodec=libopus");
  EXPECT_EQ(opus.Audio.SampleRate, 48000);
  EXPECT_TRUE(opus.Video.Disabled);
  EXPECT_TRUE(BuildOutputPlan(mp3, {}, SoundSource(Usual), "vcodec=mpeg4").Video.Disabled)
      << "a profile without video stays without";
}

// The audio path: resampling, channel change, sample-format conversion,
// frame-based and sample-based encoders, and synchronisation.
#include <cmath>

#include "TranscodeTestSupport.h"

namespace {
// A function-local static, so all tests of this file share one media folder, made on first use.
TMediaFolder& Media() {
  static TMediaFolder folder("tavrelle-audio");
  return folder;
}

// The clip's name holds only the rate and the channel count, not the length, so calls that differ
// in seconds alone ask for the same file name.
std::string Tone(int rate, int channels, double seconds = 1.0) {
  TMediaOptions options;
  options.SampleRate = rate;
  options.Channels = channels;
  options.DurationSec = seconds;
  return Media().Clip("tone-" + std::to_string(rate) + "-" + std::to_string(channels) + ".wav",
                      TMediaKind::Wav, options);
}
}  // namespace

// One path through the converter: a tone of InputRate and InputChannels is converted with the
// option text Options into a file ending in Extension, and the first audio stream of the result
// must have Codec, Rate and Channels.
struct TAudioCase {
  const char* Name;
  int InputRate;
  int InputChannels;
  const char* Options;
  const char* Extension;
  AVCodecID Codec;
  int Rate;
  int Channels;
};

class AudioConversionTest : public ::testing::TestWithParam<TAudioCase> {};

TEST_P(AudioConversionTest, DeliversEverySecondOfSound) {
  const TAudioCase& param = GetParam();
  // For example "out-Resample48To44.wav"; the Name fields must differ so that no two cases write
  // the same file.
  const std::string output = Media().FilePath(std::string("out-") + param.Name + param.Extension);
  TTranscodeJob job;
  ASSERT_TRUE(job.Prepare(Tone(param.InputRate, param.InputChannels), param.Options, output));
  ASSERT_TRUE(job.RunInline());
  // At 44100 Hz the 0.1 s tolerance allows 4410 samples missing or extra; two MP3 frames of 1152
  // samples are 2304, about 0.05 s, well inside it.
  const TFileSummary summary = Summarise(output);
  const TStreamSummary* audio = summary.First(AVMEDIA_TYPE_AUDIO);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->CodecId, param.Codec);
  EXPECT_EQ(audio->SampleRate, param.Rate);
  EXPECT_EQ(audio->Channels, param.Channels);
  // Encoder delay and the padded last frame account for up to two frames.
  EXPECT_NEAR(static_cast<double>(audio->Samples) / param.Rate, 1.0, 0.1);
}

// Each case changes the rate, the channel count or the encoder's kind of frames, some more than
// one at once; the lambda names each instance after its Name field, which must therefore be a
// valid test name of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Paths, AudioConversionTest,
    ::testing::Values(TAudioCase{"Resample48To44", 48000, 2, "acodec=pcm_s16le\nar=44100", ".wav",
                                 AV_CODEC_ID_PCM_S16LE, 44100, 2},
                      TAudioCase{"MonoToStereo", 44100, 1, "acodec=pcm_s16le\nac=2", ".wav",
                                 AV_CODEC_ID_PCM_S16LE, 44100, 2},
                      TAudioCase{"StereoToMono", 44100, 2, "acodec=libmp3lame\nac=1", ".mp3",
                                 AV_CODEC_ID_MP3, 44100, 1},
                      TAudioCase{"PlanarFloatEncoder", 22050, 1, "acodec=aac\nar=44100\nac=2",
                                 ".m4a", AV_CODEC_ID_AAC, 44100, 2},
                      TAudioCase{"FixedFrames", 44100, 2, "acodec=mp2\nar=48000", ".mp2",
                                 AV_CODEC_ID_MP2, 48000, 2},
                      TAudioCase{"PlanarIntoPcm", 44100, 2, "acodec=wmav2\nab=64k", ".wma",
                                 AV_CODEC_ID_WMAV2, 44100, 2}),
    [](const auto& info) { return std::string(info.param.Name); });

// The sound of the second input starts half a second after the pictures;
// with -async 1 the gap becomes silence at the start of the output.
TEST(AudioOut, SynchronisationFillsALateStartWithSilence) {
  // 1.5 s of pictures, so the 1 s tone offset by 0.5 s ends together with them.
  TMediaOptions pictures;
  pictures.DurationSec = 1.5;
  const std::string video = Media().Clip("pictures.avi", TMediaKind::VideoOnly, pictures);
  const std::string output = Media().FilePath("late-sound.avi");
  TLogLevelGuard levels;
  TTranscodeJob job;
  ASSERT_TRUE(job.OpenInputFile(video));
  // Given between the two inputs, the offset applies to the tone opened next, not to the pictures
  // opened before.
  job.ApplyOptionText("itsoffset=0.5");
  ASSERT_TRUE(job.OpenInputFile(Tone(44100, 2)));
  // Given after the last input and before the output, these are the output's options: MPEG-4
  // pictures, PCM sound, async=1 to fill the gap, and v=3 with them.
  job.ApplyOptionText("vcodec=mpeg4\nacodec=pcm_s16le\nasync=1\nv=3");
  ASSERT_TRUE(job.OpenOutputFile(output));
  ASSERT_TRUE(job.RunInline());
  bool silenceLogged = false;
  // rfind from position 0 can only match at the start, so this asks whether any logged line begins
  // with "adding ".
  for (const TLogLine& line : job.Lines) silenceLogged |= line.Text.rfind("adding ", 0) == 0;
  EXPECT_TRUE(silenceLogged);
  const TFileSummary summary = Summarise(output);
  const TStreamSummary* audio = summary.First(AVMEDIA_TYPE_AUDIO);
  ASSERT_TRUE(audio);
  // 0.5 s of added silence plus the 1 s tone make 1.5 s, 66150 samples at 44100 Hz; 0.05 s allows
  // 2205 either way.
  EXPECT_NEAR(static_cast<double>(audio->Samples) / 44100, 1.5, 0.05);
  // 1.5 s at 25 pictures a second is 37.5 pictures, so both 37 and 38 pass with the tolerance of
  // one.
  EXPECT_NEAR(summary.First(AVMEDIA_TYPE_VIDEO)->Frames, 1.5 * 25, 1);
}

namespace {
// The largest magnitude of the first channel, as a fraction of full scale.
double Peak(const std::string& fileName) {
  // Starts at 0, so a file whose frames are in neither handled format gives a peak of 0.
  double peak = 0;
  Summarise(fileName, {}, [&peak](const AVFrame* frame) {
    const auto format = static_cast<AVSampleFormat>(frame->format);
    for (int sample = 0; sample < frame->nb_samples; ++sample) {
      double value = 0;
      // Interleaved s16 keeps the channels side by side; stepping by two reads the first channel
      // of a two-channel frame, and dividing by 32768 maps the 16-bit range onto -1 to just under
      // 1.
      if (format == AV_SAMPLE_FMT_S16)
        value = reinterpret_cast<const int16_t*>(frame->data[0])[sample * 2] / 32768.0;
      else if (format == AV_SAMPLE_FMT_FLTP)
        value = reinterpret_cast<const float*>(frame->data[0])[sample];
      peak = std::max(peak, std::fabs(value));
    }
  });
  return peak;
}
}  // namespace

// Volume is on a scale of 256, as the expected peak below divides by it: 256 keeps the level, 128
// halves it, 512 doubles it.
struct TVolumeCase {
  const char* Name;
  TMediaKind Input;  // s16 or planar float from the decoder
  int Volume;
  // Appended right after the volume's value, so any text here must start with a line break.
  const char* Options = "";  // further conversion around the volume
};

class VolumeTest : public ::testing::TestWithParam<TVolumeCase> {};

TEST_P(VolumeTest, ScalesTheSoundInTheDecodersFormat) {
  const TVolumeCase& param = GetParam();
  const std::string input = Media().Clip(param.Input);
  const std::string output = Media().FilePath(std::string("volume-") + param.Name + ".wav");
  TTranscodeJob job;
  // vn=1 drops the pictures of the MP4 inputs so the WAV output holds sound only.
  ASSERT_TRUE(job.Prepare(
      input, "vn=1\nacodec=pcm_s16le\nvol=" + std::to_string(param.Volume) + param.Options,
      output));
  ASSERT_TRUE(job.RunInline());
  const double before = Peak(input);
  // A nearly silent input would make the comparison meaningless, since 0.02 would cover any
  // result.
  ASSERT_GT(before, 0.05);
  // For example a peak of 0.6 at 512 gives 1.2, cut to full scale 1.0; at 128 it gives 0.3; each
  // within 0.02.
  EXPECT_NEAR(Peak(output), std::min(1.0, before * param.Volume / 256), 0.02);
}

// Both decoder formats at half and double volume, and doubling once more with a resample to 22050
// Hz around it.
INSTANTIATE_TEST_SUITE_P(Volumes, VolumeTest,
                         ::testing::Values(TVolumeCase{"HalfFromPcm", TMediaKind::Wav, 128},
                                           TVolumeCase{"DoubleFromPcm", TMediaKind::Wav, 512},
                                           TVolumeCase{"HalfFromFloat", TMediaKind::Mp4, 128},
                                           TVolumeCase{"DoubleResampled", TMediaKind::Mp4, 512,
                                                       "\nar=22050"}),
                         [](const auto& info) { return std::string(info.param.Name); });

namespace {
// One decoded sample of a channel as a fraction of full scale, for the
// formats the test's decoders give.
double SampleValue(const AVFrame* frame, int channel, int sample) {
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const int channels = frame->ch_layout.nb_channels;
  switch (format) {
    // Planar formats keep each channel in its own plane of extended_data, indexed by sample alone.
    case AV_SAMPLE_FMT_FLTP:
      return reinterpret_cast<const float*>(frame->extended_data[channel])[sample];
    // Packed formats interleave the channels in data[0]: in stereo, sample 3 of channel 1 is
    // element 3 × 2 + 1 = 7.
    case AV_SAMPLE_FMT_FLT:
      return reinterpret_cast<const float*>(frame->data[0])[sample * channels + channel];
    case AV_SAMPLE_FMT_S16P:
      return reinterpret_cast<const int16_t*>(frame->extended_data[channel])[sample] / 32768.0;
    case AV_SAMPLE_FMT_S16:
      return reinterpret_cast<const int16_t*>(frame->data[0])[sample * channels + channel] /
             32768.0;
    default:
      // ADD_FAILURE records the failure without leaving the callback, and 0 lets decoding carry
      // on.
      ADD_FAILURE() << "sample format " << format;
      return 0;
  }
}

// The amplitude of a sine of that frequency in the samples.
double ToneLevel(const std::vector<double>& samples, double frequency, int rate) {
  // Correlates the samples with a cosine and a sine of the frequency, one bin of a discrete
  // Fourier transform, so the tone's phase does not matter.
  double real = 0;
  double imaginary = 0;
  for (size_t index = 0; index < samples.size(); ++index) {
    const double phase = 2 * M_PI * frequency * static_cast<double>(index) / rate;
    real += samples[index] * std::cos(phase);
    imaginary += samples[index] * std::sin(phase);
  }
  // 2/N turns the magnitude into an amplitude: a sine of amplitude 0.5 over whole cycles sums to
  // about 0.25 N on the sine side, giving 2 × 0.25 N / N = 0.5. No samples give 0 instead of a
  // division by zero.
  return samples.empty() ? 0
                         : 2 * std::hypot(real, imaginary) / static_cast<double>(samples.size());
}

// The generator's tone of each channel: 440 Hz, then 110 Hz more for each.
double GeneratedToneHz(int channel) {
  // Channel 0 is 440 Hz, 1 is 550, 2 (the centre) 660, 4 and 5 (the surrounds) 880 and 990.
  return 440.0 + 110.0 * channel;
}
}  // namespace

struct TDownmixCase {
  const char* Name;
  TMediaKind Source;  // 5.1 sound: PCM in WAV, or AAC in MP4 with a picture
  const char* Options;
  const char* Extension;
};

class DownmixTest : public ::testing::TestWithParam<TDownmixCase> {};

// In the usual 5.1 order the centre is channel 2 and the surrounds 4 and 5:
// each carries a tone of its own, and every one must be heard in the stereo
// output, the centre on both sides, nothing of it dropped with its channel.
TEST_P(DownmixTest, FoldsCentreAndSurroundsIntoStereo) {
  const TDownmixCase& param = GetParam();
  TMediaOptions surround;
  surround.Channels = 6;
  surround.SampleRate = 48000;
  const std::string source =
      Media().Clip(std::string("surround-") + param.Name, param.Source, surround);
  const std::string output =
      Media().FilePath(std::string("downmix-") + param.Name + param.Extension);
  TTranscodeJob job;
  ASSERT_TRUE(job.Prepare(source, param.Options, output));
  ASSERT_TRUE(job.RunInline());
  // All decoded samples of left and right, gathered across frames for the tone measurement.
  std::vector<std::vector<double>> channels(2);
  int rate = 0;
  const TFileSummary summary = Summarise(output, {}, [&](const AVFrame* frame) {
    // A failing ASSERT here leaves only the callback for that frame; the test is still marked
    // failed.
    ASSERT_EQ(frame->ch_layout.nb_channels, 2);
    // The rate of the last frame is the one every measurement below uses.
    rate = frame->sample_rate;
    for (int channel = 0; channel < 2; ++channel)
      for (int sample = 0; sample < frame->nb_samples; ++sample)
        channels[channel].push_back(SampleValue(frame, channel, sample));
  });
  ASSERT_TRUE(summary.First(AVMEDIA_TYPE_AUDIO));
  // A positive rate proves at least one frame reached the callback.
  ASSERT_GT(rate, 0);
  const double centre = GeneratedToneHz(2);
  // 0.03 of full scale is the least level that counts as heard.
  EXPECT_GT(ToneLevel(channels[0], centre, rate), 0.03) << "centre on the left";
  EXPECT_GT(ToneLevel(channels[1], centre, rate), 0.03) << "centre on the right";
  EXPECT_GT(ToneLevel(channels[0], GeneratedToneHz(4), rate), 0.03) << "left surround";
  EXPECT_GT(ToneLevel(channels[1], GeneratedToneHz(5), rate), 0.03) << "right surround";
  // Front left and right stay on their sides.
  EXPECT_GT(ToneLevel(channels[0], GeneratedToneHz(0), rate),
            4 * ToneLevel(channels[1], GeneratedToneHz(0), rate));
  EXPECT_GT(ToneLevel(channels[1], GeneratedToneHz(1), rate),
            4 * ToneLevel(channels[0], GeneratedToneHz(1), rate));
}

// Each of the two 5.1 sources into each of the two stereo encoders; the MP4 source carries a
// picture, which vn=1 drops for the sound-only outputs.
INSTANTIATE_TEST_SUITE_P(
    Surround, DownmixTest,
    ::testing::Values(
        TDownmixCase{"PcmToMp3", TMediaKind::Wav, "acodec=libmp3lame\nac=2\nab=192k", ".mp3"},
        TDownmixCase{"PcmToWma", TMediaKind::Wav, "acodec=wmav2\nac=2\nab=192k", ".wma"},
        TDownmixCase{"AacToMp3", TMediaKind::Mp4, "vn=1\nacodec=libmp3lame\nac=2\nab=192k", ".mp3"},
        TDownmixCase{"AacToWma", TMediaKind::Mp4, "vn=1\nacodec=wmav2\nac=2\nab=192k", ".wma"}),
    [](const auto& info) { return std::string(info.param.Name); });

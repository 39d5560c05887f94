#pragma once
// What an audio encoder takes: the channel counts, sample rates and sample
// formats it declares, the limits it enforces without declaring them, and
// the bit rates that suit it. The front ends fit the values they chose
// themselves with it; the engine checks every value with it before the
// encoder opens, so that a refused value is named instead of a bare failure.
#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

// The encoder of that name, also under the older names the engine accepts
// ("libfaac" is the native "aac"); none when unknown, not an audio encoder,
// or while the libraries are not loaded.
const AVCodec* FindAudioEncoder(const std::string& name);

// Channels, sample rate and bit rate of one audio stream; 0 or less: unknown.
struct TAudioValues {
  int Channels = 0;
  int SampleRate = 0;
  int64_t BitRate = 0;  // bits per second
};

// Bit rates the encoder can use for a channel count and rate; 0: no limit.
struct TBitRateRange {
  int64_t Min = 0;
  int64_t Max = 0;
};

bool TakesChannels(const AVCodec* encoder, int channels);
// The wanted count when taken, else the closest taken count (the larger of
// two equally close ones).
int NearestChannels(const AVCodec* encoder, int channels);

bool TakesSampleRate(const AVCodec* encoder, int rate);
// The wanted rate when taken, else the closest taken rate (the higher of two
// equally close ones).
int NearestSampleRate(const AVCodec* encoder, int rate);

// False for encoders whose output size the bit rate does not set (PCM,
// lossless).
bool UsesBitRate(const AVCodec* encoder);
// The range fitted rates keep to.
TBitRateRange BitRateRange(const AVCodec* encoder, int channels, int rate);
// The range the encoder accepts as it is (it refuses or silently changes any
// other rate); at least as wide as BitRateRange.
TBitRateRange AcceptedBitRates(const AVCodec* encoder, int channels, int rate);
// A usual rate of the codec for that many channels, within the range.
int64_t DefaultBitRate(const AVCodec* encoder, int channels, int rate);
// The given rate when the encoder can use it; unknown or too low gives the
// default, too high the highest the encoder can use.
int64_t FitBitRate(const AVCodec* encoder, int channels, int rate, int64_t bitRate);

// Channels and sample rate fitted to the encoder, the bit rate to both.
TAudioValues FitAudioValues(const AVCodec* encoder, const TAudioValues& wanted);

// Why the encoder refuses the value, for example "The wmav2 encoder takes at
// most 2 channels; 6 were asked for"; empty when it takes it or the value
// is unknown.
std::string ChannelRefusal(const AVCodec* encoder, int channels);
std::string SampleRateRefusal(const AVCodec* encoder, int rate);
std::string BitRateRefusal(const AVCodec* encoder, int channels, int rate, int64_t bitRate);
std::string SampleFormatRefusal(const AVCodec* encoder, AVSampleFormat format);

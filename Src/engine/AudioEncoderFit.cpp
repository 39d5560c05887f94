#include "AudioEncoderFit.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <vector>

#include "binding/AVCodecHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "platform/Format.h"

namespace {
// Limits some encoders enforce when they open without declaring them in
// their AVCodec record (found by opening them with each value; the
// libraries' own refusal texts are quoted):
// - wmav1/wmav2: "too many channels: got %i, need 2 or fewer" and "sample
//   rate is too high: %d > 48kHz";
// - aac: at most 8 channels (its channel configurations end at 7.1);
// - libopus, libvorbis, flac: at most 8 channels, the largest layout with a
//   defined channel order.
struct TUndeclaredLimit {
  AVCodecID Codec;
  int MaxChannels;
  int MaxSampleRate;  // 0: no limit
};

constexpr TUndeclaredLimit UndeclaredLimits[] = {
    {AV_CODEC_ID_WMAV1, 2, 48000}, {AV_CODEC_ID_WMAV2, 2, 48000}, {AV_CODEC_ID_AAC, 8, 0},
    {AV_CODEC_ID_OPUS, 8, 0},      {AV_CODEC_ID_VORBIS, 8, 0},    {AV_CODEC_ID_FLAC, 8, 0},
};

constexpr int UnlimitedChannels = 64;  // beyond every layout the libraries name
constexpr int AacBitsPerChannelFrame = 6144;
constexpr int AacFrameSamples = 1024;
constexpr int64_t Kbit = 1000;

const TUndeclaredLimit* UndeclaredLimitOf(const AVCodec* encoder) {
  for (const TUndeclaredLimit& limit : UndeclaredLimits)
    if (limit.Codec == encoder->id) return &limit;
  return nullptr;
}

// The channel counts the encoder declares; empty: any count.
std::set<int> DeclaredChannelCounts(const AVCodec* encoder) {
  std::set<int> counts;
  if (encoder->ch_layouts)
    for (const AVChannelLayout* layout = encoder->ch_layouts; layout->nb_channels; ++layout)
      counts.insert(layout->nb_channels);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (counts.empty() && encoder->channel_layouts)
    for (const uint64_t* mask = encoder->channel_layouts; *mask; ++mask)
      counts.insert(__builtin_popcountll(*mask));
#pragma GCC diagnostic pop
  return counts;
}

// Every count the encoder takes, from 1 up to its limit.
std::vector<int> TakenChannelCounts(const AVCodec* encoder) {
  const std::set<int> declared = DeclaredChannelCounts(encoder);
  const TUndeclaredLimit* limit = UndeclaredLimitOf(encoder);
  const int most = limit ? limit->MaxChannels : UnlimitedChannels;
  std::vector<int> counts;
  for (int count = 1; count <= most; ++count)
    if (declared.empty() || declared.contains(count)) counts.push_back(count);
  return counts;
}

std::vector<int> DeclaredSampleRates(const AVCodec* encoder) {
  std::vector<int> rates;
  if (encoder->supported_samplerates)
    for (const int* rate = encoder->supported_samplerates; *rate; ++rate) rates.push_back(*rate);
  std::sort(rates.begin(), rates.end());
  return rates;
}

int MaxUndeclaredRate(const AVCodec* encoder) {
  const TUndeclaredLimit* limit = UndeclaredLimitOf(encoder);
  return limit ? limit->MaxSampleRate : 0;
}

template <typename T>
T Closest(const std::vector<T>& candidates, T wanted) {
  T best = candidates.front();
  for (T candidate : candidates) {
    const auto distance = std::llabs(static_cast<long long>(candidate) - wanted);
    const auto bestDistance = std::llabs(static_cast<long long>(best) - wanted);
    if (distance < bestDistance || (distance == bestDistance && candidate > best)) best = candidate;
  }
  return best;
}

// "1, 2 and 6" / "1 or 2": a list of numbers for a message.
std::string NumberList(const std::vector<int>& numbers, const char* lastJoin) {
  std::string text;
  for (size_t index = 0; index < numbers.size(); ++index) {
    if (index > 0) text += index + 1 == numbers.size() ? lastJoin : ", ";
    text += std::to_string(numbers[index]);
  }
  return text;
}

std::string AskedFor(int64_t value, const char* unit) {
  return std::to_string(value) + unit + (value == 1 ? " was asked for" : " were asked for");
}

// ---- Bit rates ----------------------------------------------------------------
// Encoders do not declare bit-rate limits. These are the ranges each codec
// can use, with a usual rate for a channel count:
// - MP3 (libmp3lame): the bit-rate table of the MPEG version the sample rate
//   belongs to: 32-320 kbit/s for MPEG-1 (32 kHz and more), 8-160 kbit/s for
//   MPEG-2 (16-24 kHz), 8-64 kbit/s for MPEG-2.5 (below 16 kHz). LAME opens
//   with any value and silently writes the nearest rate of that table.
// - WMA (wmav1, wmav2): the encoder refuses less than 24 kbit/s when it
//   opens ("bitrate too low: got %d, need 24000 or higher"), whatever the
//   channels and rate; above, it takes anything. Fitted rates stop at
//   320 kbit/s, the highest rate of the format's own encoding profiles.
// - AAC (native encoder): at most 6144 bits per channel in each frame of
//   1024 samples, the largest frame the format allows (the encoder clamps
//   anything above). Fitted rates are 8 kbit/s per channel at the least.
// - AC-3: the format's bit-rate table, 32-640 kbit/s.
// - Opus (libopus): 500 bit/s to 256 kbit/s per channel; libopus refuses
//   anything else ("The bit rate %d bps is unsupported"). Fitted rates are
//   6 kbit/s per channel at the least.
// The range a fitted rate keeps to can be narrower than the one the
// encoder accepts from the user.
struct TBitRateRule {
  AVCodecID Codec;
  int64_t MonoDefault;
  int64_t StereoDefault;
  int64_t PerChannelDefault;  // for more than two channels
};

constexpr TBitRateRule BitRateRules[] = {
    {AV_CODEC_ID_MP3, 64 * Kbit, 128 * Kbit, 64 * Kbit},
    {AV_CODEC_ID_WMAV1, 64 * Kbit, 128 * Kbit, 64 * Kbit},
    {AV_CODEC_ID_WMAV2, 64 * Kbit, 128 * Kbit, 64 * Kbit},
    {AV_CODEC_ID_AAC, 64 * Kbit, 128 * Kbit, 64 * Kbit},
    {AV_CODEC_ID_AC3, 96 * Kbit, 192 * Kbit, 80 * Kbit},
    {AV_CODEC_ID_OPUS, 48 * Kbit, 96 * Kbit, 48 * Kbit},
};

const TBitRateRule* BitRateRuleOf(const AVCodec* encoder) {
  for (const TBitRateRule& rule : BitRateRules)
    if (rule.Codec == encoder->id) return &rule;
  return nullptr;
}

TBitRateRange Mp3Range(int rate) {
  if (rate >= 32000) return {32 * Kbit, 320 * Kbit};
  if (rate >= 16000) return {8 * Kbit, 160 * Kbit};
  return {8 * Kbit, 64 * Kbit};
}

enum class TRangeUse { Fitting, Accepting };

TBitRateRange RangeOf(AVCodecID codec, int channels, int rate, TRangeUse use) {
  channels = std::max(1, channels);
  const bool fitting = use == TRangeUse::Fitting;
  switch (codec) {
    case AV_CODEC_ID_MP3:
      return Mp3Range(rate);
    case AV_CODEC_ID_WMAV1:
    case AV_CODEC_ID_WMAV2:
      return {24 * Kbit, fitting ? 320 * Kbit : 0};
    case AV_CODEC_ID_AAC:
      return {fitting ? 8 * Kbit * channels : 0,
              rate > 0
                  ? static_cast<int64_t>(AacBitsPerChannelFrame) * channels * rate / AacFrameSamples
                  : 0};
    case AV_CODEC_ID_AC3:
      return {32 * Kbit, 640 * Kbit};
    case AV_CODEC_ID_OPUS:
      return {fitting ? 6 * Kbit * channels : 500, 256 * Kbit * channels};
    default:
      return {};
  }
}

int64_t Within(int64_t value, const TBitRateRange& range) {
  if (range.Max > 0) value = std::min(value, range.Max);
  return std::max(value, range.Min);
}
}  // namespace

const AVCodec* FindAudioEncoder(const std::string& name) {
  if (name.empty() || !AVCodecApi.avcodec_find_encoder_by_name) return nullptr;
  const AVCodec* encoder = AVCodecApi.avcodec_find_encoder_by_name(name.c_str());
  if (!encoder && name == "libfaac") encoder = AVCodecApi.avcodec_find_encoder_by_name("aac");
  return encoder && encoder->type == AVMEDIA_TYPE_AUDIO ? encoder : nullptr;
}

bool TakesChannels(const AVCodec* encoder, int channels) {
  const std::vector<int> counts = TakenChannelCounts(encoder);
  return std::find(counts.begin(), counts.end(), channels) != counts.end();
}

int NearestChannels(const AVCodec* encoder, int channels) {
  const std::vector<int> counts = TakenChannelCounts(encoder);
  if (counts.empty() || channels <= 0) return channels;
  return Closest(counts, channels);
}

bool TakesSampleRate(const AVCodec* encoder, int rate) {
  const std::vector<int> rates = DeclaredSampleRates(encoder);
  if (!rates.empty()) return std::find(rates.begin(), rates.end(), rate) != rates.end();
  const int most = MaxUndeclaredRate(encoder);
  return rate > 0 && (most == 0 || rate <= most);
}

int NearestSampleRate(const AVCodec* encoder, int rate) {
  if (rate <= 0) return rate;
  const std::vector<int> rates = DeclaredSampleRates(encoder);
  if (!rates.empty()) return Closest(rates, rate);
  const int most = MaxUndeclaredRate(encoder);
  return most > 0 ? std::min(rate, most) : rate;
}

bool UsesBitRate(const AVCodec* encoder) {
  const AVCodecDescriptor* descriptor = AVCodecApi.avcodec_descriptor_get(encoder->id);
  return !descriptor || !((descriptor->props & AV_CODEC_PROP_LOSSLESS) &&
                          !(descriptor->props & AV_CODEC_PROP_LOSSY));
}

TBitRateRange BitRateRange(const AVCodec* encoder, int channels, int rate) {
  return RangeOf(encoder->id, channels, rate, TRangeUse::Fitting);
}

TBitRateRange AcceptedBitRates(const AVCodec* encoder, int channels, int rate) {
  return RangeOf(encoder->id, channels, rate, TRangeUse::Accepting);
}

int64_t DefaultBitRate(const AVCodec* encoder, int channels, int rate) {
  const TBitRateRule* rule = BitRateRuleOf(encoder);
  if (!rule) return 0;
  const int64_t usual = channels <= 1   ? rule->MonoDefault
                        : channels == 2 ? rule->StereoDefault
                                        : rule->PerChannelDefault * channels;
  return Within(usual, BitRateRange(encoder, channels, rate));
}

int64_t FitBitRate(const AVCodec* encoder, int channels, int rate, int64_t bitRate) {
  if (!UsesBitRate(encoder) || !BitRateRuleOf(encoder)) return bitRate;
  const TBitRateRange range = BitRateRange(encoder, channels, rate);
  if (bitRate <= 0 || bitRate < range.Min) return DefaultBitRate(encoder, channels, rate);
  if (range.Max > 0 && bitRate > range.Max) return range.Max;
  return bitRate;
}

TAudioValues FitAudioValues(const AVCodec* encoder, const TAudioValues& wanted) {
  TAudioValues fitted;
  fitted.Channels = NearestChannels(encoder, wanted.Channels);
  fitted.SampleRate = NearestSampleRate(encoder, wanted.SampleRate);
  fitted.BitRate = FitBitRate(encoder, fitted.Channels, fitted.SampleRate, wanted.BitRate);
  return fitted;
}

std::string ChannelRefusal(const AVCodec* encoder, int channels) {
  if (channels <= 0 || TakesChannels(encoder, channels)) return "";
  const std::vector<int> counts = TakenChannelCounts(encoder);
  const bool fromOne =
      !counts.empty() && counts.front() == 1 && counts.back() == static_cast<int>(counts.size());
  const std::string taken = counts.size() == 1 ? "exactly " + std::to_string(counts.front()) +
                                                     " channel" + (counts.front() == 1 ? "" : "s")
                            : fromOne ? "at most " + std::to_string(counts.back()) + " channels"
                                      : NumberList(counts, " or ") + " channels";
  return Format("The %s encoder takes %s; %s", {encoder->name, taken, AskedFor(channels, "")});
}

std::string SampleRateRefusal(const AVCodec* encoder, int rate) {
  if (rate <= 0 || TakesSampleRate(encoder, rate)) return "";
  const std::vector<int> rates = DeclaredSampleRates(encoder);
  const std::string taken = rates.empty()
                                ? "sample rates up to " + std::to_string(MaxUndeclaredRate(encoder))
                                : "the sample rates " + NumberList(rates, " and ");
  return Format("The %s encoder takes %s Hz; %d Hz was asked for", {encoder->name, taken, rate});
}

std::string BitRateRefusal(const AVCodec* encoder, int channels, int rate, int64_t bitRate) {
  if (bitRate <= 0 || !UsesBitRate(encoder)) return "";
  const TBitRateRange range = AcceptedBitRates(encoder, channels, rate);
  if (bitRate >= range.Min && (range.Max == 0 || bitRate <= range.Max)) return "";
  const std::string taken = range.Max == 0 ? Format("of at least %d bit/s", {range.Min})
                            : range.Min == 0
                                ? Format("of at most %d bit/s", {range.Max})
                                : Format("from %d to %d bit/s", {range.Min, range.Max});
  const std::string layout = std::to_string(channels) + (channels == 1 ? " channel" : " channels");
  return Format("The %s encoder takes audio bit rates %s for %s at %d Hz; %s",
                {encoder->name, taken, layout, rate, AskedFor(bitRate, " bit/s")});
}

std::string SampleFormatRefusal(const AVCodec* encoder, AVSampleFormat format) {
  if (!encoder->sample_fmts || format == AV_SAMPLE_FMT_NONE) return "";
  std::vector<std::string> names;
  for (const AVSampleFormat* listed = encoder->sample_fmts; *listed != AV_SAMPLE_FMT_NONE;
       ++listed) {
    if (*listed == format) return "";
    const char* name = AVUtilApi.av_get_sample_fmt_name(*listed);
    names.emplace_back(name ? name : "?");
  }
  std::string taken = names.size() == 1 ? "the sample format " : "the sample formats ";
  for (size_t index = 0; index < names.size(); ++index) {
    if (index > 0) taken += index + 1 == names.size() ? " and " : ", ";
    taken += names[index];
  }
  const char* asked = AVUtilApi.av_get_sample_fmt_name(format);
  return Format("The %s encoder takes %s; %s was asked for",
                {encoder->name, taken, asked ? asked : std::to_string(format)});
}

// Translation of the task records: the input record into engine options,
// the output record into the job's output plan, whose settings go over its
// option text (the record's extra option lines) and whose target preset
// comes last.
#include "TaskRecords.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

#include "TFFmpeg.h"
#include "platform/Text.h"

namespace {
// A worked case: the date-time 25570.5 is 1.5 days past this mark, which makes 129600 local
// seconds.
constexpr double UnixEpochAsDateTime = 25569.0;  // 1970-01-01 in days since 1899-12-30
constexpr double SecondsPerDay = 86400.0;

// The text of a fixed character array, up to its first zero character.
template <size_t N>
std::string FixedText(const char (&field)[N]) {
  // strnlen stops at N, so a field filled to the end with no zero character still yields at most N
  // characters.
  return std::string(field, strnlen(field, N));
}

// The braces fill the plan by position, so these fields must stay in the member order of
// TContainerPlan.
TContainerPlan ContainerOfRecord(const TOutputOptions& options) {
  return {options.FileFormat, options.PacketSize, options.MuxRate, options.MuxMaxDelay,
          options.MuxPreload};
}

// Values still at their record defaults (-1, empty) are copied as they are.
TAudioPlan AudioOfRecord(const TOutputOptions& options) {
  TAudioPlan audio;
  audio.Codec = options.AudioCodec;
  audio.Disabled = options.DisableAudio;
  audio.Volume = options.AudioVolume;
  audio.Channels = options.AudioChannels;
  audio.SampleRate = options.AudioSampleRate;
  audio.Bitrate = options.AudioBitrate;
  audio.BitrateTolerance = options.AudioBitrateTolerance;
  audio.Language = options.AudioLanguage;
  // The default value is the field left open: it must not undo an "async"
  // of the option text.
  if (options.AudioSync != TOutputOptions{}.AudioSync) audio.SyncMethod = options.AudioSync;
  audio.Tag = options.AudioTag;
  return audio;
}

void PictureOfRecord(const TOutputOptions& options, TVideoPlan& video) {
  video.Codec = options.VideoCodec;
  video.Disabled = options.DisableVideo;
  // An empty text leaves the plan's own rate, size or aspect in place; only non-empty text is
  // parsed.
  if (!options.FrameRate.empty()) video.Rate = FrameRateOfText(options.FrameRate);
  if (!options.FrameSize.empty()) FrameSizeOfText(options.FrameSize, video.Width, video.Height);
  if (!options.VideoAspect.empty()) video.Aspect = AspectOfText(options.VideoAspect);
  video.Crop = {options.CropTop, options.CropBottom, options.CropLeft, options.CropRight};
  video.Pads = {options.PadTop, options.PadBottom, options.PadLeft, options.PadRight};
  // The pad colour is always applied, and system colours are resolved through ColorToRgb.
  video.PadColor = ColorToRgb(options.PadColor);
}

void VideoRateOfRecord(const TOutputOptions& options, TVideoPlan& video) {
  video.GopSize = options.GopSize;
  video.Bitrate = options.VideoBitrate;
  video.MaxRate = options.VideoMaxRate;
  video.MinRate = options.VideoMinRate;
  video.BitrateTolerance = options.VideoBitrateTolerance;
  video.BufferSize = options.VideoBufSize;
  // This is the same rule as the audio sync, but here the record's default is -1. Comparing with a
  // fresh record keeps the test tied to whatever default is declared.
  if (options.VideoSync != TOutputOptions{}.VideoSync) video.SyncMethod = options.VideoSync;
  video.Tag = options.VideoTag;
  video.Filters = options.VideoFilters;
}

TTimingPlan TimingOfRecord(const TOutputOptions& options) {
  TTimingPlan timing;
  timing.CopyTimestamps = options.CopyTimestamp;
  timing.DurationMs = options.DurationMs;
  // Timestamp 0 stamps the current time and a positive date-time is converted. A negative one, the
  // default -1, leaves RecordingTime untouched.
  if (options.Timestamp == 0)
    timing.RecordingTime = static_cast<int64_t>(std::time(nullptr));
  else if (options.Timestamp > 0)
    timing.RecordingTime = UnixTimeOfDateTime(options.Timestamp);
  return timing;
}

TMetadataPlan MetadataOfRecord(const TOutputOptions& options) {
  TMetadataPlan metadata;
  metadata.Title = FixedText(options.Title);
  metadata.Author = FixedText(options.Author);
  metadata.Copyright = FixedText(options.Copyright);
  metadata.Comment = FixedText(options.Comment);
  metadata.Album = FixedText(options.Album);
  metadata.Genre = FixedText(options.Genre);
  metadata.Year = options.Year;
  metadata.Track = options.Track;
  return metadata;
}

TTargetPlan TargetOfRecord(const TOutputOptions& options) {
  static const char* const TargetTypes[] = {"vcd", "svcd", "dvd"};
  // A TargetType of 1 indexes "vcd" and 3 indexes "dvd"; anything outside 1 to 3 gives an empty
  // plan. A TargetNorm other than 1 or 2 reads as "auto", and a fallback other than 1 reads as
  // "ntsc".
  if (options.TargetType < 1 || options.TargetType > 3) return {};
  const char* norm = options.TargetNorm == 1 ? "pal" : options.TargetNorm == 2 ? "ntsc" : "auto";
  const char* fallback = options.TargetNormFallback == 1 ? "pal" : "ntsc";
  return {TargetTypes[options.TargetType - 1], norm, fallback};
}

// A whole text as a 64-bit integer; -1 when it is not one.
int64_t MillisecondsOrInvalid(const std::string& text) {
  if (text.empty()) return -1;
  size_t position = text[0] == '-' || text[0] == '+' ? 1 : 0;
  // A lone sign such as "-" is refused here, because stoll would throw on it.
  if (position == text.size()) return -1;
  // Only digits may follow, so stoll can never stop early on trailing text. A value too large for
  // 64 bits throws out_of_range, which the catch turns into -1.
  for (size_t i = position; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return -1;
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    return -1;
  }
}

// Milliseconds as microseconds, keeping -1 as the "invalid" mark and
// refusing values whose product would not fit.
int64_t ToMicroseconds(int64_t milliseconds) {
  if (milliseconds == -1) return -1;
  // For example, 9223372036854776 ms exceeds INT64_MAX / 1000 (9223372036854775), so it gives -1
  // rather than an overflowed product.
  if (milliseconds > INT64_MAX / 1000 || milliseconds < INT64_MIN / 1000) return -1;
  return milliseconds * 1000;
}

int64_t RoundHalfEven(double value) {
  // With ties going to even, 2.5 becomes 2 and 3.5 becomes 4.
  return static_cast<int64_t>(std::nearbyint(value));  // default rounding: to nearest, ties even
}
}  // namespace

void ResetInputOptions(TInputOptions& options) {
  // Assigning a value-initialized record restores every declared default, including the zeroed
  // text arrays.
  options = TInputOptions{};
}

void ResetOutputOptions(TOutputOptions& options) {
  options = TOutputOptions{};
}

TPlannedInput PlanOfInputRecord(const TInputOptions& options) {
  return {options.FileName, options.ExtOptions, options.FileFormat,
          static_cast<int64_t>(options.StartTimeMs) * 1000, options.ProgramID};
}

void OptionsFromInputRecord(TFFmpeg& job, TInputOptions& options, const std::string& fileName) {
  // The caller's own record receives the name, and the job's copy is stored before the plan is
  // applied. If applying throws, the job still holds the record.
  if (options.FileName.empty()) options.FileName = fileName;
  job.InputOptions = options;
  ApplyInputPlan(job, PlanOfInputRecord(options));
}

TPlannedOutput PlanOfOutputRecord(const TOutputOptions& options) {
  TPlannedOutput plan;
  plan.FileName = options.FileName;
  plan.OptionText = options.ExtOptions;
  plan.Container = ContainerOfRecord(options);
  plan.Audio = AudioOfRecord(options);
  PictureOfRecord(options, plan.Video);
  VideoRateOfRecord(options, plan.Video);
  plan.Subtitle.Disabled = options.DisableSubtitle;
  plan.Subtitle.Language = options.SubtitleLanguage;
  plan.Timing = TimingOfRecord(options);
  plan.Metadata = MetadataOfRecord(options);
  plan.Target = TargetOfRecord(options);
  return plan;
}

void OptionsFromOutputRecord(TFFmpeg& job, TOutputOptions& options, const std::string& fileName) {
  if (options.FileName.empty()) options.FileName = fileName;
  job.OutputOptions = options;
  ApplyOutputPlan(job, PlanOfOutputRecord(options));
}

void ParseHookRanges(TCustomFFmpeg& job, const std::string& text) {
  std::string rest = Trim(text);
  std::vector<THookRange> ranges;
  // Commas plus one is an upper bound on the number of ranges kept.
  ranges.reserve(std::count(rest.begin(), rest.end(), ',') + 1);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string item = Trim(rest.substr(0, comma));
    // The item before the comma is cut off and the loop continues on what follows; without a comma
    // the loop ends.
    rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
    const size_t dash = item.find('-');
    const std::string startText = Trim(item.substr(0, dash));
    const std::string endText =
        dash == std::string::npos ? std::string() : Trim(item.substr(dash + 1));
    const int64_t start = ToMicroseconds(MillisecondsOrInvalid(startText));
    const int64_t end = ToMicroseconds(MillisecondsOrInvalid(endText));
    // For "0-500, 700-300, 1000-": the first gives {0, 500000}. The second ends before it starts,
    // and the third has no end, so both are dropped.
    if (start <= end && end >= 0) ranges.push_back({start, end});
  }
  job.SetHookRanges(std::move(ranges));
}

int ColorToRgb(TColor color) {
  const uint32_t value = static_cast<uint32_t>(color);
  // A colour without the flag keeps only its low 24 bits; for example, 0x00123456 gives 0x123456.
  if ((value & SystemColorFlag) != SystemColorFlag) return static_cast<int>(value & 0x00FFFFFFu);
  // The desktop has no system palette to ask; these are the stock values.
  switch (value & 0xFFu) {
    case 5:  // window background
      return 0xFFFFFF;
    case 8:  // window text
      return 0x000000;
    case 15:  // button face
      return 0xF0F0F0;
    default:
      return 0x000000;
  }
}

int64_t UnixTimeOfDateTime(TDateTime dateTime) {
  // The local wall-clock time is taken apart and handed to the system's
  // time-zone rules, daylight saving time included.
  const double localSeconds = (dateTime - UnixEpochAsDateTime) * SecondsPerDay;
  const int64_t wholeSeconds = RoundHalfEven(localSeconds);
  const time_t asIfUtc = static_cast<time_t>(wholeSeconds);
  std::tm fields{};
  gmtime_r(&asIfUtc, &fields);
  fields.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&fields));
}

TDateTime NowAsDateTime() {
  const time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_gmtoff shifts UTC seconds to local wall-clock seconds. For example, at now = 0 in a zone
  // two hours east, the result is 25569 + 7200 / 86400.
  return UnixEpochAsDateTime + (static_cast<double>(now) + local.tm_gmtoff) / SecondsPerDay;
}

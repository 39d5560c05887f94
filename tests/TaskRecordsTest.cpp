// Translation of the input and output records into job options: which
// fields apply when, their order against the option text and the target
// preset, timestamps, colours and hook ranges; the output plan the record
// becomes, its layers on a job, and the option text read as a job reads it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "Src/component/TFFmpeg.h"
#include "TranscodeTestSupport.h"

namespace {
TMediaFolder& Media() {
  static TMediaFolder folder("tavrelle-records");
  return folder;
}

// A reset job with the default clip opened, as AddInput leaves it.
class TOpenedJob : public TFFmpeg {
 public:
  // The constructor expects the clip to open, but a failure is only recorded, so the job is still
  // built.
  explicit TOpenedJob(const std::string& clip = Media().Clip(TMediaKind::Avi)) {
    Reset();
    EXPECT_TRUE(OpenInputFile(clip)) << LastError;
  }
};

std::array<int, 3> PadColorOf(const TCustomFFmpeg& job) {
  return job.Video.PadColor;
}

// Gives the named integer option from the job's codec option context for that media kind; value
// starts at 0 before the lookup.
int64_t CodecOption(const TCustomFFmpeg& job, AVMediaType kind, const char* name) {
  int64_t value = 0;
  AVUtilApi.av_opt_get_int(job.Generic.CodecOptionContexts[kind].get(), name, 0, &value);
  return value;
}

// Sets TZ for one test and puts the old value back.
class TTimeZone {
 public:
  // Sets TZ for the whole process and calls tzset so the C library's local time follows it at
  // once; the destructor does the same with the old value.
  explicit TTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TTimeZone() {
    // When TZ had no value before, it is removed again rather than set to an empty value.
    if (old_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", old_.c_str(), 1);
    tzset();
  }

 private:
  std::string old_;
};
}  // namespace

// A record with only codecs, size, rate, channels and bitrates set; the second job, opened the
// same way, supplies the values that must not change.
TEST(TaskRecords, ProfileRecordChangesOnlyItsOwnFields) {
  TOpenedJob job;
  TOpenedJob untouched;
  TOutputOptions record;
  record.VideoCodec = "libx264";
  record.AudioCodec = "libfaac";
  record.FrameSize = "640x480";
  record.AudioChannels = 2;
  record.AudioSampleRate = 48000;
  record.AudioBitrate = 80000;
  record.VideoBitrate = 1500000;
  OptionsFromOutputRecord(job, record, "out.mp4");
  EXPECT_EQ(job.Video.FrameWidth, 640);
  EXPECT_EQ(job.Video.FrameHeight, 480);
  EXPECT_EQ(job.Audio.AudioChannels, 2);
  EXPECT_EQ(job.Audio.AudioSampleRate, 48000);
  EXPECT_TRUE(job.Video.VideoCodecName.has_value());
  EXPECT_TRUE(job.Audio.AudioCodecName.has_value());
  EXPECT_EQ(CodecOption(job, AVMEDIA_TYPE_VIDEO, "b"), 1500000);
  EXPECT_EQ(CodecOption(job, AVMEDIA_TYPE_AUDIO, "b"), 80000);
  // Black becomes Y 0 with neutral chroma 128 in the job's pad colour.
  EXPECT_EQ(PadColorOf(job), (std::array<int, 3>{0, 128, 128}));  // from the record's black
  // Everything else keeps the default or the input's value.
  EXPECT_EQ(job.Video.VideoFrameRate.num, untouched.Video.VideoFrameRate.num);
  EXPECT_EQ(job.Video.FrameAspectRatio, untouched.Video.FrameAspectRatio);
  EXPECT_EQ(job.Video.CropTop + job.Video.CropLeft + job.Video.PadTop + job.Video.PadRight, 0);
  EXPECT_EQ(job.Audio.AudioVolume, 256);
  EXPECT_EQ(job.Audio.AudioSyncMethod, 0);
  EXPECT_EQ(job.Video.VideoSyncMethod, -1);
  EXPECT_EQ(job.Audio.AudioDisable + job.Video.VideoDisable + job.Subtitle.SubtitleDisable, 0);
  EXPECT_EQ(job.Timing.RecordingTimeUs, untouched.Timing.RecordingTimeUs);
  EXPECT_EQ(job.Timing.RecTimestamp, 0);
  EXPECT_FALSE(job.Timing.CopyTimestamps);
  EXPECT_EQ(job.Mux.MuxPreload, untouched.Mux.MuxPreload);
  EXPECT_EQ(job.Mux.MuxMaxDelay, untouched.Mux.MuxMaxDelay);
  EXPECT_EQ(job.Formats.ForcedOutputFormat, nullptr);
  EXPECT_EQ(job.Hooks.HookRangeCount, 0);
  EXPECT_EQ(record.FileName, "out.mp4");
  EXPECT_EQ(job.OutputOptions.FileName, "out.mp4");
}

// Each case puts one line in the option text that the record's always-applied field then overrides
// with its own default: no copyts, no languages and black padding.
TEST(TaskRecords, AlwaysAppliedFieldsWinOverTheOptionText) {
  const struct {
    const char* Line;
    std::function<bool(const TCustomFFmpeg&)> KeepsRecordValue;
  } cases[] = {
      {"copyts", [](const TCustomFFmpeg& job) { return !job.Timing.CopyTimestamps; }},
      {"alang=eng", [](const TCustomFFmpeg& job) { return job.Audio.AudioLanguage.empty(); }},
      {"slang=fre", [](const TCustomFFmpeg& job) { return job.Subtitle.SubtitleLanguage.empty(); }},
      {"padcolor=255",
       [](const TCustomFFmpeg& job) {
         return job.Video.PadColor == std::array<int, 3>{0, 128, 128};
       }},
  };
  for (const auto& c : cases) {
    TOpenedJob job;
    TOutputOptions record;
    record.ExtOptions = c.Line;
    OptionsFromOutputRecord(job, record, "out.avi");
    EXPECT_TRUE(c.KeepsRecordValue(job)) << c.Line;
  }
  // A typed field that is set wins too; one left open keeps the text's value.
  TOpenedJob job;
  TOutputOptions record;
  record.ExtOptions = "s=320x240\nar=22050";
  record.FrameSize = "640x480";
  OptionsFromOutputRecord(job, record, "out.avi");
  // The record's frame size replaces the text's 320x240, while the text's 22050 Hz stays because
  // the record's sample rate is left open.
  EXPECT_EQ(job.Video.FrameWidth, 640);
  EXPECT_EQ(job.Audio.AudioSampleRate, 22050);
}

// The synchronisation fields left at their defaults are fields the user
// never set: the option text's "async" and "vsync" stay; set fields win.
TEST(TaskRecords, SyncFieldsLeftOpenKeepTheOptionText) {
  // AudioSync 0 and VideoSync -1 count as unset. Setting either field, as in the fourth case,
  // overrides both text values, and the last case shows the fields apply with no text at all.
  const struct {
    const char* Line;
    int AudioSync, VideoSync;  // record fields
    int ExpectedAudio, ExpectedVideo;
  } cases[] = {
      {"async=1", 0, -1, 1, -1},
      {"vsync=0", 0, -1, 0, 0},
      {"async=1000\nvsync=2", 0, -1, 1000, 2},
      {"async=1\nvsync=0", 50, 1, 50, 1},
      {"", 1, 0, 1, 0},
  };
  for (const auto& c : cases) {
    TOpenedJob job;
    TOutputOptions record;
    record.ExtOptions = c.Line;
    record.AudioSync = c.AudioSync;
    record.VideoSync = c.VideoSync;
    OptionsFromOutputRecord(job, record, "out.avi");
    EXPECT_EQ(job.Audio.AudioSyncMethod, c.ExpectedAudio) << c.Line;
    EXPECT_EQ(job.Video.VideoSyncMethod, c.ExpectedVideo) << c.Line;
  }
}

// Timestamp 0 means now, so the result must lie between two time() readings taken around the call;
// the default -1 leaves RecTimestamp at 0.
TEST(TaskRecords, TimestampsBecomeUnixTimes) {
  {
    TOpenedJob job;
    TOutputOptions record;
    record.Timestamp = 0;  // now
    const int64_t before = std::time(nullptr);
    OptionsFromOutputRecord(job, record, "out.avi");
    EXPECT_GE(job.Timing.RecTimestamp, before);
    EXPECT_LE(job.Timing.RecTimestamp, static_cast<int64_t>(std::time(nullptr)));
  }
  {
    TOpenedJob job;
    TOutputOptions record;  // -1: not set
    OptionsFromOutputRecord(job, record, "out.avi");
    EXPECT_EQ(job.Timing.RecTimestamp, 0);
  }
  // Central European time: one hour ahead of UTC in winter and two hours ahead in summer.
  TTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // Local wall-clock times, with and without daylight saving time.
  EXPECT_EQ(UnixTimeOfDateTime(25569.5), 43200 - 3600);                // 1970-01-01 12:00
  EXPECT_EQ(UnixTimeOfDateTime(45488.5), int64_t{1721044800} - 7200);  // 2024-07-15 12:00
  // Now is an hour or two ahead of UTC there, by the season.
  EXPECT_NEAR(NowAsDateTime(), 25569.0 + (std::time(nullptr) + 5400.0) / 86400, 1.0 / 48 + 1e-3);
}

// Seconds become microseconds and the ranges are sorted by their end. Pieces with a start after
// the end, letters, negative numbers, a missing end or no dash at all, as in "7", are dropped.
// HookRangeIndex is always reset to 0.
TEST(TaskRecords, HookRangesAreSortedByTheirEnd) {
  const struct {
    const char* Text;
    std::vector<std::pair<int64_t, int64_t>> Ranges;  // microseconds
  } cases[] = {
      {"1000-2000, 500-800, 7", {{500000, 800000}, {1000000, 2000000}}},
      {" \t0-0 ,", {{0, 0}}},
      {"5-3, a-b, -1--1, 10-", {}},
      {"9223372036854775807-9223372036854775807", {}},  // would not fit in microseconds
      {"", {}},
  };
  for (const auto& c : cases) {
    TOpenedJob job;
    ParseHookRanges(job, c.Text);
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (const auto& range : job.Hooks.HookRanges) ranges.emplace_back(range.StartUs, range.EndUs);
    EXPECT_EQ(ranges, c.Ranges) << c.Text;
    EXPECT_EQ(job.Hooks.HookRangeCount, static_cast<int>(c.Ranges.size()));
    EXPECT_EQ(job.Hooks.HookRangeIndex, 0);
  }
}

TEST(TaskRecords, InputRecordSeeksSelectsAndForces) {
  // Milliseconds become microseconds, so 90000 ms gives 90000000 µs; both 0 and -1 leave no seek.
  const std::pair<int, int64_t> seeks[] = {{90000, 90000000}, {0, 0}, {-1, 0}};
  for (const auto& [milliseconds, microseconds] : seeks) {
    TFFmpeg job;
    job.Reset();
    TInputOptions record;
    record.StartTimeMs = milliseconds;
    record.ProgramID = 2;
    record.FileFormat = "avi";
    OptionsFromInputRecord(job, record, "in.avi");
    EXPECT_EQ(job.Timing.SeekTimeUs, microseconds) << milliseconds;
    EXPECT_EQ(job.Input.ProgramId, 2);
    ASSERT_NE(job.Formats.ForcedInputFormat, nullptr);
    EXPECT_STREQ(job.Formats.ForcedInputFormat->name, "avi");
    EXPECT_EQ(record.FileName, "in.avi");
  }
}

// The clip made at 15 fps matches no norm, so the record's fallback decides. Fallback 1 gives PAL,
// fallback 2 gives NTSC, and norm 2 asks for NTSC directly.
TEST(TaskRecords, TargetPresetRunsLastWithItsNormFallback) {
  TMediaOptions oddRate;
  oddRate.FrameRateNum = 15;
  const std::string odd = Media().Clip("rate15.avi", TMediaKind::Avi, oddRate);
  const struct {
    std::string Clip;
    int Norm;
    int Fallback;
    int Width, Height;
  } cases[] = {
      {Media().Clip(TMediaKind::Avi), 0, 1, 352, 288},  // 25 fps: PAL
      {odd, 0, 1, 352, 288},                            // no norm: fallback PAL
      {odd, 0, 2, 352, 240},                            // fallback NTSC
      {odd, 2, 1, 352, 240},                            // NTSC asked for
  };
  for (const auto& c : cases) {
    TOpenedJob job(c.Clip);
    TOutputOptions record;
    record.TargetType = 1;
    record.TargetNorm = c.Norm;
    record.TargetNormFallback = c.Fallback;
    record.FrameSize = "640x480";  // the preset overrides it
    // The preset runs after the typed fields, so its VCD size replaces the record's 640x480.
    OptionsFromOutputRecord(job, record, "out.mpg");
    EXPECT_EQ(job.Video.FrameWidth, c.Width) << c.Clip << " " << c.Norm << " " << c.Fallback;
    EXPECT_EQ(job.Video.FrameHeight, c.Height);
  }
}

// The rate is refused with an exception before the frame size is reached, so the job keeps its old
// width.
TEST(TaskRecords, FailingFieldLeavesTheRestUnapplied) {
  TOpenedJob job;
  const int width = job.Video.FrameWidth;
  TOutputOptions record;
  record.FrameRate = "fast";  // applied just before the frame size
  record.FrameSize = "640x480";
  EXPECT_ANY_THROW(OptionsFromOutputRecord(job, record, "out.avi"));
  EXPECT_EQ(job.Video.FrameWidth, width);
}

TEST(TaskRecords, ColoursResolveSystemColours) {
  // Plain RGB values pass through unchanged, while system colours resolve to their RGB value:
  // white for window and black for window text.
  EXPECT_EQ(ColorToRgb(0x00336699), 0x336699);
  EXPECT_EQ(ColorToRgb(clWindow), 0xFFFFFF);
  EXPECT_EQ(ColorToRgb(clWindowText), 0x000000);
  TOpenedJob job;
  TOutputOptions record;
  record.PadColor = clWindow;
  OptionsFromOutputRecord(job, record, "out.avi");
  // White padding becomes Y 255 with neutral chroma.
  EXPECT_EQ(PadColorOf(job), (std::array<int, 3>{255, 128, 128}));
}

// The record's fields in the plan, one table row per field: typed values
// parsed from the record's texts, the fields applied always set always.
TEST(TaskRecords, EveryFieldReachesItsPlanValue) {
  // Each row sets a few record fields and checks the plan built from the record alone, without a
  // job.
  const struct {
    const char* Name;
    std::function<void(TOutputOptions&)> Set;
    std::function<bool(const TPlannedOutput&)> Holds;
  } cases[] = {
      {"nothing set", [](TOutputOptions&) {},
       [](const TPlannedOutput& p) {
         // In an empty plan, a width of 0 and a denominator of 0 mean no size, rate or aspect. A
         // crop side of -1 means unset, and the always-applied fields hold their fixed defaults.
         return p.Video.Width == 0 && p.Video.Rate.den == 0 && p.Video.Aspect.den == 0 &&
                p.Video.Crop.Top == -1 && !p.Video.SyncMethod && !p.Audio.SyncMethod &&
                !p.Timing.RecordingTime && p.Target.Type.empty() &&
                p.Audio.Language == std::string() && p.Subtitle.Language == std::string() &&
                p.Timing.CopyTimestamps == false && p.Video.PadColor == 0;
       }},
      {"FrameSize", [](TOutputOptions& r) { r.FrameSize = "hd720"; },
       [](const TPlannedOutput& p) { return p.Video.Width == 1280 && p.Video.Height == 720; }},
      {"FrameRate", [](TOutputOptions& r) { r.FrameRate = "30000/1001"; },
       [](const TPlannedOutput& p) {
         return p.Video.Rate.num == 30000 && p.Video.Rate.den == 1001;
       }},
      {"VideoAspect", [](TOutputOptions& r) { r.VideoAspect = "16:9"; },
       [](const TPlannedOutput& p) { return p.Video.Aspect.num == 16 && p.Video.Aspect.den == 9; }},
      {"VideoAspect decimal", [](TOutputOptions& r) { r.VideoAspect = "1.85"; },
       [](const TPlannedOutput& p) {
         // A decimal aspect becomes an exact fraction: 1.85 is 37/20.
         return p.Video.Aspect.num == 37 && p.Video.Aspect.den == 20;
       }},
      {"crops and pads",
       [](TOutputOptions& r) {
         r.CropTop = 2;
         r.PadRight = 8;
       },
       [](const TPlannedOutput& p) {
         // Sides are ordered top, bottom, left, right, and only the sides that were set leave -1.
         return p.Video.Crop == TSideSizes{2, -1, -1, -1} &&
                p.Video.Pads == TSideSizes{-1, -1, -1, 8};
       }},
      {"PadColor", [](TOutputOptions& r) { r.PadColor = clWindow; },
       [](const TPlannedOutput& p) { return p.Video.PadColor == 0xFFFFFF; }},
      {"sync fields", [](TOutputOptions& r) { r.AudioSync = 1, r.VideoSync = 0; },
       [](const TPlannedOutput& p) { return p.Audio.SyncMethod == 1 && p.Video.SyncMethod == 0; }},
      {"codecs, rates, tags",
       [](TOutputOptions& r) {
         r.VideoCodec = "mpeg4", r.AudioCodec = "mp2", r.VideoBitrate = 800000;
         r.AudioBitrate = 128000, r.AudioChannels = 1, r.AudioSampleRate = 22050;
         r.VideoTag = "XVID", r.GopSize = 12, r.VideoFilters = "hflip";
       },
       [](const TPlannedOutput& p) {
         return p.Video.Codec == "mpeg4" && p.Audio.Codec == "mp2" && p.Video.Bitrate == 800000 &&
                p.Audio.Bitrate == 128000 && p.Audio.Channels == 1 && p.Audio.SampleRate == 22050 &&
                p.Video.Tag == "XVID" && p.Video.GopSize == 12 && p.Video.Filters == "hflip";
       }},
      {"languages and the option text",
       [](TOutputOptions& r) {
         r.AudioLanguage = "fre", r.SubtitleLanguage = "eng", r.ExtOptions = "alang=ger";
       },
       [](const TPlannedOutput& p) {
         return p.Audio.Language == "fre" && p.Subtitle.Language == "eng" &&
                p.OptionText == "alang=ger";
       }},
      {"texts", [](TOutputOptions& r) { std::strcpy(r.Title, "Holiday"), r.Year = 2024; },
       [](const TPlannedOutput& p) {
         return p.Metadata.Title == "Holiday" && p.Metadata.Year == 2024;
       }},
      {"target",
       [](TOutputOptions& r) { r.TargetType = 3, r.TargetNorm = 2, r.TargetNormFallback = 2; },
       [](const TPlannedOutput& p) {
         return p.Target.Type == "dvd" && p.Target.Norm == "ntsc" && p.Target.Fallback == "ntsc";
       }},
  };
  for (const auto& c : cases) {
    TOutputOptions record;
    c.Set(record);
    EXPECT_TRUE(c.Holds(PlanOfOutputRecord(record))) << c.Name;
  }
  TOutputOptions unreadable;
  unreadable.FrameSize = "big";
  // A size text that cannot be read makes the plan builder throw before any job is involved.
  EXPECT_THROW(PlanOfOutputRecord(unreadable), std::exception);
  TInputOptions input;
  input.FileFormat = "mpegts";
  input.StartTimeMs = 1500;
  input.ProgramID = 2;
  input.ExtOptions = "re";
  const TPlannedInput inputPlan = PlanOfInputRecord(input);
  EXPECT_EQ(inputPlan.Format, "mpegts");
  // 1500 ms become 1500000 µs.
  EXPECT_EQ(inputPlan.StartUs, 1500000);
  EXPECT_EQ(inputPlan.ProgramId, 2);
  EXPECT_EQ(inputPlan.OptionText, "re");
}

// A plan's three layers: the option text goes over the defaults, the
// settings over the option text.
TEST(Plan, EachLayerGoesOverTheOneBefore) {
  const struct {
    const char* Name;
    std::function<void(TPlannedOutput&)> Set;
    std::function<bool(const TCustomFFmpeg&)> Holds;
  } cases[] = {
      {"a size over the text's",
       [](TPlannedOutput& p) {
         p.OptionText = "s=320x240", p.Video.Width = 640, p.Video.Height = 480;
       },
       [](const TCustomFFmpeg& j) {
         return j.Video.FrameWidth == 640 && j.Video.FrameHeight == 480;
       }},
      {"the text's channels where the plan has none",
       [](TPlannedOutput& p) { p.OptionText = "ac=6"; },
       [](const TCustomFFmpeg& j) { return j.Audio.AudioChannels == 6; }},
      {"the text's pixel format over the default",
       [](TPlannedOutput& p) {
         p.Defaults.PixelFormat = "yuv420p", p.OptionText = "pix_fmt=yuv444p";
       },
       [](const TCustomFFmpeg& j) { return j.Video.FramePixFmt == AV_PIX_FMT_YUV444P; }},
      {"the default pixel format alone",
       [](TPlannedOutput& p) { p.Defaults.PixelFormat = "yuv420p10le"; },
       [](const TCustomFFmpeg& j) { return j.Video.FramePixFmt == AV_PIX_FMT_YUV420P10LE; }},
      {"the text turns the default loudness off",
       [](TPlannedOutput& p) { p.Defaults.Loudness = -16, p.OptionText = "loudness=none"; },
       [](const TCustomFFmpeg& j) { return !j.Audio.LoudnessTarget; }},
      {"the user's loudness over the text's",
       [](TPlannedOutput& p) { p.OptionText = "loudness=-16", p.Audio.Loudness = -23; },
       [](const TCustomFFmpeg& j) { return j.Audio.LoudnessTarget == -23; }},
      {"measuring asked over the text's none",
       [](TPlannedOutput& p) { p.OptionText = "measure=none", p.MeasureQuality = true; },
       [](const TCustomFFmpeg& j) { return j.Stats.MeasureQuality; }},
      {"defaults: tracks, copies, subtitles, HDR",
       [](TPlannedOutput& p) {
         p.Defaults.AllTracks = true, p.Defaults.Passthrough = true;
         p.Defaults.SubtitleCodec = "mov_text", p.Defaults.ToneMap = "mobius";
         p.Defaults.DynamicRange = "sdr";
       },
       [](const TCustomFFmpeg& j) {
         return j.Maps.AllTracks && j.Audio.AudioPassThrough &&
                j.Subtitle.SubtitleCodecName == "mov_text" && j.Video.ToneMap == TToneMap::Mobius &&
                !j.Video.KeepHdr;
       }},
      {"the text's language stays when the plan has none",
       [](TPlannedOutput& p) { p.OptionText = "alang=fre"; },
       [](const TCustomFFmpeg& j) { return j.Audio.AudioLanguage == "fre"; }},
      {"a crop counts from the size set before it",
       [](TPlannedOutput& p) { p.Video.Width = 320, p.Video.Height = 240, p.Video.Crop.Top = 40; },
       [](const TCustomFFmpeg& j) { return j.Video.FrameHeight == 200 && j.Video.CropTop == 40; }},
      {"rate and aspect",
       [](TPlannedOutput& p) {
         p.Video.Rate = {25, 1}, p.Video.Aspect = {16, 9};
       },
       [](const TCustomFFmpeg& j) {
         return j.Video.VideoFrameRate.num == 25 && j.Video.FrameAspectRatio == 16.0f / 9;
       }},
  };
  for (const auto& c : cases) {
    TOpenedJob job;
    TPlannedOutput plan;
    c.Set(plan);
    ApplyOutputPlan(job, plan);
    EXPECT_TRUE(c.Holds(job)) << c.Name;
  }
}

// Each plan value that the job's options refuse must fail with that option's message. Only the
// start of the message is compared, through rfind at position 0, so any details added after it are
// allowed.
TEST(Plan, RefusedValuesGiveTheOptionsMessages) {
  const struct {
    std::function<void(TPlannedOutput&)> Set;
    const char* Message;
  } cases[] = {
      {[](TPlannedOutput& p) { p.Video.Width = 321, p.Video.Height = 240; },
       "Frame size must be a multiple of 2"},
      {[](TPlannedOutput& p) { p.Video.Width = -2, p.Video.Height = 240; }, "Incorrect frame size"},
      {[](TPlannedOutput& p) {
         p.Video.Rate = {25, 0};
       },
       "Incorrect frame rate"},
      {[](TPlannedOutput& p) {
         p.Video.Aspect = {4, 0};
       },
       "Incorrect aspect ratio specification."},
      {[](TPlannedOutput& p) { p.Audio.Loudness = -80; },
       "Loudness target '-80' is not a number within -70 to -5 LUFS"},
      {[](TPlannedOutput& p) { p.Defaults.PixelFormat = "yuv999"; },
       "Unknown pixel format 'yuv999'"},
      {[](TPlannedOutput& p) { p.Defaults.ToneMap = "magic"; }, "Unknown tone-mapping operator"},
  };
  for (const auto& c : cases) {
    TOpenedJob job;
    TPlannedOutput plan;
    c.Set(plan);
    try {
      ApplyOutputPlan(job, plan);
      ADD_FAILURE() << "accepted: " << c.Message;
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()).rfind(c.Message, 0), 0u) << error.what();
    }
  }
}

// What the plan builder learns of an option text is what a job makes of
// it: the same lines applied to a job give the same values.
TEST(Plan, TheTextIsReadAsTheJobReadsIt) {
  // Each text is applied to a job and also read by ReadOptionTextFacts, and both must agree on
  // channels, sample rate, codecs, crops and pads. Later lines win, as "ac=6\nac=1" gives one
  // channel.
  const char* const texts[] = {
      "ac=6\nar=22050",
      "ac=6\nac=1",
      "ar = 96000",  // not "ar": the name keeps its blank
      "vcodec=mpeg4\nvcodec=",
      "acodec=mp2\nacodec=pcm_s16le",
      "croptop=4\ncroptop=-2\npadleft=8",
      "cropbottom=2\ncropleft=6\npadtop=2\npadright=4\npadbottom=6",
      "ac=x",
  };
  for (const char* text : texts) {
    TOpenedJob job;
    TOpenedJob untouched;
    try {
      // A line the job refuses throws, leaving the values of the lines before it in place; the
      // facts must match that state too.
      job.ApplyOptionText(text);
    } catch (const std::exception&) {
      // A name no library knows: what the job took before it stands.
    }
    const TOptionTextFacts facts = ReadOptionTextFacts(text);
    const int channels = facts.Channels.value_or(-1);
    // Facts give no channel count or a non-positive one where the job keeps the value it opened
    // with.
    EXPECT_EQ(job.Audio.AudioChannels, channels > 0 ? channels : untouched.Audio.AudioChannels)
        << text;
    const int rate = facts.SampleRate.value_or(-1);
    EXPECT_EQ(job.Audio.AudioSampleRate, rate > 0 ? rate : untouched.Audio.AudioSampleRate) << text;
    EXPECT_EQ(job.Video.VideoCodecName, facts.VideoCodec) << text;
    EXPECT_EQ(job.Audio.AudioCodecName, facts.AudioCodec) << text;
    const TSideSizes crop{job.Video.CropTop, job.Video.CropBottom, job.Video.CropLeft,
                          job.Video.CropRight};
    const TSideSizes pads{job.Video.PadTop, job.Video.PadBottom, job.Video.PadLeft,
                          job.Video.PadRight};
    // The facts mark sides that were not set, or were set below zero, with negative values, while
    // the job holds 0 for them, so those sides become 0 before comparing.
    const auto orZero = [](TSideSizes sides) {
      for (int* side : {&sides.Top, &sides.Bottom, &sides.Left, &sides.Right})
        *side = std::max(0, *side);
      return sides;
    };
    EXPECT_EQ(crop, orZero(facts.Crop)) << text;
    EXPECT_EQ(pads, orZero(facts.Pads)) << text;
  }
  EXPECT_TRUE(ReadOptionTextFacts("vfilters=scale=320:240").ResizingChain);
  // A later vfilters line replaces the chain, so the chain ending in hflip no longer counts as
  // resizing.
  EXPECT_FALSE(ReadOptionTextFacts("vfilters=scale=320:240\nvfilters=hflip").ResizingChain);
  EXPECT_TRUE(ReadOptionTextFacts("r=25").FrameRate);
  // An empty rate does not count as a frame rate.
  EXPECT_FALSE(ReadOptionTextFacts("r=").FrameRate);
  EXPECT_TRUE(ReadOptionTextFacts("vsync=0").SyncMethod);
  EXPECT_TRUE(ReadOptionTextFacts("ab=96k").AudioBitrate);
}

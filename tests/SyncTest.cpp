// Sound stays with the picture: every sync clip, converted with the output
// profiles as the command line builds them, at several decoder thread
// counts, keeps the distance between each flash and its beep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <tuple>

#include "EngineTestSupport.h"
#include "Src/component/TFFmpeg.h"
#include "Src/component/TaskRecords.h"
#include "SyncCheck.h"
#include "app/logic/Profiles.h"
#include "tests/media/MediaGen.h"
#include "tests/media/SyncClips.h"

namespace {
// The median drift may be at most 45 ms either way and the largest single drift at most 70 ms.
constexpr double MedianToleranceSec = 0.045;
constexpr double WorstToleranceSec = 0.070;
constexpr double LengthToleranceSec = 0.1;

// One folder object per process, created on first use and shared by every case in this file, so
// clips made for one case are reused by the next.
TMediaFolder& Media() {
  static TMediaFolder folder("tavrelle-sync");
  return folder;
}

// Makes the clip only when its file is missing. A failure is recorded as a non-fatal test failure
// and the path is still returned, so the case fails again later when measuring the source.
std::string SyncClipFile(const TSyncClip& clip) {
  const std::string file = Media().FilePath(std::string(clip.Name) + clip.Extension);
  std::string error;
  if (!std::filesystem::exists(file) && !MakeSyncClip(clip, file, error))
    ADD_FAILURE() << clip.Name << ": " << error;
  return file;
}

// One task as the command line makes it: the input opened with the decoder
// thread count, the output record built from the profile and the source.
class TProfileJob : public TFFmpeg {
 public:
  TProfileJob() {
    Reset();
    // SYNC_VERBOSE=N prints the job's log at level N while a case is studied.
    const char* verbosity = std::getenv("SYNC_VERBOSE");
    // Without SYNC_VERBOSE the verbosity is -1 and no log handler is set.
    OptVerbosity(verbosity ? std::atoi(verbosity) : -1);
    if (verbosity)
      OnJobLog = [](TCustomFFmpeg*, int, const std::string& text) {
        std::printf("%s\n", text.c_str());
      };
  }
  ::testing::AssertionResult Convert(const std::string& input, int profileNumber, int threads,
                                     const std::string& output) {
    // The decoder thread count is set before the input is opened.
    Runtime.ThreadCount = threads;
    if (!OpenInputFile(input)) return ::testing::AssertionFailure() << "input: " << LastError;
    // The probe looks at the input just opened, the last one in the input list, and the plan is
    // built from the source as the probe describes it.
    Probe.Attach(Files.InputFiles[Files.InputFileCount - 1].get());
    // Profile numbers start at 1, so profile 1 is the first entry of OutputProfiles.
    ApplyOutputPlan(*this, BuildOutputPlan(OutputProfiles()[profileNumber - 1],
                                           TConversionOverrides{}, DescribeSource(Probe)));
    if (!OpenOutputFile(output)) return ::testing::AssertionFailure() << "output: " << LastError;
    Start(false, tpNormal);
    // Start returns nothing that is checked here; a failed conversion shows only through HasError.
    if (HasError) return ::testing::AssertionFailure() << ErrorMessage;
    return ::testing::AssertionSuccess();
  }
};

using TSyncCase = std::tuple<int, int, int>;  // clip index, profile number, decoder threads

class SyncTest : public ::testing::TestWithParam<TSyncCase> {};

// Gives the position of the clip with that name in SyncClips; a name that is not found gives the
// number of clips.
int ClipIndex(const std::string& name) {
  const auto& clips = SyncClips();
  const auto found = std::find_if(clips.begin(), clips.end(),
                                  [&name](const TSyncClip& clip) { return clip.Name == name; });
  return static_cast<int>(found - clips.begin());
}

// Gives the 1-based number of the profile with that key, the same numbering Convert uses.
int ProfileNumber(const std::string& key) {
  const auto& profiles = OutputProfiles();
  const auto found =
      std::find_if(profiles.begin(), profiles.end(),
                   [&key](const TOutputProfile& profile) { return profile.Key == key; });
  return static_cast<int>(found - profiles.begin()) + 1;
}

// Builds names such as clipname_profile4_threads2, used both as the gtest case name and as the
// output file name.
std::string CaseName(const ::testing::TestParamInfo<TSyncCase>& info) {
  const auto [clip, profile, threads] = info.param;
  return std::string(SyncClips()[clip].Name) + "_profile" + std::to_string(profile) + "_threads" +
         std::to_string(threads);
}

// Shows each flash and its offset in whole milliseconds, for example 1000/12, and shows none where
// no beep was found. Offsets is read at each flash index, which MeasureSync guarantees by adding
// one offset per flash.
std::string Describe(const TSyncMeasure& measure) {
  std::string text = "flashes/offsets ms:";
  for (size_t i = 0; i < measure.Flashes.size(); ++i)
    text +=
        " " + std::to_string(std::lround(measure.Flashes[i] * 1000)) + "/" +
        (std::isnan(measure.Offsets[i]) ? std::string("none")
                                        : std::to_string(std::lround(measure.Offsets[i] * 1000)));
  return text;
}
}  // namespace

TEST_P(SyncTest, EveryFlashKeepsItsBeep) {
  const auto [clipIndex, profile, threads] = GetParam();
  const TSyncClip& clip = SyncClips()[clipIndex];
  const std::string source = SyncClipFile(clip);
  // Only the source may be measured by sample count, for clips whose VBR MP3 carries a
  // constant-rate header; the output is measured by its stamps.
  const TSyncMeasure original = MeasureSync(source, clip.VbrMp3WithConstantRateHeader);
  ASSERT_TRUE(original.Opened);
  // The source must show every flash the clip was made with, otherwise the comparison below would
  // pair the wrong flashes.
  ASSERT_EQ(original.Flashes.size(), SyncFlashTimes().size()) << Describe(original);

  const std::string extension = ProfileExtension(OutputProfiles()[profile - 1].Caption);
  // A TestParamInfo with index 0 is built only to reuse CaseName, so each case writes its own
  // output file.
  const std::string output = Media().FilePath(CaseName({GetParam(), 0}) + extension);
  TProfileJob job;
  ASSERT_TRUE(job.Convert(source, profile, threads, output));

  const TSyncMeasure converted = MeasureSync(output);
  ASSERT_TRUE(converted.Opened);
  ASSERT_EQ(converted.Flashes.size(), original.Flashes.size())
      << "source " << Describe(original) << "; output " << Describe(converted);
  std::vector<double> drift;
  for (size_t i = 0; i < converted.Offsets.size(); ++i) {
    ASSERT_FALSE(std::isnan(converted.Offsets[i]))
        << "flash " << i << " has no beep; " << Describe(converted);
    // The drift is the change in a flash's offset, so a beep that sat 10 ms late in the source and
    // sits 30 ms late in the output drifts by +20 ms.
    drift.push_back(converted.Offsets[i] - original.Offsets[i]);
  }
  // The drift with the largest absolute value, taken as a magnitude.
  const double worst = std::fabs(*std::max_element(
      drift.begin(), drift.end(), [](double a, double b) { return std::fabs(a) < std::fabs(b); }));
  std::printf("sync %s: median %+.0f ms, worst %.0f ms (source %s; output %s)\n",
              CaseName({GetParam(), 0}).c_str(), Median(drift) * 1000, worst * 1000,
              Describe(original).c_str(), Describe(converted).c_str());
  EXPECT_LE(std::fabs(Median(drift)), MedianToleranceSec)
      << "source " << Describe(original) << "; output " << Describe(converted);
  EXPECT_LE(worst, WorstToleranceSec);
  // The lengths after the first flash stay as they were.
  EXPECT_NEAR(converted.VideoEndSec - converted.Flashes[0],
              original.VideoEndSec - original.Flashes[0], LengthToleranceSec);
  EXPECT_NEAR(converted.AudioEndSec - converted.Flashes[0],
              original.AudioEndSec - original.Flashes[0], LengthToleranceSec);
}

// Every clip with profiles 1, 4 and 7 at 1, 2 and 4 decoder threads: nine cases per clip.
INSTANTIATE_TEST_SUITE_P(ClipsProfilesThreads, SyncTest,
                         ::testing::Combine(::testing::Range(0,
                                                             static_cast<int>(SyncClips().size())),
                                            ::testing::Values(1, 4, 7), ::testing::Values(1, 2, 4)),
                         CaseName);

// Sound that starts late, has a gap or carries wrong stamps keeps its place
// in Matroska and WebM too (the profiles above write MP4, AVI and ASF), and
// in the other device profiles.
INSTANTIATE_TEST_SUITE_P(
    IntoMatroskaAndWebM, SyncTest,
    ::testing::Combine(::testing::Values(ClipIndex("offset_mkv"), ClipIndex("gap_mkv"),
                                         ClipIndex("preroll_asf"), ClipIndex("vbr_mp3_avi")),
                       ::testing::Values(ProfileNumber("mkv-av1"), ProfileNumber("webm-vp9")),
                       ::testing::Values(1)),
    CaseName);
// Two clips with profiles 2 and 3 at one thread: four cases.
INSTANTIATE_TEST_SUITE_P(IntoDeviceProfiles, SyncTest,
                         ::testing::Combine(::testing::Values(ClipIndex("preroll_asf"),
                                                              ClipIndex("vbr_mp3_avi")),
                                            ::testing::Values(2, 3), ::testing::Values(1)),
                         CaseName);

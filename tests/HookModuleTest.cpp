// Hook modules: the words of a "vhook" value, loading and configuring with
// their failure numbers and log lines, several instances of one module, and
// the release of a job's chain.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <thread>

#include "EngineTestSupport.h"
#include "Src/engine/FFMpegException.h"
#include "binding/FrameHook.h"
#include "fixtures/hook_probe.h"
#include "platform/Module.h"

namespace {
// Fixture modules are found beside the test executable, under fixtures/hooks.
std::string HookFixture(const std::string& name) {
  return ExecutableFolder() + "/fixtures/hooks/" + name;
}

// The library's log lines without context at error level or above.
class TLibraryLogCapture {
 public:
  TLibraryLogCapture() {
    Lines().clear();
    // Lines is cleared, and this callback is set for the life of the capture; the destructor puts
    // back the library's default callback.
    AVUtilApi.av_log_set_callback(&Collect);
  }
  ~TLibraryLogCapture() { AVUtilApi.av_log_set_callback(AVUtilApi.av_log_default_callback); }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }

 private:
  static void Collect(void* context, int level, const char* format, va_list arguments) {
    // Lines with a context object are skipped; lower levels are more severe, so error, fatal and
    // panic lines are kept.
    if (context || level > AV_LOG_ERROR) return;
    // Longer lines are cut to 1023 characters.
    char text[1024];
    vsnprintf(text, sizeof text, format, arguments);
    // The lock keeps log calls from several threads from pushing at once.
    std::lock_guard guard(Lock());
    Lines().push_back(text);
  }
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
};

// The probe module's record of its calls, cleared for each test.
ProbeState& Probe() {
  // Loaded once for the whole run and never unloaded, so probe_state, the module's own record,
  // lasts between tests and is shared with every job that loads the same module.
  static TModuleHandle module = LoadModule(HookFixture("hook_probe.so"));
  auto* state = static_cast<ProbeState*>(GetModuleEntry(module, "probe_state"));
  // A probe without the probe_state entry makes the test itself fail with the loader's error.
  if (!state) throw std::runtime_error("probe module: " + LastModuleError());
  return *state;
}

class HookModuleTest : public ::testing::Test {
 protected:
  // Zeroing the record before each test lets every count start from 0.
  void SetUp() override { std::memset(&Probe(), 0, sizeof(ProbeState)); }
  TRecordingJob job;
};

std::vector<std::string> WordsOf(const THookWords& words) {
  // Copies the first Count slots; the slot after them holds the null end marker.
  return {words.Slots.begin(), words.Slots.begin() + words.Count};
}

// Gives count words in all: the module path plus w1 to w(count - 1), so 70 gives a path and w1 to
// w69.
std::string ManyWords(int count) {
  std::string value = HookFixture("hook_probe.so");
  for (int word = 1; word < count; ++word) value += " w" + std::to_string(word);
  return value;
}
}  // namespace

TEST(HookWords, SplitAtBarsWhenThereIsOneElseAtSpaces) {
  struct TCase {
    const char* Value;
    std::vector<std::string> Words;
  };
  const TCase cases[] = {
      {"m.so a b", {"m.so", "a", "b"}},
      {"  m.so   a  b ", {"m.so", "a", "b"}},
      {"m.so|big text|  spaced ", {"m.so", "big text", "  spaced "}},
      {"|m.so||a|", {"m.so", "a"}},
      {"   ", {}},
      {"||", {}},
      {"", {}},
  };
  for (const TCase& c : cases) {
    const THookWords words = SplitHookWords(c.Value);
    // A value with a bar splits only at bars, keeps spaces inside each piece and drops empty
    // pieces, as in "|m.so||a|"; without a bar, runs of spaces separate the words and the edges
    // are trimmed.
    EXPECT_EQ(WordsOf(words), c.Words) << "'" << c.Value << "'";
    // Slots always ends with a null after the words, even when there are none.
    EXPECT_EQ(words.Slots[words.Count], nullptr);
  }
}

TEST(HookWords, TakeAtMost63) {
  const THookWords words = SplitHookWords(ManyWords(70));
  ASSERT_EQ(words.Count, 63);
  // Slot 0 holds the path, so the 63rd word, in slot 62, is w62; w63 to w69 are dropped.
  EXPECT_STREQ(words.Slots[62], "w62");
  EXPECT_EQ(words.Slots[63], nullptr);
}

struct TFailureCase {
  const char* Name;
  std::string Value;
  // The number AddFrameHook returns for the value.
  int Result;
  std::string LogLine;  // "" none; "*" the loader's message
};

class HookModuleFailure : public HookModuleTest,
                          public ::testing::WithParamInterface<TFailureCase> {};

TEST_P(HookModuleFailure, GivesItsNumberLogLineAndOptionMessage) {
  const TFailureCase& c = GetParam();
  TLibraryLogCapture log;
  TFrameHookChain chain;
  // On failure AddFrameHook returns its number and leaves the chain empty.
  EXPECT_EQ(AddFrameHook(chain, SplitHookWords(c.Value)), c.Result);
  EXPECT_TRUE(chain.empty());
  if (c.LogLine.empty()) {
    EXPECT_TRUE(TLibraryLogCapture::Lines().empty());
  } else if (c.LogLine == "*") {
    ASSERT_EQ(TLibraryLogCapture::Lines().size(), 1u);
    const std::string& line = TLibraryLogCapture::Lines()[0];
    // The loader's wording is not fixed, so only the file name and the closing newline are
    // checked.
    EXPECT_NE(line.find("absent.so"), std::string::npos) << line;
    EXPECT_EQ(line.back(), '\n');
  } else {
    EXPECT_EQ(TLibraryLogCapture::Lines(), std::vector<std::string>{c.LogLine});
  }
  try {
    // The same value set as a job's option raises FFMpegException quoting it, and leaves the job
    // with no hooks.
    job.SetOption("vhook", c.Value);
    ADD_FAILURE() << "no exception";
  } catch (const FFMpegException& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to add video hook function: " + c.Value);
  }
  EXPECT_FALSE(job.Hooks.VideoHookUsed);
  EXPECT_TRUE(job.Hooks.HookList.empty());
  EXPECT_EQ(Probe().ConfigureCalls, 0);
}

// A load failure gives -1, missing words or entry points -2, and a refused Configure -22; a module
// without Configure fails only when words follow its path.
INSTANTIATE_TEST_SUITE_P(
    , HookModuleFailure,
    ::testing::Values(TFailureCase{"NoWords", "  ", -2, ""},
                      TFailureCase{"ModuleMissing", HookFixture("absent.so"), -1, "*"},
                      TFailureCase{"NoProcess", HookFixture("hook_probe_no_process.so"), -2,
                                   "Failed to find Process entrypoint in " +
                                       HookFixture("hook_probe_no_process.so") + "\n"},
                      TFailureCase{"ArgumentsWithoutConfigure",
                                   HookFixture("hook_probe_no_configure.so") + " x", -2,
                                   "Failed to find Configure entrypoint in " +
                                       HookFixture("hook_probe_no_configure.so") + "\n"},
                      TFailureCase{"ConfigureRefuses", HookFixture("hook_probe.so") + " refuse",
                                   -22,
                                   "Failed to Configure " + HookFixture("hook_probe.so") + "\n"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(HookModuleTest, ModuleWithoutConfigureNamedAloneRunsWithoutContext) {
  job.SetOption("vhook", HookFixture("hook_probe_no_configure.so"));
  EXPECT_TRUE(job.Hooks.VideoHookUsed);
  ASSERT_EQ(job.Hooks.HookList.size(), 1u);
  // A module without Configure runs with no context of its own.
  EXPECT_EQ(job.Hooks.HookList[0]->Context, nullptr);
}

// Both instances share the one loaded module (and so its record) but each
// has its own context, configured with its own words.
TEST_F(HookModuleTest, SameModuleTwiceGivesTwoInstancesReleasedWithTheJob) {
  const std::string module = HookFixture("hook_probe.so");
  job.SetOption("vhook", module + " first");
  // The bar form keeps "second word" as one word.
  job.SetOption("vhook", module + "|second word");
  ASSERT_EQ(job.Hooks.HookList.size(), 2u);
  EXPECT_NE(job.Hooks.HookList[0]->Context, job.Hooks.HookList[1]->Context);
  EXPECT_EQ(Probe().ConfigureCalls, 2);
  // The record keeps the words of the last Configure only, each followed by a newline.
  EXPECT_EQ(std::string(Probe().LastWords), module + "\nsecond word\n");
  EXPECT_STREQ(job.Hooks.HookList[0]->Words.Slots[1], "first");

  uint8_t pixel = 0;
  // A one-pixel grey picture with a row size of 1, enough to drive Process.
  FrameHookPicture picture{{&pixel}, {1}};
  // Each call runs the whole chain in the order the hooks were added, so two pictures give the
  // instance order 1, 2, 1, 2.
  ProcessFrameHooks(job.Hooks.HookList, picture, AV_PIX_FMT_GRAY8, 1, 1, 0);
  ProcessFrameHooks(job.Hooks.HookList, picture, AV_PIX_FMT_GRAY8, 1, 1, 40000);
  ASSERT_EQ(Probe().ProcessCalls, 4);
  EXPECT_EQ(std::vector<int>(Probe().ProcessedInstances, Probe().ProcessedInstances + 4),
            (std::vector<int>{1, 2, 1, 2}));

  // Reset releases each instance once and clears the chain and the switch.
  job.Reset();
  EXPECT_EQ(Probe().ReleaseCalls, 2);
  EXPECT_TRUE(job.Hooks.HookList.empty());
  EXPECT_FALSE(job.Hooks.VideoHookUsed);
  TFrameHookChain empty;
  // Releasing an empty chain calls no release.
  ReleaseFrameHooks(empty);
  EXPECT_EQ(Probe().ReleaseCalls, 2);
}

TEST_F(HookModuleTest, ConfigureGetsTheFirst63WordsAndTheHighestIndex) {
  job.SetOption("vhook", ManyWords(70));
  EXPECT_EQ(Probe().LastWordCount, 63);
  // Configure sees 63 as both the word count and the highest index, with a null slot right after
  // the words.
  EXPECT_EQ(Probe().LastHighestIndex, 63);
  EXPECT_TRUE(Probe().LastSlotAfterWordsIsNull);
  const std::string words = Probe().LastWords;
  EXPECT_NE(words.find("\nw62\n"), std::string::npos);
  EXPECT_EQ(words.find("w63"), std::string::npos);
}

// Jobs set up on several threads at once name a module not loaded yet.
TEST_F(HookModuleTest, JobsOnSeveralThreadsShareOneLoad) {
  // The "./" spells the path in a way the earlier loads did not.
  const std::string module = ExecutableFolder() + "/fixtures/hooks/./hook_probe.so";
  std::vector<std::unique_ptr<TRecordingJob>> jobs;
  for (int i = 0; i < 4; ++i) jobs.push_back(std::make_unique<TRecordingJob>());
  std::vector<std::thread> threads;
  for (auto& each : jobs)
    threads.emplace_back([&module, job = each.get()] { job->SetOption("vhook", module + " x"); });
  for (std::thread& thread : threads) thread.join();
  for (auto& each : jobs) EXPECT_EQ(each->Hooks.HookList.size(), 1u);
  // Each job configures its own instance: four Configure calls, one chain entry per job.
  EXPECT_EQ(Probe().ConfigureCalls, 4);
}

// File names differ by letter case here: another spelling is another file.
TEST_F(HookModuleTest, CacheKeepsTheLetterCaseOfFileNames) {
  job.SetOption("vhook", HookFixture("hook_probe.so"));
  TLibraryLogCapture log;
  TFrameHookChain chain;
  // The capitalised spelling is not served from the cache entry of the lower-case one; it goes to
  // the loader, which fails with -1 and one log line.
  EXPECT_EQ(AddFrameHook(chain, SplitHookWords(HookFixture("HOOK_PROBE.so"))), -1);
  EXPECT_EQ(TLibraryLogCapture::Lines().size(), 1u);
}

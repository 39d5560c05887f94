// The conversion component: task list, batch scheduling with each start
// count, stopping, the all-done event, clearing from an event, and the
// library log relay with its per-thread line assembly.
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "Src/component/ComponentRegistry.h"
#include "Src/component/QvAVConverter.h"
#include "TestEvent.h"
#include "ThreadFaults.h"
#include "TranscodeTestSupport.h"
#include "platform/Files.h"
#include "platform/MainThreadQueue.h"
#include "platform/Text.h"

namespace {
// Built on first use as a function-local static and shared by every test in this file; all clips
// and output paths below live in this one folder, so each output needs a name no other test uses.
TMediaFolder& Media() {
  static TMediaFolder folder("tavrelle-component");
  return folder;
}

// The default AVI clip; tests convert it many times over, each time into a differently named
// output.
std::string ShortClip() {
  return Media().Clip(TMediaKind::Avi);
}

// A 30-second AVI under its own name; tests pair it with the "re" input option so the task reads
// at real pace and is still running when the test stops, clears, pauses or inspects it.
std::string LongClip() {
  TMediaOptions options;
  options.DurationSec = 30;
  return Media().Clip("long.avi", TMediaKind::Avi, options);
}

// One OnTerminate call as the recorder saw it, plus the thread it arrived on, so tests can tell
// events delivered on the main thread from events delivered on a worker; Index -1 marks the
// all-done event.
struct TTerminateRecord {
  int Index;
  bool Finished;
  bool Exception;
  std::string Message;
  TThreadId Thread;
};

// Keeps every terminate event of a component.
class TRecorder {
 public:
  // Replaces whatever terminate handler the component had; tests that add their own behaviour
  // first copy this handler out of OnTerminate() and call it from theirs. The lambda captures
  // this, so the recorder must live as long as the component can raise events.
  explicit TRecorder(TQvAVConverter& component) {
    component.OnTerminate() = [this](int index, bool finished, bool exception,
                                     const std::string& message) {
      // Events come from worker threads as well as the main thread, so every access to records_
      // takes the mutex.
      std::lock_guard lock(mutex_);
      records_.push_back({index, finished, exception, message, CurrentThreadId()});
      // allDone_ is atomic because WaitAllDone and AllDone read it without taking the mutex.
      if (index == -1) ++allDone_;
    };
  }
  // Returns a copy taken under the lock, so callers can iterate while further events keep
  // arriving.
  std::vector<TTerminateRecord> Records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // Built from a single Records() snapshot, so the order is the order in which the events were
  // delivered.
  std::vector<int> Indices() {
    std::vector<int> indices;
    for (const auto& record : Records()) indices.push_back(record.Index);
    return indices;
  }
  int AllDone() const { return allDone_; }
  // Drives the main-thread queue until the all-done event came.
  bool WaitAllDone() {
    // Inline tasks and events posted to the main thread only advance while the queue is driven, so
    // waiting has to drive it; the result is false if WatchdogMs passes first, and tests assert on
    // it.
    return RunMainThreadQueueUntil([this] { return allDone_ > 0; }, WatchdogMs);
  }

 private:
  std::mutex mutex_;
  std::vector<TTerminateRecord> records_;
  std::atomic<int> allDone_{0};
};

// Each test gets a fresh component with the test libraries loaded; error level keeps passing runs
// quiet, and LogRelayTest raises the level again for its own checks.
class ComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp ends the test before its body runs, showing why the libraries did not
    // load.
    ASSERT_TRUE(component.LoadAVLib(TestLibFolder(), true)) << component.LastError();
    component.SetLogLevel(llError);
  }

  // A task converting source into a new AVI of its own.
  // inputOptions: option lines for the input record ("re" reads at the
  // clip's own pace, so that a long task is surely still running when a
  // test acts on it).
  int AddTask(const std::string& source, const std::string& outputName,
              const std::string& inputOptions = "") {
    TInputOptions input;
    input.ExtOptions = inputOptions;
    // AddInput gives the new task's index, or a negative value when the input could not be added;
    // in that case the failure is reported and no output is attached.
    const int index = component.AddInput(source, &input);
    EXPECT_GE(index, 0) << component.LastError();
    if (index < 0) return index;
    TOutputOptions output;
    // MPEG-4 video with PCM audio into AVI; every caller passes its own output name so tasks
    // running together never write the same file.
    output.VideoCodec = "mpeg4";
    output.AudioCodec = "pcm_s16le";
    EXPECT_TRUE(component.AddOutput(index, Media().FilePath(outputName), &output))
        << component.LastError();
    return index;
  }

  TQvAVConverter component;
};
}  // namespace

TEST_F(ComponentTest, PropertiesStartAtTheirDefaults) {
  // A separate component rather than the fixture's, whose SetUp has already changed the log level
  // away from its default.
  TQvAVConverter fresh;
  EXPECT_EQ(fresh.LogLevel(), llInfo);
  EXPECT_EQ(fresh.ProgressInterval(), 500);
  EXPECT_EQ(fresh.ThreadPriority(), tpNormal);
  EXPECT_EQ(fresh.CodecThreadCount(), 1);
  EXPECT_EQ(fresh.Version(), "2.2");
  EXPECT_EQ(fresh.TaskCount(), 0);
}

TEST_F(ComponentTest, ProgressIntervalHasAFloorOf100) {
  // Pairs of given and stored value: 50 and -5 are raised to the floor of 100, 100 stays, and 101
  // shows that values above the floor are kept as given.
  const std::pair<int, int> cases[] = {{50, 100}, {100, 100}, {101, 101}, {-5, 100}};
  for (const auto& [given, stored] : cases) {
    component.SetProgressInterval(given);
    EXPECT_EQ(component.ProgressInterval(), stored) << given;
  }
}

TEST_F(ComponentTest, DesignedComponentLoadsNothing) {
  // Constructed with true, the component reports success from LoadAVLib even for a folder that
  // does not exist.
  TQvAVConverter designed(true);
  EXPECT_TRUE(designed.LoadAVLib("/nonexistent", true));
}

TEST_F(ComponentTest, AddInputOfAnUnopenableFileChangesNothing) {
  // A task is added first so the count check after the failed adds shows they left the list
  // unchanged at 1 rather than merely empty.
  AddTask(ShortClip(), "kept.avi");
  TInputOptions record;
  EXPECT_EQ(component.AddInput(Media().FilePath("missing.avi"), &record), -1);
  EXPECT_EQ(component.TaskCount(), 1);
  EXPECT_NE(component.LastError().find("missing.avi"), std::string::npos) << component.LastError();
  // The record passed in gets its FileName filled even though the add failed.
  EXPECT_EQ(record.FileName, Media().FilePath("missing.avi"));
  // A second failure mode: a file that exists and opens but holds no readable media.
  const std::string noise = Media().Random("noise.bin", 4096, 7);
  EXPECT_EQ(component.AddInput(noise), -1);
  EXPECT_EQ(component.TaskCount(), 1);
}

TEST_F(ComponentTest, AddInputAttachesTheTaskProbeAndCodecThreads) {
  // The codec thread count is taken at AddInput: task 0 keeps 0 even though the setting is 1 when
  // task 1 is added.
  component.SetCodecThreadCount(0);
  const int index = component.AddInput(ShortClip());
  ASSERT_EQ(index, 0) << component.LastError();
  EXPECT_EQ(component.Tasks(0).Runtime.ThreadCount, 0);
  EXPECT_EQ(component.Tasks(0).Probe.GetFileName(), ShortClip());
  EXPECT_EQ(component.Tasks(0).Probe.VideoStreamCount, 1);
  // The input's format context is exposed per task, and its url is the path given to AddInput.
  EXPECT_STREQ(component.InputFormatContext(0)->url, ShortClip().c_str());
  component.SetCodecThreadCount(1);
  component.AddInput(ShortClip());
  EXPECT_EQ(component.Tasks(1).Runtime.ThreadCount, 1);
}

// Indices past the end and negative ones both throw EListError, from the accessors, from AddOutput
// and from Delete alike.
TEST_F(ComponentTest, InvalidIndicesRaiseTheListError) {
  AddTask(ShortClip(), "one.avi");
  EXPECT_THROW(component.Tasks(1), EListError);
  EXPECT_THROW(component.Tasks(-1), EListError);
  EXPECT_THROW(component.AddOutput(3, "x.avi"), EListError);
  EXPECT_THROW(component.Delete(1), EListError);
  EXPECT_THROW(component.InputFormatContext(1), EListError);
}

TEST_F(ComponentTest, DeleteRenumbersTheFollowingTasks) {
  // Three differently named clips, so the urls show which input ended up at which index after the
  // delete.
  const std::string clips[] = {Media().Clip("a.avi", TMediaKind::Avi, {}),
                               Media().Clip("b.avi", TMediaKind::Avi, {}),
                               Media().Clip("c.avi", TMediaKind::Avi, {})};
  for (const auto& clip : clips) ASSERT_GE(component.AddInput(clip), 0);
  // Removing index 0 moves the later tasks down one place: the old task 1 becomes index 0, its
  // Index field is updated to match, and its input (b.avi) moves with it.
  component.Delete(0);
  ASSERT_EQ(component.TaskCount(), 2);
  EXPECT_EQ(component.Tasks(0).Index, 0);
  EXPECT_EQ(component.Tasks(1).Index, 1);
  EXPECT_STREQ(component.InputFormatContext(0)->url, clips[1].c_str());
  EXPECT_STREQ(component.InputFormatContext(1)->url, clips[2].c_str());
}

TEST_F(ComponentTest, StartWithoutTasksRaisesNothing) {
  TRecorder recorder(component);
  // With an empty list no start count raises any event, the all-done event included; the 300 ms of
  // queue processing gives a queued event time to show up.
  for (int count : {0, 1, 2}) component.Start(count);
  ProcessMainThreadQueue(300);
  EXPECT_TRUE(recorder.Records().empty());
}

// The parameter is the start count given to Start: 0, 1 or 2.
class StartCountTest : public ComponentTest, public ::testing::WithParamInterface<int> {};

TEST_P(StartCountTest, RunsEveryTaskThenRaisesAllDoneOnce) {
  const int count = GetParam();
  for (int i = 0; i < 3; ++i)
    AddTask(ShortClip(), "count" + std::to_string(count) + "-" + std::to_string(i) + ".avi");
  TRecorder recorder(component);
  component.Start(count);
  ASSERT_TRUE(recorder.WaitAllDone());
  // Drains anything still queued behind the all-done event, so a second all-done would be caught
  // by the count check below.
  ProcessMainThreadQueue(0);
  const auto records = recorder.Records();
  // Three task events plus exactly one all-done event, which comes last with no message.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records.back().Index, -1);
  EXPECT_TRUE(records.back().Finished);
  EXPECT_FALSE(records.back().Exception);
  EXPECT_EQ(records.back().Message, "");
  EXPECT_EQ(recorder.AllDone(), 1);
  std::vector<int> taskIndices = recorder.Indices();
  taskIndices.pop_back();
  // With 0 or 1 the tasks run one after another in list order; with 2 the first two start together
  // and task 2 starts only when one of them has ended, so it cannot be the first to end, while
  // sorting still checks that each task ended exactly once.
  if (count <= 1) {
    EXPECT_EQ(taskIndices, (std::vector<int>{0, 1, 2}));  // one at a time, in order
  } else {
    EXPECT_NE(taskIndices.front(), 2);  // launched only when one of the first two ended
    std::sort(taskIndices.begin(), taskIndices.end());
    EXPECT_EQ(taskIndices, (std::vector<int>{0, 1, 2}));
  }
  for (size_t i = 0; i + 1 < records.size(); ++i) {
    EXPECT_TRUE(records[i].Finished) << records[i].Message;
    EXPECT_FALSE(records[i].Exception) << records[i].Message;
    // Start count 0 runs the tasks inline on the main thread, while any positive count runs them
    // on worker threads, and the recorded thread shows which happened.
    if (count <= 0)
      EXPECT_EQ(records[i].Thread, MainThreadId());
    else
      EXPECT_NE(records[i].Thread, MainThreadId());
  }
  for (int i = 0; i < 3; ++i) {
    // Each output is read back; one video stream shows that its task really wrote it.
    const auto summary = Summarise(
        Media().FilePath("count" + std::to_string(count) + "-" + std::to_string(i) + ".avi"));
    EXPECT_EQ(summary.Count(AVMEDIA_TYPE_VIDEO), 1);
  }
  // A second start over tasks that have all run raises nothing.
  component.Start(count);
  ProcessMainThreadQueue(300);
  EXPECT_EQ(recorder.Records().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Counts, StartCountTest, ::testing::Values(0, 1, 2));

TEST_F(ComponentTest, StopInTheMiddleEndsEveryTaskThenAllDone) {
  AddTask(ShortClip(), "stop0.avi");
  // The middle task is the long real-paced clip; with start count 1, its first progress event
  // means task 0 has ended and task 1 is running when Stop is called.
  AddTask(LongClip(), "stop1.avi", "re");
  AddTask(ShortClip(), "stop2.avi");
  TRecorder recorder(component);
  TEvent secondRuns;
  component.OnProgress() = [&](int index, int, int, int, float, float, int64_t, int) {
    if (index == 1) secondRuns.Set();
  };
  // 100 is the floor, the shortest interval allowed, so the progress event comes as soon as it
  // can.
  component.SetProgressInterval(100);
  component.Start(1);
  ASSERT_TRUE(secondRuns.WaitFor());
  component.Stop();
  ASSERT_TRUE(recorder.WaitAllDone());
  const auto records = recorder.Records();
  // After the stop, task 0 is finished, the interrupted task 1 and the never-started task 2 both
  // end unfinished and without an exception in either order, and the all-done event follows.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].Index, 0);
  EXPECT_TRUE(records[0].Finished);
  EXPECT_EQ(records[3].Index, -1);
  for (int i = 1; i <= 2; ++i) {
    const auto& record = records[i];
    EXPECT_TRUE(record.Index == 1 || record.Index == 2);
    EXPECT_FALSE(record.Finished);
    EXPECT_FALSE(record.Exception) << record.Message;
  }
}

TEST_F(ComponentTest, FailingTaskIsReportedAndTheBatchGoesOn) {
  // Task 0 has no output attached, so it fails before converting, with the message checked below.
  ASSERT_EQ(component.AddInput(ShortClip()), 0);  // no output: its start checks fail
  AddTask(ShortClip(), "after-failure.avi");
  TRecorder recorder(component);
  component.Start(1);
  ASSERT_TRUE(recorder.WaitAllDone());
  const auto records = recorder.Records();
  // The failure does not halt the batch: task 1 still converts and the all-done event still comes.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].Index, 0);
  EXPECT_TRUE(records[0].Exception);
  EXPECT_FALSE(records[0].Finished);
  EXPECT_EQ(records[0].Message, "Must supply at least one output file");
  EXPECT_EQ(records[1].Index, 1);
  EXPECT_TRUE(records[1].Finished);
  EXPECT_EQ(records[2].Index, -1);
}

TEST_F(ComponentTest, ClearFromTheAllDoneEventFreesTheTasksLater) {
  for (int i = 0; i < 2; ++i) AddTask(ShortClip(), "clear" + std::to_string(i) + ".avi");
  std::atomic<int> allDone{0};
  // Calls Clear from inside the all-done handler, while the component is still delivering that
  // event; the tasks are gone at once, and the component must still take a new batch.
  component.OnTerminate() = [&](int index, bool, bool, const std::string&) {
    if (index != -1) return;
    component.Clear();  // as the window does when a batch ends
    ++allDone;
  };
  component.Start(1);
  ASSERT_TRUE(RunMainThreadQueueUntil([&] { return allDone > 0; }, WatchdogMs));
  EXPECT_EQ(component.TaskCount(), 0);
  // A new batch on the same component.
  TRecorder recorder(component);
  AddTask(ShortClip(), "clear-again.avi");
  component.Start(1);
  ASSERT_TRUE(recorder.WaitAllDone());
  // The re-added task is index 0 again, since the list was emptied.
  EXPECT_EQ(recorder.Indices(), (std::vector<int>{0, -1}));
}

TEST_F(ComponentTest, ClearDuringARunStopsAndAbandonsTheBatch) {
  // One long real-paced task, so it is surely converting when Clear is called.
  AddTask(LongClip(), "cleared-run.avi", "re");
  TRecorder recorder(component);
  TEvent runs;
  component.OnProgress() = [&](int, int, int, int, float, float, int64_t, int) { runs.Set(); };
  component.SetProgressInterval(100);
  component.Start(1);
  ASSERT_TRUE(runs.WaitFor());
  // Clear while a task runs empties the list at once, and the abandoned batch raises no terminate
  // event, not even all-done.
  component.Clear();
  EXPECT_EQ(component.TaskCount(), 0);
  // The stopped job is freed once its worker has ended.
  RunMainThreadQueueUntil([] { return false; }, 500);
  EXPECT_TRUE(recorder.Records().empty());
}

TEST_F(ComponentTest, DeletingAPendingTaskKeepsTheBatchGoing) {
  for (int i = 0; i < 3; ++i) AddTask(ShortClip(), "pending" + std::to_string(i) + ".avi");
  TRecorder recorder(component);
  // With start count 0 nothing runs until the main-thread queue is driven, so Delete removes task
  // 1 before it can start; the old task 2 then becomes index 1, which is why the events are 0, 1,
  // -1 and only pending2.avi is written.
  component.Start(0);  // inline tasks wait for the main-thread queue
  component.Delete(1);
  ASSERT_TRUE(recorder.WaitAllDone());
  EXPECT_EQ(recorder.Indices(), (std::vector<int>{0, 1, -1}));
  EXPECT_TRUE(FileExists(Media().FilePath("pending2.avi")));
  EXPECT_FALSE(FileExists(Media().FilePath("pending1.avi")));
}

TEST_F(ComponentTest, EngineLevelsArriveAsComponentLevels) {
  // Engine level -1, 0, 1 and 2 map to quiet, error, info and debug; 3 and anything above it, such
  // as 7, map to llAll.
  const std::pair<int, TLogLevel> cases[] = {{-1, llQuiet}, {0, llError}, {1, llInfo},
                                             {2, llDebug},  {3, llAll},   {7, llAll}};
  for (const auto& [engine, component] : cases)
    EXPECT_EQ(LogLevelOfEngineLevel(engine), component) << engine;
}

// Each component level stands for one engine level: the libraries, the
// relay and the jobs started afterwards get that level.
TEST_F(ComponentTest, ComponentLevelsSetTheEngineAndLibraryLevels) {
  TLogLevelGuard levels;
  const struct {
    TLogLevel Component;
    int Engine;
    int Library;
  } cases[] = {{llQuiet, -1, AV_LOG_QUIET},
               {llError, 0, AV_LOG_ERROR},
               {llInfo, 1, AV_LOG_INFO},
               {llDebug, 2, AV_LOG_DEBUG},
               {llAll, 3, AV_LOG_TRACE}};
  // For each component level, the engine level, the libraries' own level and LogFilterLevel must
  // all match the table, and converting the engine level back gives the component level again.
  for (const auto& c : cases) {
    component.SetLogLevel(c.Component);
    EXPECT_EQ(EngineLevelOfLogLevel(c.Component), c.Engine) << c.Component;
    EXPECT_EQ(AVUtilApi.av_log_get_level(), c.Library) << c.Component;
    EXPECT_EQ(LogFilterLevel, c.Engine) << c.Component;
    EXPECT_EQ(LogLevelOfEngineLevel(c.Engine), c.Component);
  }
}

// ---- The library log relay -------------------------------------------------

namespace {
// One OnLog call; the defaulted == lets whole vectors of lines be compared in one check.
struct TLogRecord {
  int Index;
  TLogLevel Level;
  std::string Text;
  bool operator==(const TLogRecord&) const = default;
};

class TLogRecorder {
 public:
  // OnLog can be called from any thread that logs, so lines_ is guarded by the mutex.
  explicit TLogRecorder(TQvAVConverter& component) {
    component.OnLog() = [this](int index, TLogLevel level, const std::string& text) {
      std::lock_guard lock(mutex_);
      lines_.push_back({index, level, text});
    };
  }
  std::vector<TLogRecord> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<TLogRecord> lines_;
};

// Logs through the library's own av_log with "%s", so the text is passed as it stands and never
// read as a format; error level and no context unless given.
void LibraryLog(const char* text, int level = AV_LOG_ERROR, void* context = nullptr) {
  AVUtilApi.av_log(context, level, "%s", text);
}
}  // namespace

class LogRelayTest : public ComponentTest {
 protected:
  void SetUp() override {
    // The fixture's SetUp loads the libraries first; the level is then raised to info so that
    // error and info lines pass the filter.
    ComponentTest::SetUp();
    component.SetLogLevel(llInfo);
    // The relay's list is cleared on both sides of each test, so no test starts in the state
    // another one left.
    ClearLogList();
  }
  void TearDown() override { ClearLogList(); }
};

TEST_F(LogRelayTest, PartialMessagesMakeOneLine) {
  TLogRecorder log(component);
  // Text without a newline is held until a newline comes: "abc" and "def\n" make one line
  // "abcdef", "one\ntwo\nrest" gives two lines and keeps "rest" pending, and "!\n" later completes
  // "rest!"; index -1 means no task is named.
  LibraryLog("abc");
  LibraryLog("def\n");
  LibraryLog("one\ntwo\nrest");
  EXPECT_EQ(log.Lines(), (std::vector<TLogRecord>{
                             {-1, llError, "abcdef"}, {-1, llError, "one"}, {-1, llError, "two"}}));
  LibraryLog("!\n");
  EXPECT_EQ(log.Lines().back(), (TLogRecord{-1, llError, "rest!"}));
}

TEST_F(LogRelayTest, ThreadsKeepTheirOwnPendingText) {
  TLogRecorder log(component);
  TEvent firstPartDone, otherPartDone, otherLineDone;
  // The events force this order: main logs "main-", the other thread logs "other-", main ends its
  // line, then the other thread ends its own; a single shared pending buffer would have produced a
  // mixed line such as "main-other-end".
  LibraryLog("main-");
  std::thread other([&] {
    LibraryLog("other-");
    otherPartDone.Set();
    firstPartDone.WaitFor();
    LibraryLog("end\n");
    otherLineDone.Set();
  });
  otherPartDone.WaitFor();
  LibraryLog("end\n");
  firstPartDone.Set();
  otherLineDone.WaitFor();
  other.join();
  EXPECT_EQ(log.Lines(),
            (std::vector<TLogRecord>{{-1, llError, "main-end"}, {-1, llError, "other-end"}}));
}

TEST_F(LogRelayTest, PrefixOnlyAtTheStartOfALine) {
  TLogRecorder log(component);
  // A context makes the library log with a bracketed prefix naming it; the checks show the prefix
  // is kept only on the first piece of a line, so there is one '[' and the second piece follows
  // the first directly after the ']'.
  AVFormatContext* context = AVFormatApi.avformat_alloc_context();
  LibraryLog("first ", AV_LOG_ERROR, context);
  LibraryLog("second\n", AV_LOG_ERROR, context);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(StartsWith(lines[0].Text, "[NULL @ ")) << lines[0].Text;
  EXPECT_EQ(lines[0].Text.find('['), lines[0].Text.rfind('['));
  EXPECT_TRUE(lines[0].Text.ends_with("]first second")) << lines[0].Text;
  // Freed only after the lines have been read, since the recorded text refers to this context.
  AVFormatApi.avformat_free_context(context);
}

TEST_F(LogRelayTest, OverlongTextIsCutAtTheBuffer) {
  TLogRecorder log(component);
  // 2000 pending characters, then 3000 more with a newline: the per-thread buffer holds
  // LogBufferSize - 1 characters, so the line is the 2000 p's followed by as many m's as still
  // fit, the rest of the m's and the newline are lost, and "next" starts a new line.
  const std::string pending(2000, 'p');
  LibraryLog(pending.c_str());
  const std::string more(3000, 'm');
  LibraryLog((more + "\n").c_str());
  LibraryLog("next\n");
  // A full buffer is delivered as it stands; what did not fit is lost, and
  // the thread's next message starts a fresh line.
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Text, pending + std::string(LogBufferSize - 1 - pending.size(), 'm'));
  EXPECT_EQ(lines[1].Text, "next");
}

TEST_F(LogRelayTest, FilterLevelHoldsBackDetail) {
  TLogRecorder log(component);
  // At info level the debug line is held back while the info line arrives tagged llInfo.
  LibraryLog("detail\n", AV_LOG_DEBUG);
  LibraryLog("shown\n", AV_LOG_INFO);
  EXPECT_EQ(log.Lines(), (std::vector<TLogRecord>{{-1, llInfo, "shown"}}));
}

TEST_F(LogRelayTest, EveryComponentGetsTheLineOnlyItsOwnNamesTheTask) {
  // A second component sees the same library lines; only the component owning the task tied to the
  // logging thread names that task.
  TQvAVConverter second;
  TLogRecorder log(component);
  TLogRecorder secondLog(second);
  ASSERT_EQ(component.AddInput(ShortClip()), 0);
  // Clearing and then taking the count keeps lines logged while the clip was opened out of the
  // comparison.
  ClearLogList();
  const auto before = log.Lines().size();
  // Ties the current thread to task 0, so library lines from this thread are credited to it by its
  // component.
  component.Tasks(0).SetThreadId(CurrentThreadId());
  LibraryLog("from the task\n");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back(), (TLogRecord{0, llError, "from the task"}));
  EXPECT_EQ(secondLog.Lines().back(), (TLogRecord{-1, llError, "from the task"}));
}

TEST_F(LogRelayTest, RelayedEngineMessagesKeepTheirLevel) {
  ASSERT_EQ(component.AddInput(ShortClip()), 0);
  TLogRecorder log(component);
  TFFmpeg& job = component.Tasks(0);
  // Engine messages sent through the job's own log path arrive tagged with task 0 and the level
  // matching each engine level; even the engine's -1 line arrives, as llQuiet.
  for (int level : {-1, 0, 1}) job.OnJobLog(&job, level, "engine " + std::to_string(level));
  EXPECT_EQ(log.Lines(),
            (std::vector<TLogRecord>{
                {0, llQuiet, "engine -1"}, {0, llError, "engine 0"}, {0, llInfo, "engine 1"}}));
}

// ---- Promises kept on every path ---------------------------------------------

namespace {
// A thrown type not derived from std::exception, to test the path for exceptions the component
// cannot read.
struct TOwnFailure {
  int Code;
};

struct THandlerThrowCase {
  const char* Name;
  int StartCount;
  // Which handler throws, and whether it throws a std::exception or TOwnFailure.
  bool FromLog;  // the log handler throws on the failure line; else progress throws
  bool StdException;
};

std::string CaseName(const THandlerThrowCase& c) {
  // Gives each case a unique test and output file name: the base name plus Threaded for a positive
  // start count or Inline for 0, so the two ProgressOwn cases stay apart.
  return std::string(c.Name) + (c.StartCount > 0 ? "Threaded" : "Inline");
}

// Lets the test framework print a failing case by its name rather than as raw bytes.
void PrintTo(const THandlerThrowCase& c, std::ostream* out) {
  *out << CaseName(c);
}
}  // namespace

class HandlerThrowTest : public ComponentTest,
                         public ::testing::WithParamInterface<THandlerThrowCase> {};

TEST_P(HandlerThrowTest, TheTaskEndsAndTheBatchGoesOn) {
  const auto& param = GetParam();
  // Task 0 is the one whose handler throws; task 1, added after it, is an ordinary task that must
  // still run.
  const int failing = component.AddInput(ShortClip());
  ASSERT_EQ(failing, 0);
  TOutputOptions output;
  output.VideoCodec = "mpeg4";
  output.AudioCodec = "pcm_s16le";
  // With this map option the set-up fails with the stream-map message checked below; that failure
  // line reaches OnLog at llQuiet, which is where the log handler throws.
  if (param.FromLog) output.ExtOptions = "map=0:0";  // the transcode fails at its set-up
  const std::string failedName = "throw-" + CaseName(param) + ".avi";
  ASSERT_TRUE(component.AddOutput(failing, Media().FilePath(failedName), &output));
  AddTask(ShortClip(), "after-throw-" + CaseName(param) + ".avi");
  TRecorder recorder(component);
  // A std::exception's text becomes the task's message, while TOwnFailure gives the fixed message
  // for an exception of unknown type.
  auto raise = [&] {
    if (param.StdException) throw std::runtime_error("handler failed");
    throw TOwnFailure{1};
  };
  // The log variant throws on task 0's llQuiet line; the progress variant throws on task 0's first
  // progress event.
  if (param.FromLog) {
    component.OnLog() = [&](int index, TLogLevel level, const std::string&) {
      if (index == 0 && level == llQuiet) raise();
    };
  } else {
    component.OnProgress() = [&](int index, int, int, int, float, float, int64_t, int) {
      if (index == 0) raise();
    };
  }
  component.Start(param.StartCount);
  ASSERT_TRUE(recorder.WaitAllDone());
  ProcessMainThreadQueue(0);
  const auto records = recorder.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].Index, 0);
  EXPECT_TRUE(records[0].Exception);
  EXPECT_FALSE(records[0].Finished);
  if (param.FromLog)
    EXPECT_EQ(records[0].Message, "Number of stream maps must match number of output streams");
  else if (param.StdException)
    EXPECT_EQ(records[0].Message, "handler failed");
  else
    EXPECT_EQ(records[0].Message, "The job ended with an exception of unknown type");
  EXPECT_EQ(records[1].Index, 1);
  EXPECT_TRUE(records[1].Finished) << records[1].Message;
  EXPECT_EQ(records[2].Index, -1);
  // Only the log variant checks the file: its set-up failed, so the output would be empty, and the
  // component removes it.
  if (param.FromLog) {
    EXPECT_FALSE(FileExists(Media().FilePath(failedName))) << "the empty output is deleted";
  }
}

// Threaded cases of both handlers and both exception kinds, plus inline cases with the own
// exception type; the lambda names each instance through CaseName.
INSTANTIATE_TEST_SUITE_P(Cases, HandlerThrowTest,
                         ::testing::Values(THandlerThrowCase{"ProgressStd", 1, false, true},
                                           THandlerThrowCase{"ProgressOwn", 1, false, false},
                                           THandlerThrowCase{"ProgressOwn", 0, false, false},
                                           THandlerThrowCase{"LogOwn", 1, true, false},
                                           THandlerThrowCase{"LogOwn", 0, true, false},
                                           THandlerThrowCase{"LogStd", 1, true, true}),
                         [](const auto& info) { return CaseName(info.param); });

TEST_F(ComponentTest, TasksWithoutAWorkerThreadFailCleanlyAndCanBeFreed) {
  // A long task and a short one; neither may ever start once thread creation has failed.
  AddTask(LongClip(), "no-worker0.avi");
  AddTask(ShortClip(), "no-worker1.avi");
  TRecorder recorder(component);
  std::atomic<int> progress{0};
  component.OnProgress() = [&](int, int, int, int, float, float, int64_t, int) { ++progress; };
  // Thread creation is refused on the thread that calls Start, so both tasks fail with "Cannot
  // create a thread", their outputs are removed and the all-done event still follows.
  ASSERT_TRUE(RunOnFaultyThread(RefuseThreadCreationHere, [&] { component.Start(1); }));
  ASSERT_TRUE(recorder.WaitAllDone());
  const auto records = recorder.Records();
  ASSERT_EQ(records.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(records[i].Index, i);
    EXPECT_TRUE(records[i].Exception);
    EXPECT_TRUE(StartsWith(records[i].Message, "Cannot create a thread")) << records[i].Message;
    EXPECT_FALSE(FileExists(Media().FilePath("no-worker" + std::to_string(i) + ".avi")))
        << "the empty output is deleted";
  }
  // Nothing starts the failed tasks later.
  component.Resume();
  component.Stop();
  RunMainThreadQueueUntil([] { return false; }, 300);
  EXPECT_EQ(progress, 0);
  EXPECT_EQ(recorder.Records().size(), 3u);
  EXPECT_FALSE(FileExists(Media().FilePath("no-worker0.avi")));
  // Deleted and cleared, both jobs are freed.
  const int before = TFFmpeg::LiveCount();
  component.Delete(0);
  component.Clear();
  EXPECT_TRUE(RunMainThreadQueueUntil([&] { return TFFmpeg::LiveCount() == before - 2; }, 2000));
}

TEST_F(ComponentTest, PauseFromATerminateHandlerHoldsTheRestOfTheBatch) {
  for (int i = 0; i < 2; ++i) AddTask(ShortClip(), "held" + std::to_string(i) + ".avi");
  TRecorder recorder(component);
  // Copies the recorder's handler so the new one can record first and then pause.
  auto record = component.OnTerminate();
  component.OnTerminate() = [&](int index, bool finished, bool exception,
                                const std::string& message) {
    record(index, finished, exception, message);
    // Pausing when task 0 ends, with start count 1, must keep task 1 from starting: for a full
    // second nothing else ends and the state stays Paused.
    if (index == 0) component.Pause();
  };
  component.Start(1);
  ASSERT_TRUE(RunMainThreadQueueUntil([&] { return !recorder.Records().empty(); }, WatchdogMs));
  RunMainThreadQueueUntil([] { return false; }, 1000);
  EXPECT_EQ(recorder.Indices(), (std::vector<int>{0})) << "nothing runs while paused";
  EXPECT_EQ(component.BatchState(), TQvAVConverter::TBatchState::Paused);
  // After Resume, task 1 runs to the end and then the single all-done event comes.
  component.Resume();
  ASSERT_TRUE(recorder.WaitAllDone());
  EXPECT_EQ(recorder.Indices(), (std::vector<int>{0, 1, -1}));
  EXPECT_TRUE(recorder.Records()[1].Finished);
}

TEST_F(ComponentTest, StopOutsideABatchEndsWithTheAllDoneEvent) {
  for (int i = 0; i < 2; ++i) AddTask(ShortClip(), "idle-stop" + std::to_string(i) + ".avi");
  TRecorder recorder(component);
  // Stop with tasks added but no Start: each task ends without an exception, in any order, and the
  // all-done event follows.
  component.Stop();
  ASSERT_TRUE(recorder.WaitAllDone());
  auto indices = recorder.Indices();
  EXPECT_EQ(indices.back(), -1);
  indices.pop_back();
  std::sort(indices.begin(), indices.end());
  EXPECT_EQ(indices, (std::vector<int>{0, 1}));
  for (const auto& record : recorder.Records()) EXPECT_FALSE(record.Exception) << record.Message;
  // Stopped tasks never run; a later Start raises nothing.
  component.Start(1);
  RunMainThreadQueueUntil([] { return false; }, 300);
  EXPECT_EQ(recorder.Records().size(), 3u);
}

TEST_F(ComponentTest, StartDuringABatchJoinsItAndNeverRunsMoreThanItsCount) {
  TMediaOptions options;
  options.DurationSec = 2;
  // A two-second real-paced first task, so it is still running when the second Start calls are
  // made.
  AddTask(Media().Clip("two-seconds.avi", TMediaKind::Avi, options), "joined0.avi", "re");
  AddTask(ShortClip(), "joined1.avi");
  TRecorder recorder(component);
  std::mutex mutex;
  // The handlers can run on different threads, so active and overlaps are guarded by the mutex.
  std::set<int> active;  // tasks that reported progress and have not ended
  int overlaps = 0;
  TEvent firstRuns;
  component.SetProgressInterval(100);
  component.OnProgress() = [&](int index, int, int, int, float, float, int64_t, int) {
    std::lock_guard lock(mutex);
    active.insert(index);
    // Counts progress events seen while another task had reported progress and not yet ended; any
    // count above zero means two tasks ran at once.
    if (active.size() > 1) ++overlaps;
    if (index == 0) firstRuns.Set();
  };
  auto record = component.OnTerminate();
  component.OnTerminate() = [&](int index, bool finished, bool exception,
                                const std::string& message) {
    {
      std::lock_guard lock(mutex);
      // Erased before the recorder sees the event, so a task that ends is no longer counted as
      // active when the next task reports progress.
      active.erase(index);
    }
    record(index, finished, exception, message);
  };
  component.Start(1);
  ASSERT_TRUE(firstRuns.WaitFor());
  // Task 2 is added during the batch; Start(1) and Start(3) then join the running batch, which
  // keeps its count of 1, so the three tasks end in order with no overlap and one all-done event.
  AddTask(ShortClip(), "joined2.avi");
  component.Start(1);
  component.Start(3);
  ASSERT_TRUE(recorder.WaitAllDone());
  RunMainThreadQueueUntil([] { return false; }, 200);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(recorder.Indices(), (std::vector<int>{0, 1, 2, -1}));
  EXPECT_EQ(recorder.AllDone(), 1);
  for (const auto& record : recorder.Records()) EXPECT_TRUE(record.Finished) << record.Message;
}

// A fed batch: the feed is asked on the main thread only when a slot is
// free and no task waits, so no more tasks than the start count are ever
// set up at once; the batch ends after the feed ran dry and its tasks ended.
class FedBatchTest : public ComponentTest, public ::testing::WithParamInterface<int> {};

TEST_P(FedBatchTest, TasksAreAddedAsSlotsFreeAndTheBatchEndsWhenTheFeedIsDry) {
  const int count = GetParam();
  // Start count 0 runs tasks inline one at a time, so it has a single slot like count 1.
  const int slots = count > 0 ? count : 1;
  constexpr int Sources = 5;
  TRecorder recorder(component);
  int added = 0;
  int asksAfterDry = 0;
  int mostUnended = 0;
  std::atomic<bool> offMainThread{false};
  // The feed returns true when it added a task and false once dry; it must be called on the main
  // thread, which is also why added and the other counters can be plain ints.
  component.OnNeedTask() = [&] {
    if (!IsMainThread()) offMainThread = true;
    if (added == Sources) {
      ++asksAfterDry;
      return false;
    }
    // Tasks added so far minus tasks ended is the number still unended when the feed is asked;
    // with 2 slots, being asked at 3 added and 1 ended would give 2, which the check below rejects
    // because no slot was free.
    const int ended = static_cast<int>(recorder.Records().size());
    mostUnended = std::max(mostUnended, added - ended);
    AddTask(ShortClip(), "fed" + std::to_string(count) + "-" + std::to_string(added++) + ".avi");
    return true;
  };
  component.Start(count);
  ASSERT_TRUE(recorder.WaitAllDone());
  RunMainThreadQueueUntil([] { return false; }, 200);
  EXPECT_FALSE(offMainThread);
  // The dry feed is asked exactly once; after that the batch only waits for its tasks to end.
  EXPECT_EQ(asksAfterDry, 1);
  EXPECT_LT(mostUnended, slots) << "a task was added while every slot was busy";
  const auto records = recorder.Records();
  ASSERT_EQ(records.size(), Sources + 1u);
  EXPECT_EQ(records.back().Index, -1);
  EXPECT_EQ(recorder.AllDone(), 1);
  for (size_t i = 0; i + 1 < records.size(); ++i)
    EXPECT_TRUE(records[i].Finished) << records[i].Message;
  for (int i = 0; i < Sources; ++i)
    EXPECT_EQ(Summarise(Media().FilePath("fed" + std::to_string(count) + "-" + std::to_string(i) +
                                         ".avi"))
                  .Count(AVMEDIA_TYPE_VIDEO),
              1);
}

INSTANTIATE_TEST_SUITE_P(Counts, FedBatchTest, ::testing::Values(0, 1, 2));

TEST_F(ComponentTest, AFeedWithNothingEndsTheBatchAtOnce) {
  TRecorder recorder(component);
  // A feed with nothing to give from the start: the batch ends with only the all-done event, even
  // with two slots.
  component.OnNeedTask() = [] { return false; };
  component.Start(2);
  ASSERT_TRUE(recorder.WaitAllDone());
  EXPECT_EQ(recorder.Indices(), (std::vector<int>{-1}));
}

// Paused, the feed is not asked; stopped, it is closed, and the batch ends
// with its running task.
TEST_F(ComponentTest, PauseHoldsTheFeedAndStopClosesIt) {
  TRecorder recorder(component);
  std::atomic<int> asks{0};
  // The first ask adds the short clip, and the second the long real-paced one, so task 1 is still
  // running when Stop comes.
  component.OnNeedTask() = [&] {
    ++asks;
    AddTask(asks == 1 ? ShortClip() : LongClip(), "fed-held" + std::to_string(asks) + ".avi",
            asks == 1 ? "" : "re");
    return true;
  };
  auto record = component.OnTerminate();
  component.OnTerminate() = [&](int index, bool finished, bool exception,
                                const std::string& message) {
    record(index, finished, exception, message);
    // Pausing when task 0 ends must keep the feed from being asked: the count stays 1 through 500
    // ms of queue processing.
    if (index == 0) component.Pause();
  };
  TEvent secondRuns;
  component.SetProgressInterval(100);
  component.OnProgress() = [&](int index, int, int, int, float, float, int64_t, int) {
    if (index == 1) secondRuns.Set();
  };
  component.Start(1);
  ASSERT_TRUE(RunMainThreadQueueUntil([&] { return !recorder.Records().empty(); }, WatchdogMs));
  RunMainThreadQueueUntil([] { return false; }, 500);
  EXPECT_EQ(asks, 1) << "the feed was asked while the batch was paused";
  component.Resume();
  // WaitFor(0) only polls, so the main-thread queue keeps being driven while waiting for task 1's
  // progress.
  ASSERT_TRUE(RunMainThreadQueueUntil([&] { return secondRuns.WaitFor(0); }, WatchdogMs));
  // Stopping during task 1 closes the feed, so it is never asked a third time; task 1 ends
  // unfinished before the all-done event.
  component.Stop();
  ASSERT_TRUE(recorder.WaitAllDone());
  RunMainThreadQueueUntil([] { return false; }, 300);
  EXPECT_EQ(asks, 2);
  EXPECT_EQ(recorder.Indices(), (std::vector<int>{0, 1, -1}));
  EXPECT_FALSE(recorder.Records()[1].Finished);
}

// A Stop from another thread while the feed adds a task and another still
// runs: the new task ends with the batch, which then ends with its all-done
// event. (Added after a Stop that ended the whole batch, a task simply
// stays in the list, as any task added later does.)
TEST_F(ComponentTest, AStopWhileTheFeedAddsATaskEndsThatTaskToo) {
  TRecorder recorder(component);
  TEvent firstRuns, feedReturns;
  component.SetProgressInterval(100);
  component.OnProgress() = [&](int index, int, int, int, float, float, int64_t, int) {
    if (index == 0) firstRuns.Set();
  };
  auto record = component.OnTerminate();
  component.OnTerminate() = [&](int index, bool finished, bool exception,
                                const std::string& message) {
    // The running task ends only after the feed has handed its task over.
    if (index == 0) {
      // Holds task 0's terminate event until the feed has returned its second task, then waits a
      // little longer, so task 0 ends after the new task joined the stopped batch.
      EXPECT_TRUE(feedReturns.WaitFor());
      Sleep(100);
    }
    record(index, finished, exception, message);
  };
  int asks = 0;
  component.OnNeedTask() = [&] {
    // The first ask adds the long task; the second waits for it to run, stops the batch from
    // another thread, and only then adds task 1, which must end unfinished along with the batch; a
    // third ask would return false, but stopping closes the feed so it is not asked again.
    if (++asks == 1) {
      AddTask(LongClip(), "fed-stop0.avi", "re");
      return true;
    }
    if (asks > 2) return false;
    EXPECT_TRUE(firstRuns.WaitFor());
    // Joined at once, so Stop has returned before the task is added.
    std::thread([&] { component.Stop(); }).join();
    AddTask(ShortClip(), "fed-stop1.avi");
    feedReturns.Set();
    return true;
  };
  component.Start(2);
  ASSERT_TRUE(recorder.WaitAllDone());
  RunMainThreadQueueUntil([] { return false; }, 200);
  EXPECT_EQ(asks, 2);
  auto indices = recorder.Indices();
  ASSERT_EQ(indices.size(), 3u);
  EXPECT_EQ(indices.back(), -1);
  // The tasks may end in either order; only the final all-done is fixed, so everything before it
  // is sorted.
  std::sort(indices.begin(), indices.end() - 1);
  EXPECT_EQ(indices, (std::vector<int>{0, 1, -1}));
  // No task ends finished, and once everything has ended the component is Idle again.
  for (const auto& each : recorder.Records()) EXPECT_FALSE(each.Index >= 0 && each.Finished);
  EXPECT_EQ(component.BatchState(), TQvAVConverter::TBatchState::Idle);
}

TEST_F(ComponentTest, StartWhileABatchIsStoppedIsRefused) {
  AddTask(LongClip(), "refused0.avi", "re");
  AddTask(ShortClip(), "refused1.avi");
  TRecorder recorder(component);
  TEvent runs;
  component.SetProgressInterval(100);
  component.OnProgress() = [&](int, int, int, int, float, float, int64_t, int) { runs.Set(); };
  component.Start(1);
  ASSERT_TRUE(runs.WaitFor());
  component.Stop();
  // A Start right after Stop, while the stopped batch is still ending, is refused: task 1 never
  // runs, both tasks end unfinished and only one all-done event comes.
  component.Start(1);
  ASSERT_TRUE(recorder.WaitAllDone());
  RunMainThreadQueueUntil([] { return false; }, 300);
  const auto records = recorder.Records();
  ASSERT_EQ(records.size(), 3u);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(records[i].Finished);
  EXPECT_EQ(records[2].Index, -1);
}

TEST_F(ComponentTest, DeleteFromAHandlerKeepsTheLockOrder) {
  AddTask(ShortClip(), "lock-order.avi");
  // Nothing runs the queued task, so it stays in the list until the handler deletes it.
  component.Start(0);  // queued on the main thread, which the test does not drive
  TEvent inHandler, listHeld, delivered;
  std::atomic<bool> deleted{false};
  // Runs on handlerThread inside the component's log event; it waits until relayThread holds the
  // component list, then calls Delete, which completes the batch while relayThread is trying to
  // deliver a library line to this component.
  component.OnLog() = [&](int, TLogLevel, const std::string& message) {
    if (message != "hold") return;
    inHandler.Set();
    listHeld.WaitFor();
    Sleep(50);            // the other thread now waits for this component
    component.Delete(0);  // completes the batch: all-done, partial lines dropped
    deleted = true;
  };
  std::thread handlerThread([&] {
    TFFmpeg& task = component.Tasks(0);
    task.OnJobLog(&task, 1, "hold");
  });
  std::thread relayThread([&] {
    inHandler.WaitFor();
    // Kept locked for the rest of this lambda, so the av_log below runs while the list is held, as
    // the relay's own delivery does.
    auto components = ComponentList().LockList();  // as the library log relay does
    listHeld.Set();
    AVUtilApi.av_log(nullptr, AV_LOG_ERROR, "%s", "library line\n");
    delivered.Set();
  });
  // If the two locks were taken in opposite orders, both threads would block forever; after 5
  // seconds the process is ended from here, since the stuck threads could never be joined.
  if (!delivered.WaitFor(5000)) {
    std::fprintf(stderr, "deadlock: Delete inside a handler against the library log relay\n");
    std::fflush(stderr);
    // _Exit skips destructors and the joins of the stuck threads, which would otherwise hang or
    // end the process less clearly.
    std::_Exit(1);
  }
  handlerThread.join();
  relayThread.join();
  EXPECT_TRUE(deleted);
  EXPECT_EQ(component.TaskCount(), 0);
}

TEST_F(ComponentTest, TheProbeIsDetachedBeforeTheInputIsReleased) {
  // Quiet level keeps the worker's own lines out of OnLog, where they would queue behind the held
  // "hold" event.
  component.SetLogLevel(llQuiet);  // the worker's own lines would wait for the held events
  AddTask(LongClip(), "probe.avi", "re");
  TFFmpeg& task = component.Tasks(0);
  ASSERT_NE(task.Probe.FormatContext, nullptr);
  TRecorder recorder(component);
  std::atomic<bool> detached{false}, ended{false};
  component.OnLog() = [&](int, TLogLevel, const std::string& message) {
    if (message != "hold") return;
    // Holds the component's events while the task's worker winds down.
    task.RequestStop();
    for (int waited = 0; waited < WatchdogMs && !task.Terminated; waited += 5) Sleep(5);
    ended = task.Terminated.load();
    detached = task.Probe.FormatContext == nullptr;
  };
  component.Start(1);
  // A nonzero WorkerThreadId means the worker has started, so a stop request reaches a running
  // task.
  ASSERT_TRUE(RunMainThreadQueueUntil([&] { return task.WorkerThreadId != 0; }, WatchdogMs));
  // "hold" is sent from another thread through the task's own log path, so the handler above runs
  // there.
  std::thread holder([&] { task.OnJobLog(&task, 1, "hold"); });
  holder.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(detached) << "the probe still points at the released input";
  ASSERT_TRUE(recorder.WaitAllDone());
}

TEST_F(ComponentTest, WorkersTakeThePriorityEvenFromAnIdleLauncher) {
  AddTask(LongClip(), "priority.avi", "re");
  component.SetThreadPriority(tpNormal);
  component.SetProgressInterval(100);
  TRecorder recorder(component);
  TEvent runs;
  std::atomic<int> policy{-1};
  component.OnProgress() = [&](int, int, int, int, float, float, int64_t, int) {
    // The progress handler runs on the task's worker with start count 1, so with pid 0 this reads
    // the worker thread's own scheduling policy.
    policy = sched_getscheduler(0);
    runs.Set();
  };
  // Start is called from a thread that has dropped to idle scheduling; with the priority set to
  // tpNormal the worker must still run under SCHED_OTHER instead of inheriting the launcher's
  // policy.
  ASSERT_TRUE(RunOnFaultyThread(BecomeUnprivilegedIdleThread, [&] { component.Start(1); }));
  ASSERT_TRUE(RunMainThreadQueueUntil([&] { return policy != -1; }, 4 * WatchdogMs));
  EXPECT_EQ(policy, SCHED_OTHER) << "the worker inherited the launcher's idle priority";
  component.Stop();
  ASSERT_TRUE(recorder.WaitAllDone());
}

TEST_F(ComponentTest, CodecThreadLinesNameTheirTask) {
  AddTask(LongClip(), "codec-thread.avi", "re");
  component.SetProgressInterval(100);
  TRecorder recorder(component);
  std::atomic<AVCodecContext*> decoder{nullptr};
  TEvent runs;
  component.OnProgress() = [&](int index, int, int, int, float, float, int64_t, int) {
    // Taken while task 0 runs, so the context belongs to its live decoder.
    decoder = component.Tasks(index).InputDecoderContext(0, 0);
    runs.Set();
  };
  TLogRecorder log(component);
  component.Start(1);
  ASSERT_TRUE(runs.WaitFor());
  // A thread the component does not know, logging through the task's codec
  // context as a codec's own threads do.
  std::thread codecThread(
      [&] { AVUtilApi.av_log(decoder.load(), AV_LOG_ERROR, "%s", "from a codec thread\n"); });
  codecThread.join();
  component.Stop();
  ASSERT_TRUE(recorder.WaitAllDone());
  bool found = false;
  // Every line ending with the codec thread's text must carry index 0, and at least one must
  // arrive.
  for (const auto& line : log.Lines())
    if (line.Text.ends_with("from a codec thread")) {
      found = true;
      EXPECT_EQ(line.Index, 0) << line.Text;
    }
  EXPECT_TRUE(found);
}

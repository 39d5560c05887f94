// Starting, pausing, resuming, stopping and destroying jobs, inline and on
// worker threads.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestEvent.h"
#include "ThreadFaults.h"
#include "TranscodeTestSupport.h"
#include "binding/LibBinding.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/FloatingPoint.h"
#include "platform/Format.h"
#include "platform/Text.h"

namespace {
TMediaFolder& Media() {
  // A function-local static, so every test in this file shares one media folder, built on the
  // first call.
  static TMediaFolder folder("tavrelle-jobcontrol");
  return folder;
}

// A clip long enough that a conversion is still busy while the test acts.
std::string LongClip() {
  TMediaOptions options;
  // Twenty seconds keeps the conversion busy through the pauses, progress waits and stops that the
  // tests using this clip perform.
  options.DurationSec = 20;
  return Media().Clip("long.avi", TMediaKind::Avi, options);
}

// Counts terminate events and remembers the thread of the last one; lives
// outside the job so that it outlives a destroyed job.
struct TTerminateProbe {
  std::atomic<int> Count{0};
  // Holds the thread the terminate handler ran on, so a test can compare it with its own thread or
  // with the job's worker.
  std::atomic<TThreadId> Thread{0};
  // Read inside the handler itself, so it reports the floating-point state of the thread that
  // ended the job.
  std::atomic<bool> FloatingPointMasked{false};
  TEvent Done;
  void Attach(TCustomFFmpeg& job) {
    // Replaces any earlier terminate handler and captures this, so the probe must outlive the job;
    // the destruction tests declare the probe before the job for that reason.
    job.OnJobTerminate = [this](TCustomFFmpeg*) {
      Thread = CurrentThreadId();
      FloatingPointMasked = FloatingPointExceptionsMasked();
      ++Count;
      // Count is raised before Done is set, so a test that wakes on Done and then reads Count sees
      // this event already counted.
      Done.Set();
    };
  }
};

void PrepareLongJob(TTranscodeJob& job, const std::string& name) {
  // The option text holds one key=value per line; an ASSERT failing here returns only from this
  // helper, not from the calling test.
  ASSERT_TRUE(job.Prepare(LongClip(), "vcodec=mpeg4\nacodec=pcm_s16le", Media().FilePath(name)));
}
}  // namespace

// One case for each way of calling Start without an output. Name becomes the test's suffix, and
// Message is the error expected.
struct TStartCheckCase {
  const char* Name;
  bool WithInput;
  const char* Message;
};

class StartCheckTest : public ::testing::TestWithParam<TStartCheckCase> {};

TEST_P(StartCheckTest, FailsEndsAndNeverRuns) {
  TTranscodeJob job;
  if (GetParam().WithInput) {
    ASSERT_TRUE(job.OpenInputFile(Media().Clip(TMediaKind::Mp4)));
  }
  // A worker is asked for, but the check fails before any thread exists, so Start gives back
  // nullptr and runs the terminate path inline.
  EXPECT_EQ(job.Start(true, tpNormal), nullptr);
  EXPECT_TRUE(job.HasError);
  EXPECT_EQ(job.ErrorMessage, GetParam().Message);
  // The size check keeps back() off an empty vector; a line at level -1 is how the failure reaches
  // the log.
  EXPECT_TRUE(job.Lines.size() >= 1 && job.Lines.back() == (TLogLine{-1, GetParam().Message}));
  EXPECT_EQ(job.TerminateCount, 1);
  EXPECT_TRUE(job.Terminated && !job.Running && !job.Finished);
  EXPECT_EQ(job.Files.InputFileCount, 0) << "released before the failure";
  // Even an inline Start on a job that has already ended neither runs nor fires a second
  // terminate.
  EXPECT_EQ(job.Start(false, tpNormal), nullptr);
  EXPECT_EQ(job.TerminateCount, 1) << "a terminated job stays terminated";
}

INSTANTIATE_TEST_SUITE_P(
    Checks, StartCheckTest,
    ::testing::Values(TStartCheckCase{"InputOnly", true, "Must supply at least one output file"},
                      TStartCheckCase{"Nothing", false, "Must supply at least one output file"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(JobControl, StopBeforeStartTerminatesOnceFromAnotherThread) {
  TTerminateProbe probe;
  TTranscodeJob job;
  probe.Attach(job);
  ASSERT_TRUE(job.Prepare(Media().Clip(TMediaKind::Mp4), "", Media().FilePath("never.mp4")));
  // The second Stop must not fire another terminate; Count is checked after the later Start to
  // cover both calls.
  job.Stop();
  job.Stop();
  // The terminate for a job that never started comes from another thread, so the test waits on the
  // event instead of checking at once.
  ASSERT_TRUE(probe.Done.WaitFor());
  EXPECT_NE(probe.Thread, CurrentThreadId());
  EXPECT_EQ(job.Start(false, tpNormal), nullptr) << "a stopped job never starts";
  EXPECT_EQ(probe.Count, 1);
  EXPECT_FALSE(job.Finished || job.HasError);
}

TEST(JobControl, WorkerRunsToTheEndOnItsOwnThread) {
  TTerminateProbe probe;
  TTranscodeJob job;
  probe.Attach(job);
  ASSERT_TRUE(job.Prepare(Media().Clip(TMediaKind::Mp4), "", Media().FilePath("threaded.mp4")));
  // Start already marks the job Running and returns the worker, and the second Start is refused;
  // the worker does no work until Resume.
  TThread* worker = job.Start(true, tpLower);
  ASSERT_NE(worker, nullptr);
  EXPECT_TRUE(job.Running);
  EXPECT_EQ(job.Start(true, tpLower), nullptr) << "started only once";
  worker->Resume();
  ASSERT_TRUE(probe.Done.WaitFor());
  // The terminate handler runs on the worker, whose id the job records as WorkerThreadId.
  EXPECT_EQ(probe.Thread, job.WorkerThreadId);
  EXPECT_NE(probe.Thread, CurrentThreadId());
  EXPECT_TRUE(job.Finished);
  EXPECT_FALSE(job.HasError) << job.ErrorMessage;
  EXPECT_EQ(probe.Count, 1);
  EXPECT_TRUE(probe.FloatingPointMasked);
}

TEST(JobControl, PauseHoldsTheWorkerAndStopEndsAPausedJob) {
  TTerminateProbe probe;
  TTranscodeJob job;
  probe.Attach(job);
  PrepareLongJob(job, "paused.avi");
  TThread* worker = job.Start(true, tpNormal);
  ASSERT_NE(worker, nullptr);
  worker->Resume();
  job.Pause();
  // WaitUntilPaused returns false if the worker is not held within WatchdogMs. The pause, resume
  // and pause sequence shows that a resumed worker can be paused again.
  ASSERT_TRUE(worker->WaitUntilPaused(WatchdogMs));
  job.Resume();
  job.Pause();
  ASSERT_TRUE(worker->WaitUntilPaused(WatchdogMs));
  // No terminate yet, so a paused worker is held and has not ended.
  EXPECT_EQ(probe.Count, 0);
  job.Stop();
  ASSERT_TRUE(probe.Done.WaitFor());
  EXPECT_FALSE(job.Finished) << "stopped, not finished";
  EXPECT_FALSE(job.HasError) << job.ErrorMessage;
  EXPECT_EQ(probe.Count, 1);
  job.Pause();  // no running worker: nothing happens
  job.Resume();
}

TEST(JobControl, StopWindsARunningJobDownWithAPlayableOutput) {
  TTerminateProbe probe;
  TTranscodeJob job;
  probe.Attach(job);
  PrepareLongJob(job, "stopped.avi");
  std::atomic<int> reports{0};
  TEvent reported;
  // An interval of zero asks for every progress report, so the count below climbs quickly.
  job.ReportInterval = 0;
  job.OnJobProgress = [&](TCustomFFmpeg*, int, int, int, float, float, int64_t, int) {
    // The handler runs on the worker, hence the atomic; waiting for the third report makes sure
    // frames were written before Stop.
    if (++reports == 3) reported.Set();
  };
  TThread* worker = job.Start(true, tpNormal);
  worker->Resume();
  ASSERT_TRUE(reported.WaitFor());
  job.Stop();
  ASSERT_TRUE(probe.Done.WaitFor());
  EXPECT_FALSE(job.Finished);
  EXPECT_FALSE(job.HasError) << job.ErrorMessage;
  const TFileSummary summary = Summarise(Media().FilePath("stopped.avi"));
  ASSERT_TRUE(summary.First(AVMEDIA_TYPE_VIDEO));
  EXPECT_GT(summary.First(AVMEDIA_TYPE_VIDEO)->Frames, 0);
  // At least one frame and fewer than 20 * 25 show that the output was written and then cut short
  // by the stop.
  EXPECT_LT(summary.First(AVMEDIA_TYPE_VIDEO)->Frames, 20 * 25);
}

// Stop finishes an MP4 (its index is written at the end); Abandon, for an
// owner that throws the output away, leaves it unfinished and says so.
struct TStopCase {
  const char* Name;
  bool Abandon;
};

class StopKindTest : public ::testing::TestWithParam<TStopCase> {};

TEST_P(StopKindTest, OnlyAStopThatKeepsTheOutputFinishesIt) {
  const TStopCase& stop = GetParam();
  TTerminateProbe probe;
  TTranscodeJob job;
  probe.Attach(job);
  const std::string output = Media().FilePath(std::string("stopkind-") + stop.Name + ".mp4");
  ASSERT_TRUE(job.Prepare(LongClip(), "vcodec=mpeg4\nacodec=aac", output));
  // OnJobLog runs on the worker while the test reads lines afterwards, so every access goes
  // through this mutex.
  std::mutex linesLock;
  std::vector<std::string> lines;
  job.OnJobLog = [&](TCustomFFmpeg*, int, const std::string& message) {
    const std::lock_guard guard(linesLock);
    lines.push_back(message);
  };
  TEvent reported;
  job.ReportInterval = 0;
  job.OnJobProgress = [&](TCustomFFmpeg*, int, int, int, float, float, int64_t, int) {
    reported.Set();
  };
  // The returned worker is used without a check, which relies on the Prepare above having passed.
  job.Start(true, tpNormal)->Resume();
  ASSERT_TRUE(reported.WaitFor());
  stop.Abandon ? job.Abandon() : job.Stop();
  ASSERT_TRUE(probe.Done.WaitFor());
  EXPECT_FALSE(job.Finished);
  EXPECT_FALSE(job.HasError) << job.ErrorMessage;
  // For Stop, Summarise opens the output; for Abandon it must fail to open, since the MP4 index
  // was never written.
  EXPECT_EQ(Summarise(output).Opened, !stop.Abandon);
  const std::lock_guard guard(linesLock);
  // Exactly one "left unfinished" line for Abandon and none for Stop.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Stopped: the outputs are left unfinished"),
            stop.Abandon ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(JobControl, StopKindTest,
                         ::testing::Values(TStopCase{"stop", false}, TStopCase{"abandon", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(JobControl, DestructionOfARunningJobStopsAndWaitsForIt) {
  TTerminateProbe probe;
  // Held in a unique_ptr so the job can be destroyed mid-run while the probe, declared earlier,
  // stays alive.
  auto job = std::make_unique<TTranscodeJob>();
  probe.Attach(*job);
  PrepareLongJob(*job, "destroyed.avi");
  TThread* worker = job->Start(true, tpNormal);
  worker->Resume();
  // reset returns only after the worker has ended, so Count is checked right away without waiting
  // on Done.
  job.reset();
  EXPECT_EQ(probe.Count, 1) << "the worker ended before the job went";
}

TEST(JobControl, DestructionOfAPausedJobWakesAndWaitsForIt) {
  TTerminateProbe probe;
  auto job = std::make_unique<TTranscodeJob>();
  probe.Attach(*job);
  PrepareLongJob(*job, "destroyed-paused.avi");
  TThread* worker = job->Start(true, tpNormal);
  worker->Resume();
  job->Pause();
  ASSERT_TRUE(worker->WaitUntilPaused(WatchdogMs));
  // Destroying a paused job must wake its worker; if it did not, reset would never return.
  job.reset();
  EXPECT_EQ(probe.Count, 1);
}

TEST(JobControl, FailedTranscodeReportsAndStillTerminatesOnce) {
  TTranscodeJob job;
  // This stream map does not match the output streams, so the transcode fails while setting up;
  // the inline Start lets every check follow at once.
  ASSERT_TRUE(
      job.Prepare(Media().Clip(TMediaKind::Mp4), "map=0:0", Media().FilePath("failed.mp4")));
  job.Start(false, tpNormal);
  const std::string message = "Number of stream maps must match number of output streams";
  EXPECT_TRUE(job.HasError);
  EXPECT_EQ(job.ErrorMessage, message);
  EXPECT_TRUE(job.Logged(message));
  EXPECT_EQ(job.Lines.back(), (TLogLine{-1, message}));
  EXPECT_FALSE(job.Finished);
  EXPECT_EQ(job.TerminateCount, 1);
  // No codec is left open after the failure.
  EXPECT_EQ(job.OpenCodecCount(), 0);
  EXPECT_FALSE(FileExists(Media().FilePath("failed.mp4"))) << "the empty output is deleted";
}

TEST(JobControl, JobsConvertSideBySide) {
  // Locals are destroyed in reverse order of declaration, so the jobs vector goes first and each
  // job's terminate handler still has its probe.
  std::vector<std::unique_ptr<TTerminateProbe>> probes;  // outlive the jobs
  std::vector<std::unique_ptr<TTranscodeJob>> jobs;
  // Three codec sets paired by index with the three output names below, one container per job.
  const std::string sets[] = {"vcodec=libx264\nacodec=aac", "vcodec=wmv2\nacodec=wmav2",
                              "vcodec=msmpeg4v2\nacodec=pcm_s16le"};
  const std::string names[] = {"side-1.mp4", "side-2.wmv", "side-3.avi"};
  for (int index = 0; index < 3; ++index) {
    jobs.push_back(std::make_unique<TTranscodeJob>());
    probes.push_back(std::make_unique<TTerminateProbe>());
    probes.back()->Attach(*jobs.back());
    ASSERT_TRUE(jobs.back()->Prepare(Media().Clip(TMediaKind::Matroska), sets[index],
                                     Media().FilePath(names[index])));
  }
  // Every job is started before any wait, so the three conversions overlap.
  for (auto& job : jobs) job->Start(true, tpNormal)->Resume();
  for (auto& probe : probes) ASSERT_TRUE(probe->Done.WaitFor());
  for (int index = 0; index < 3; ++index) {
    EXPECT_TRUE(jobs[index]->Finished) << jobs[index]->ErrorMessage;
    const TFileSummary summary = Summarise(Media().FilePath(names[index]));
    ASSERT_TRUE(summary.First(AVMEDIA_TYPE_VIDEO) && summary.First(AVMEDIA_TYPE_AUDIO));
    // A margin of one frame around 25 for each of the three encoders.
    EXPECT_NEAR(summary.First(AVMEDIA_TYPE_VIDEO)->Frames, 25, 1);
  }
}

// ---- Ending on every path ----------------------------------------------------

namespace {
struct TOwnFailure {
  // A thrown type not derived from std::exception, which must get the generic message.
  int Code;
};

// What a handler throws from inside the transcode.
struct TThrowCase {
  const char* Name;
  std::function<void()> Throw;
  const char* Message;
};

// gtest finds this printer by argument-dependent lookup and shows only the case name instead of
// the raw bytes of the std::function.
void PrintTo(const TThrowCase& c, std::ostream* out) {
  *out << c.Name;
}
}  // namespace

class RunEndsTest : public ::testing::TestWithParam<TThrowCase> {};

TEST_P(RunEndsTest, AProgressHandlerThrowingAnythingEndsTheJobOnce) {
  TTranscodeJob job;
  ASSERT_TRUE(job.Prepare(Media().Clip(TMediaKind::Mp4), "vcodec=mpeg4\nacodec=pcm_s16le",
                          Media().FilePath(std::string("thrown-") + GetParam().Name + ".avi")));
  job.ReportInterval = 0;
  // With an interval of zero, the first progress report throws inside the inline run.
  job.OnJobProgress = [&](TCustomFFmpeg*, int, int, int, float, float, int64_t, int) {
    GetParam().Throw();
  };
  job.Start(false, tpNormal);
  EXPECT_EQ(job.TerminateCount, 1);
  EXPECT_TRUE(job.HasError);
  // A std::exception gives its what() text; any other type gives the generic message, as the cases
  // below show.
  EXPECT_EQ(job.ErrorMessage, GetParam().Message);
  EXPECT_FALSE(job.Running);
  EXPECT_EQ(job.OpenCodecCount(), 0);
  // Closed codecs and released inputs show that cleanup ran even though a handler unwound the
  // transcode.
  EXPECT_EQ(job.Files.InputFileCount, 0) << "cleaned up";
}

INSTANTIATE_TEST_SUITE_P(
    Throws, RunEndsTest,
    ::testing::Values(
        TThrowCase{"Std", [] { throw std::runtime_error("handler failed"); }, "handler failed"},
        TThrowCase{"Int", [] { throw 7; }, "The job ended with an exception of unknown type"},
        TThrowCase{"OwnClass", [] { throw TOwnFailure{3}; },
                   "The job ended with an exception of unknown type"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(JobControl, ALogHandlerThrowingOnTheFailureLineStillEndsTheJob) {
  TTranscodeJob job;
  ASSERT_TRUE(
      job.Prepare(Media().Clip(TMediaKind::Mp4), "map=0:0", Media().FilePath("log-throws.mp4")));
  int failureLines = 0;
  job.OnJobLog = [&](TCustomFFmpeg*, int level, const std::string&) {
    // Only the failure line, at level -1, throws; failureLines equal to 1 shows that line is
    // logged exactly once.
    if (level != -1) return;
    ++failureLines;
    throw 1;  // not even a std::exception
  };
  job.Start(false, tpNormal);
  EXPECT_EQ(failureLines, 1);
  EXPECT_EQ(job.TerminateCount, 1);
  EXPECT_TRUE(job.HasError);
  EXPECT_EQ(job.ErrorMessage, "Number of stream maps must match number of output streams");
  EXPECT_FALSE(FileExists(Media().FilePath("log-throws.mp4"))) << "the empty output is deleted";
}

TEST(JobControl, AWorkerThatCannotBeCreatedEndsTheJobCleanly) {
  TTerminateProbe probe;
  auto job = std::make_unique<TTranscodeJob>();
  probe.Attach(*job);
  const std::string output = Media().FilePath("no-thread.avi");
  PrepareLongJob(*job, "no-thread.avi");
  // Prepare already created the output, so its later deletion can be seen.
  ASSERT_TRUE(FileExists(output));
  // Starts true, so the test also fails if Start returns nullptr; it passes only if Start gives a
  // worker and LaunchWorker then reports failure.
  bool launched = true;
  ASSERT_TRUE(RunOnFaultyThread(RefuseThreadCreationHere, [&] {
    if (job->Start(true, tpNormal)) launched = job->LaunchWorker(false);
  }));
  EXPECT_FALSE(launched);
  EXPECT_EQ(probe.Count, 1);
  EXPECT_TRUE(job->HasError);
  EXPECT_NE(job->ErrorMessage.find("Cannot create a thread"), std::string::npos)
      << job->ErrorMessage;
  EXPECT_FALSE(job->WorkerRunning());
  EXPECT_FALSE(FileExists(output)) << "the empty output is deleted";
  // Nothing brings the job back to life, and it goes without a thread.
  job->Resume();
  job->Stop();
  // Time for any work started by Resume or Stop to recreate the output before the check.
  Sleep(200);
  EXPECT_FALSE(FileExists(output));
  EXPECT_NO_THROW(job.reset());
  EXPECT_EQ(probe.Count, 1);
}

TEST(JobControl, PauseHoldsAJobWhileItDrainsItsDecoders) {
  // Pictures stored out of order (B-frames): the decoder gives the last one
  // only when it is drained after the end of input.
  const std::string clip = Media().FilePath("bframes.avi");
  {
    TTranscodeJob maker;
    ASSERT_TRUE(
        maker.Prepare(Media().Clip(TMediaKind::Avi), "vcodec=mpeg4\nbf=2\nacodec=pcm_s16le", clip));
    // The maker lives in its own block, so it is destroyed before Summarise reads the clip.
    ASSERT_TRUE(maker.RunInline());
  }
  const int pictures = Summarise(clip).First(AVMEDIA_TYPE_VIDEO)->Frames;
  TTerminateProbe probe;
  TTranscodeJob job;
  probe.Attach(job);
  ASSERT_TRUE(job.Prepare(clip, "vcodec=mpeg4\nacodec=pcm_s16le", Media().FilePath("drain.avi")));
  std::atomic<int> seen{0};
  TEvent pauseAsked;
  job.OnJobCustomHook = [&](TCustomFFmpeg*, TBitmap24*, int, int64_t, bool&, bool&) {
    // The hook runs on the worker, so the counter is atomic; the equality holds for one picture
    // only, so Pause is asked once.
    if (++seen != pictures) return;
    job.Pause();  // the last picture comes out of the drain
    pauseAsked.Set();
  };
  TThread* worker = job.Start(true, tpNormal);
  ASSERT_NE(worker, nullptr);
  worker->Resume();
  ASSERT_TRUE(pauseAsked.WaitFor());
  ASSERT_TRUE(worker->WaitUntilPaused(WatchdogMs)) << "ran to its end while paused";
  // Together with the zero count, shows the job stays held and does not terminate while paused in
  // the drain.
  Sleep(100);
  EXPECT_EQ(probe.Count, 0);
  job.Resume();
  ASSERT_TRUE(probe.Done.WaitFor());
  EXPECT_TRUE(job.Finished) << job.ErrorMessage;
  EXPECT_EQ(seen, pictures);
  // Every picture reaches the file, with the copies and drops that keep the
  // picture in step with the sound (a B-frame clip's video starts late).
  EXPECT_EQ(Summarise(Media().FilePath("drain.avi")).First(AVMEDIA_TYPE_VIDEO)->Frames,
            pictures + job.Stats.FramesDup - job.Stats.FramesDrop);
}

TEST(JobControl, AWorkerThatCannotTakeItsPriorityLogsIt) {
  TTerminateProbe probe;
  TTranscodeJob job;
  probe.Attach(job);
  PrepareLongJob(job, "priority.avi");
  TEvent logged;
  std::mutex linesMutex;
  std::vector<std::string> lines;
  job.OnJobLog = [&](TCustomFFmpeg*, int level, const std::string& message) {
    std::lock_guard lock(linesMutex);
    // The level is kept as a prefix, so the check below tests both the level and the text.
    lines.push_back(std::to_string(level) + " " + message);
    if (message.find("priority") != std::string::npos) logged.Set();
  };
  TThread* worker = nullptr;
  ASSERT_TRUE(RunOnFaultyThread(BecomeUnprivilegedIdleThread, [&] {
    worker = job.Start(true, tpNormal);
    // LaunchWorker starts the worker here in place of Resume.
    if (worker) job.LaunchWorker(false);
  }));
  ASSERT_NE(worker, nullptr);
  EXPECT_TRUE(logged.WaitFor());
  job.Stop();
  // A longer wait, since this worker runs at idle priority.
  ASSERT_TRUE(probe.Done.WaitFor(4 * WatchdogMs));
  std::lock_guard lock(linesMutex);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(StartsWith(lines.front(), "0 Cannot set the worker thread's priority: "))
      << lines.front();
}

// Loading a library changes nothing the process shares: while one thread
// loads the media libraries over and over, jobs on others write to
// relative output names, which land in the current folder, and the current
// folder and the search path never change.
TEST(JobControl, LoadingLibrariesWhileJobsRunLeavesTheirRelativePathsAlone) {
  TMediaOptions options;
  // A short clip keeps the eight conversions quick while the loader keeps working.
  options.DurationSec = 0.3;
  const std::string source = Media().Clip("short.avi", TMediaKind::Avi, options);
  const std::string libraries = ExecutableFolder() + "/lib";
  const std::string before = GetCurrentDir();
  const std::string work = Media().FilePath("relative");
  std::filesystem::create_directories(work);
  // The relative output names below resolve against this folder.
  ASSERT_TRUE(SetCurrentDir(work));
  const std::string path = GetEnvironmentVariable("PATH");
  std::atomic<bool> jobsDone{false};
  std::atomic<int> changes{0};
  std::thread loader([&] {
    while (!jobsDone) {
      // Loads and frees the library from the lib folder as fast as it can until the jobs are done.
      if (TModuleHandle module = LoadLibraryFrom(libraries, "libavutil.so.57")) FreeModule(module);
    }
  });
  std::thread watcher([&] {
    // A busy loop, so even a brief change to the current folder or PATH is counted.
    while (!jobsDone)
      if (GetCurrentDir() != work || GetEnvironmentVariable("PATH") != path) ++changes;
  });
  constexpr int JobsPerThread = 4;
  std::atomic<int> converted{0};
  std::vector<std::thread> workers;
  for (int worker = 0; worker < 2; ++worker)
    workers.emplace_back([&, worker] {
      for (int i = 0; i < JobsPerThread; ++i) {
        TTranscodeJob job;
        const std::string name = Format("out-%d-%d.avi", {worker, i});
        if (job.Prepare(source, "vcodec=mpeg4\nacodec=pcm_s16le", name) && job.RunInline())
          ++converted;
      }
    });
  for (std::thread& worker : workers) worker.join();
  // Set only after every job has joined, so loading goes on for as long as the jobs run.
  jobsDone = true;
  loader.join();
  watcher.join();
  // Restored before the expectations, so later tests see the original current folder.
  SetCurrentDir(before);
  EXPECT_EQ(converted, 2 * JobsPerThread);
  EXPECT_EQ(changes, 0);
  for (int worker = 0; worker < 2; ++worker)
    for (int i = 0; i < JobsPerThread; ++i) {
      const std::string name = Format("out-%d-%d.avi", {worker, i});
      EXPECT_TRUE(FileExists(work + "/" + name)) << name;
      // Also checks the lib folder, which is where an output would land if the current folder had
      // moved there.
      EXPECT_FALSE(FileExists(libraries + "/" + name)) << name;
    }
}

// Stages on threads of their own: a failure on the thread reaches the
// stage that hands frames over, a pause holds both sides with the queue
// full, throwing the thread away works on nothing that waits; end to end,
// the video encoders' thread failing on a full disk ends the job with the
// muxer's message, and a muxer that writes slowly holds the job back
// without deadlocking it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "Src/engine/FFMpegException.h"
#include "Src/engine/StageThread.h"
#include "Src/engine/ThreadShare.h"
#include "TestEvent.h"
#include "TranscodeTestSupport.h"

namespace {
TMediaFolder& Media() {
  static TMediaFolder folder("tavrelle-stages");
  return folder;
}

// Runs body on a TThread of its own, which the stage threads it makes take
// their pauses from.
class TOwnerThread : public TThread {
 public:
  explicit TOwnerThread(std::function<void()> body) : body_(std::move(body)) {}

 private:
  void Execute() override { body_(); }
  std::function<void()> body_;
};

TFramePtr SmallFrame() {
  TFramePtr frame(AVUtilApi.av_frame_alloc());
  frame->format = AV_PIX_FMT_GRAY8;
  frame->width = 16;
  frame->height = 16;
  if (AVUtilApi.av_frame_get_buffer(frame.get(), 0) < 0) ADD_FAILURE() << "no frame buffer";
  return frame;
}

constexpr size_t Capacity = 4;

// An MPEG-4 and MP3 clip of 320x240 pictures.
std::string AviClip(const std::string& name, double seconds) {
  TMediaOptions options;
  options.DurationSec = seconds;
  options.Width = 320;
  options.Height = 240;
  return Media().Clip(name, TMediaKind::Avi, options);
}
}  // namespace

TEST(StageThread, AFailureOnTheThreadIsRaisedWhereFramesAreHandedOver) {
  OutputStream output;
  const TFramePtr frame = SmallFrame();
  std::atomic<int> worked{0};
  std::string raised;
  int handed = 0;
  auto owner = NewThread<TOwnerThread>([&] {
    try {
      TStageThread stage(
          [&](const OutputStream&, AVFrame*) {
            if (++worked == 3) throw FFMpegException("Video encoding failed: refused");
          },
          Capacity);
      for (handed = 0; handed < 200; ++handed) stage.HandOver(output, frame.get());
      stage.Finish();
    } catch (const FFMpegException& failure) {
      raised = failure.what();
    }
  });
  owner->Start();
  owner->WaitFor();
  EXPECT_EQ(raised, "Video encoding failed: refused");
  EXPECT_EQ(worked, 3) << "nothing is worked on after the failure";
  EXPECT_LT(handed, 200) << "the failure stops the hand-over, not only the finish";
}

TEST(StageThread, APauseHoldsBothSidesWithTheQueueFullAndResumeFinishesEverything) {
  OutputStream output;
  const TFramePtr frame = SmallFrame();
  constexpr int Frames = 40;
  std::atomic<int> worked{0};
  std::atomic<int> ends{0};
  std::atomic<bool> finished{false};
  auto owner = NewThread<TOwnerThread>([&] {
    TStageThread stage(
        [&](const OutputStream&, AVFrame* picture) {
          if (!picture)
            ++ends;
          else
            ++worked;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        },
        Capacity);
    for (int index = 0; index < Frames; ++index) stage.HandOver(output, frame.get());
    stage.HandOverEnd(output);
    stage.Finish();
    finished = true;
  });
  owner->Start();
  while (worked < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  owner->Suspend();
  ASSERT_TRUE(owner->WaitUntilPaused(WatchdogMs))
      << "the handing side holds while the queue is full";
  const int held = worked;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(worked, held) << "the thread holds at its next frame";
  EXPECT_LE(held, Frames - static_cast<int>(Capacity)) << "paused with frames waiting";
  owner->Resume();
  owner->WaitFor();
  EXPECT_TRUE(finished);
  EXPECT_EQ(worked, Frames);
  EXPECT_EQ(ends, 1);
}

// An encoder drain takes long: the thread holds between its packets, where
// the work passes a pause point, while the job's thread waits for it.
TEST(StageThread, APauseHoldsTheThreadWithinADrain) {
  OutputStream output;
  constexpr int Packets = 50;
  std::atomic<int> drained{0};
  auto owner = NewThread<TOwnerThread>([&] {
    TStageThread stage(
        [&](const OutputStream&, AVFrame*) {
          for (int packet = 0; packet < Packets; ++packet) {
            TThread::PausePoint();
            ++drained;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        },
        Capacity);
    stage.HandOverEnd(output);
    stage.Finish();
  });
  owner->Start();
  while (drained < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  owner->Suspend();
  ASSERT_TRUE(owner->WaitUntilPaused(WatchdogMs)) << "the job's thread holds while it waits";
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int held = drained;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(drained, held);
  EXPECT_LT(held, Packets);
  owner->Resume();
  owner->WaitFor();
  EXPECT_EQ(drained, Packets);
}

TEST(StageThread, ThrowingItAwayWorksOnNothingThatWaits) {
  OutputStream output;
  const TFramePtr frame = SmallFrame();
  std::atomic<int> worked{0};
  auto owner = NewThread<TOwnerThread>([&] {
    TStageThread stage(
        [&](const OutputStream&, AVFrame*) {
          ++worked;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        },
        Capacity);
    for (size_t index = 0; index < Capacity + 1; ++index) stage.HandOver(output, frame.get());
  });
  owner->Start();
  owner->WaitFor();
  EXPECT_LE(worked, 2) << "the frame in work, perhaps one more taken meanwhile";
}

// The job's thread hands its pictures to the encoders' thread; a write the
// disk refuses happens there.
TEST(StageThreadJob, AFullDiskOnTheEncodersThreadEndsTheJobWithTheMuxersMessage) {
  const std::string clip = AviClip("four-seconds.avi", 4);
  TEvent ended;  // outlives the job, whose worker sets it
  TTranscodeJob job;
  ASSERT_TRUE(job.Prepare(clip, "f=matroska\nvcodec=mpeg4\nan", "/dev/full"));
  job.OnJobTerminate = [&](TCustomFFmpeg*) { ended.Set(); };
  TThread* worker = job.Start(true, tpNormal);
  ASSERT_NE(worker, nullptr);
  worker->Resume();
  ASSERT_TRUE(ended.WaitFor());
  EXPECT_TRUE(job.HasError);
  EXPECT_FALSE(job.Finished);
  EXPECT_NE(job.ErrorMessage.find("No space left on device"), std::string::npos)
      << job.ErrorMessage;
}

// A pipe read a little at a time stands for a disk that writes slowly: the
// muxer waits, the encoders' queue fills, the decoder waits for room; the
// job ends complete when the reader has taken everything.
TEST(StageThreadJob, ASlowMuxerHoldsTheJobBackWithoutDeadlock) {
  const std::string clip = AviClip("three-seconds.avi", 3);
  const std::string pipe = Media().FilePath("slow.ts");
  const std::string copy = Media().FilePath("slow-copy.ts");
  std::filesystem::remove(pipe);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::atomic<int64_t> read{0};
  std::thread reader([&] {
    const int in = ::open(pipe.c_str(), O_RDONLY);
    const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char buffer[4096];
    for (ssize_t got; (got = ::read(in, buffer, sizeof buffer)) > 0;) {
      read += got;
      if (::write(out, buffer, static_cast<size_t>(got)) != got) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(in);
    ::close(out);
  });
  TEvent ended;  // outlives the job, whose worker sets it
  TTranscodeJob job;
  const bool prepared = job.Prepare(clip, "vcodec=mpeg4\nb=4000000\nacodec=mp2", pipe);
  job.OnJobTerminate = [&](TCustomFFmpeg*) { ended.Set(); };
  TThread* worker = prepared ? job.Start(true, tpNormal) : nullptr;
  if (worker) worker->Resume();
  const bool started = worker != nullptr;
  const bool endedInTime = started && ended.WaitFor(60000);
  if (!prepared || !started) {  // let the reader go
    const int writer = ::open(pipe.c_str(), O_WRONLY);
    ::close(writer);
  }
  reader.join();
  ASSERT_TRUE(prepared && started) << job.LastError;
  ASSERT_TRUE(endedInTime) << "deadlocked";
  EXPECT_TRUE(job.Finished) << job.ErrorMessage;
  const TFileSummary written = Summarise(copy);
  ASSERT_TRUE(written.First(AVMEDIA_TYPE_VIDEO));
  EXPECT_GE(written.First(AVMEDIA_TYPE_VIDEO)->Frames,
            Summarise(clip).First(AVMEDIA_TYPE_VIDEO)->Frames);
  // More than the pipe (64 KiB) and the muxer's buffer hold.
  EXPECT_GT(read, 200000) << "the writer never had to wait";
  ASSERT_TRUE(written.First(AVMEDIA_TYPE_AUDIO));
  EXPECT_NEAR(written.First(AVMEDIA_TYPE_AUDIO)->Duration(), 3.0, 0.1);
}

TEST(ThreadShare, ConversionsAtOnceShareTheCoresAndAMargin) {
  struct TCase {
    int Cores, Conversions;
    TThreadShare Expected;
  };
  for (const TCase& c : std::vector<TCase>{{2, 1, {1, 4}},
                                           {2, 2, {1, 2}},
                                           {2, 8, {1, 1}},
                                           {1, 1, {1, 3}},
                                           {8, 1, {2, 9}},
                                           {16, 4, {1, 4}},
                                           {0, 0, {1, 3}}})
    EXPECT_EQ(ShareThreads(c.Cores, c.Conversions), c.Expected)
        << c.Cores << " cores, " << c.Conversions << " at once";
  // However many run, together they ask for no more than the cores and the
  // margin, as long as each can have an encoder thread (a decoder of one
  // thread works on the job's own).
  for (int cores = 1; cores <= 64; ++cores)
    for (int conversions = 1; conversions <= cores + 2; ++conversions) {
      const TThreadShare share = ShareThreads(cores, conversions);
      EXPECT_LE(conversions * (share.Decoder - 1 + share.VideoEncoder), cores + 2)
          << cores << " cores, " << conversions << " at once";
    }
}

// The encoders' thread does most of a job's work: it runs at the job's
// priority, not at the normal one, and its log lines belong to the job.
TEST(StageThreadJob, TheEncodersThreadRunsAtTheJobsPriorityAndCountsAsTheJobs) {
  TMediaOptions options;
  options.DurationSec = 2;
  const std::string clip = Media().Clip("two-seconds.avi", TMediaKind::Avi, options);
  TEvent ended;
  TTranscodeJob job;
  ASSERT_TRUE(job.Prepare(clip, "vcodec=mpeg4\nacodec=mp2", Media().FilePath("lowest.avi")));
  job.ReportInterval = 0;  // a report with every packet
  std::atomic<int> workerNice{-100};
  std::atomic<int> encodersNice{-100};
  std::atomic<bool> counted{false};
  job.OnJobProgress = [&](TCustomFFmpeg*, int, int, int, float, float, int64_t, int) {
    const TThreadId encoders = job.StageThreadId;
    if (encoders == 0 || encodersNice != -100) return;
    counted = job.RunsOn(encoders) && job.RunsOn(CurrentThreadId());
    workerNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()));
    encodersNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(encoders));
  };
  job.OnJobTerminate = [&](TCustomFFmpeg*) { ended.Set(); };
  TThread* worker = job.Start(true, tpLowest);
  ASSERT_NE(worker, nullptr);
  worker->Resume();
  ASSERT_TRUE(ended.WaitFor());
  ASSERT_NE(encodersNice, -100) << "no progress while the encoders' thread ran";
  EXPECT_EQ(encodersNice, workerNice);
  // A process already at the lowest priority has no lower one to give.
  if (const int own = ::getpriority(PRIO_PROCESS, 0); own < 19) {
    EXPECT_GT(workerNice, own) << "the job runs below normal";
  }
  EXPECT_TRUE(counted);
  EXPECT_EQ(job.StageThreadId, 0) << "cleared once the transcode ended";
}

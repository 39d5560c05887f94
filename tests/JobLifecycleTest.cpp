// Construction, Reset and Cleanup of a job: defaults, option contexts and
// the library objects a job owns.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "EngineTestSupport.h"
#include "binding/AVFormatHlpr.h"

namespace fs = std::filesystem;

namespace {
fs::path TempFile(const std::string& name) {
  // The process id in the name keeps runs in parallel from sharing files.
  return fs::temp_directory_path() / ("tavrelle-" + std::to_string(getpid()) + "-" + name);
}

// An output as output creation leaves it: the format context, and the
// target file opened for writing when open is set.
AVFormatContext* NewOutput(const fs::path& file, bool open) {
  AVFormatContext* output = nullptr;
  AVFormatApi.avformat_alloc_output_context2(&output, nullptr, "avi", file.c_str());
  // Opening for writing creates the file on disk, empty, which the exists check relies on.
  if (output && open) AVFormatApi.avio_open(&output->pb, file.c_str(), AVIO_FLAG_WRITE);
  return output;
}
}  // namespace

TEST(JobLifecycle, ConstructionGivesDefaultsWithoutContexts) {
  TCustomFFmpeg job;
  EXPECT_EQ(job.ReportInterval, 500000);
  EXPECT_EQ(job.OutputDurationMs, -1);
  // A new job has no running, stopping, finished, terminated or error state.
  EXPECT_FALSE(job.Running || job.StopFlag || job.Finished || job.Terminated || job.HasError);
  EXPECT_EQ(job.Audio.AudioSampleRate, 44100);
  EXPECT_EQ(job.Timing.RecordingTimeUs, INT64_MAX);
  EXPECT_EQ(job.Timing.MaxFrames[0], INT_MAX);
  EXPECT_EQ(job.Video.IntraDcPrecision, 8);
  EXPECT_FLOAT_EQ(job.Audio.AudioQScale, -99999);
  EXPECT_EQ(job.Generic.FormatOptionContext, nullptr);
  for (const auto& context : job.Generic.CodecOptionContexts) EXPECT_EQ(context, nullptr);
}

TEST(JobLifecycle, ResetAllocatesFreshContextsAndDefaults) {
  TRecordingJob job;
  for (int kind = 0; kind < MediaKindCount; ++kind) {
    ASSERT_TRUE(job.Generic.CodecOptionContexts[kind]);
    // There is one codec option context per media kind, and each context's codec_type equals its
    // index.
    EXPECT_EQ(job.Generic.CodecOptionContexts[kind]->codec_type, kind);
  }
  ASSERT_TRUE(job.Generic.FormatOptionContext);
  ASSERT_TRUE(job.Generic.ScalerOptionContext);
  int64_t scalerFlags = 0;
  // The scaler context's sws_flags option must match the job's ScalerFlags.
  AVUtilApi.av_opt_get_int(job.Generic.ScalerOptionContext.get(), "sws_flags", 0, &scalerFlags);
  EXPECT_EQ(scalerFlags, job.Runtime.ScalerFlags);

  // Recorded, private and typed options are set here so Reset can be shown to drop them all.
  job.ApplyOptionText("g=30\npreset=slow\nloop=0\nvcodec=mpeg4\ns=640x480\nvstats_file=x\nt=5");
  job.Video.IntraMatrix.emplace();
  job.HasError = true;
  job.Terminated = true;
  job.Reset();
  EXPECT_NE(job.Generic.CodecOptionContexts[AVMEDIA_TYPE_VIDEO]->gop_size, 30);
  EXPECT_TRUE(job.Generic.RecordedOptionNames.empty());
  EXPECT_EQ(job.Generic.EncoderPrivateOptions[AVMEDIA_TYPE_VIDEO], nullptr);
  EXPECT_EQ(job.Generic.MuxerPrivateOptions, nullptr);
  EXPECT_FALSE(job.Video.VideoCodecName);
  EXPECT_FALSE(job.Video.IntraMatrix);
  EXPECT_FALSE(job.Stats.VstatsFileName);
  EXPECT_EQ(job.Video.FrameWidth, 0);
  EXPECT_EQ(job.OutputDurationMs, -1);
  EXPECT_FALSE(job.HasError || job.Terminated);
  // Reset clears options and state but keeps the handler already assigned.
  EXPECT_TRUE(job.OnJobLog) << "events stay assigned";
}

TEST(JobLifecycle, CleanupReleasesFilesAndDeletesEmptyOutputs) {
  const fs::path empty = TempFile("empty.avi");
  const fs::path written = TempFile("written.avi");
  // Gives this output content before Cleanup runs.
  std::ofstream(written) << "not empty";
  TRecordingJob job;
  // Output 0 is opened and stays empty, so Cleanup deletes it. Output 1 is never opened and
  // already holds data, so it stays.
  job.Files.OutputFiles[0].reset(NewOutput(empty, true));
  job.Files.OutputFiles[1].reset(NewOutput(written, false));
  job.Files.OutputFileCount = 2;
  job.Files.InputFiles[0].reset(AVFormatApi.avformat_alloc_context());
  job.Files.InputFileCount = 1;
  ASSERT_TRUE(fs::exists(empty));

  job.LastError = "kept";
  job.Cleanup();
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(written));
  EXPECT_EQ(job.Files.OutputFileCount + job.Files.InputFileCount, 0);
  EXPECT_EQ(job.Files.OutputFiles[0], nullptr);
  EXPECT_EQ(job.Files.InputFiles[0], nullptr);
  EXPECT_EQ(job.Generic.FormatOptionContext, nullptr);
  // Cleanup leaves LastError as it was.
  EXPECT_EQ(job.LastError, "kept");
  fs::remove(written);
}

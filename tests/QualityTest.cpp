// The quality of a finished output measured against its source: a clip
// encoded well scores high and the same clip starved scores lower; a known
// distortion gives its known PSNR; a source without pictures gives no
// figures at all.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Src/engine/QualityMeasure.h"
#include "TranscodeTestSupport.h"

namespace {
TMediaFolder& Media() {
  static TMediaFolder folder("tavrelle-quality");
  return folder;
}

std::string Source() {
  TMediaOptions options;
  options.DurationSec = 2;
  options.Width = 640;
  options.Height = 360;
  return Media().Clip("source.mkv", TMediaKind::Matroska, options);
}

// The job's figures after converting the source with the options.
std::optional<TQualityFigures> Converted(const std::string& name, const std::string& options) {
  TTranscodeJob job;
  EXPECT_TRUE(job.Prepare(Source(), options + "\nmeasure=quality", Media().FilePath(name)));
  EXPECT_TRUE(job.RunInline());
  EXPECT_TRUE(job.Finished);
  return job.Outcome.Quality;
}
}  // namespace

TEST(Quality, AWellEncodedClipScoresHighAndAStarvedOneLower) {
  const std::optional<TQualityFigures> good =
      Converted("good.mp4", "vcodec=libx264\nb=1500000\nacodec=aac");
  const std::optional<TQualityFigures> starved =
      Converted("starved.mp4", "vcodec=libx264\nb=40000\nacodec=aac");
  ASSERT_TRUE(good && starved);
  EXPECT_GT(good->SsimAll, 0.95);
  EXPECT_GT(good->SsimY, 0.95);
  EXPECT_GT(good->PsnrDb, 35);
  EXPECT_LT(starved->SsimAll, good->SsimAll);
  EXPECT_LT(starved->PsnrDb, good->PsnrDb);
  // Every picture of the 2 s at 25 per second is paired.
  EXPECT_NEAR(static_cast<double>(good->Pictures), 50, 2);
}

// A lossless copy scores as identical; the same with the luma raised by
// 8 everywhere has a mean squared error of 64 on the luma plane, 4/6 of
// the planes' samples: 10 log10(255^2 / (64 * 4 / 6)) = 31.84 dB.
TEST(Quality, AKnownDistortionGivesItsPsnr) {
  const struct {
    const char* Name;
    const char* Filters;
    double Psnr;
  } cases[] = {{"same.mkv", "null", 100}, {"brighter.mkv", "lutyuv=y=val+8", 31.84}};
  for (const auto& distortion : cases) {
    SCOPED_TRACE(distortion.Name);
    TTranscodeJob job;
    const std::string output = Media().FilePath(distortion.Name);
    ASSERT_TRUE(job.Prepare(
        Source(), std::string("vcodec=ffv1\nan\nvfilters=") + distortion.Filters, output));
    ASSERT_TRUE(job.RunInline());
    TQualityRun run;
    run.SourcePath = Source();
    run.OutputPath = output;
    std::string failure;
    const std::optional<TQualityFigures> figures = MeasureQuality(run, failure);
    ASSERT_TRUE(figures) << failure;
    EXPECT_NEAR(figures->PsnrDb, distortion.Psnr, 0.5);
    if (distortion.Psnr == 100) {
      EXPECT_DOUBLE_EQ(figures->SsimAll, 1.0);
    } else {
      EXPECT_LT(figures->SsimY, 1.0);
    }
  }
}

TEST(Quality, ASourceWithoutPicturesGivesNoFigures) {
  TTranscodeJob job;
  const std::string song = Media().Clip("song.wav", TMediaKind::Wav, TMediaOptions{});
  ASSERT_TRUE(
      job.Prepare(song, "acodec=libmp3lame\nmeasure=quality", Media().FilePath("song.mp3")));
  ASSERT_TRUE(job.RunInline());
  EXPECT_TRUE(job.Finished);
  EXPECT_FALSE(job.Outcome.Quality);
}

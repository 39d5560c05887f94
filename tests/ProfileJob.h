#pragma once
// A task as the front ends make it, run inline, and a picture of what it
// wrote: for the end-to-end tests of pictures through the profiles.
#include <gtest/gtest.h>

#include <string>

#include "Src/component/TFFmpeg.h"
#include "Src/component/TaskRecords.h"
#include "TranscodeTestSupport.h"
#include "app/logic/Profiles.h"

// A task as the front ends make it: input opened, record built from the
// profile and the task's probe, output created, run inline.
class TProfileJob : public TFFmpeg {
 public:
  TProfileJob() {
    Reset();
    Diagnostics.Verbosity = 0;
  }
  ::testing::AssertionResult Convert(const std::string& input, int profile,
                                     const std::string& output, TColor padColor = clBlack,
                                     const std::string& options = std::string()) {
    if (!OpenInputFile(input)) return ::testing::AssertionFailure() << "input: " << LastError;
    Probe.Attach(Files.InputFiles[0].get());
    TPlannedOutput plan =
        BuildOutputPlan(OutputProfiles()[profile - 1], {}, DescribeSource(Probe), options);
    plan.Video.PadColor = ColorToRgb(padColor);
    ApplyOutputPlan(*this, plan);
    if (!OpenOutputFile(output)) return ::testing::AssertionFailure() << "output: " << LastError;
    Start(false, tpNormal);
    if (HasError) return ::testing::AssertionFailure() << ErrorMessage;
    return ::testing::AssertionSuccess();
  }
};

// The middle picture of the file's first video stream.
inline const AVFrame* KeepMiddlePicture(const std::string& fileName, TFramePtr& kept) {
  kept.reset(AVUtilApi.av_frame_alloc());
  int count = Summarise(fileName).First(AVMEDIA_TYPE_VIDEO)->Frames;
  Summarise(fileName, [&](const AVFrame* picture, int index) {
    if (index == count / 2) AVUtilApi.av_frame_ref(kept.get(), picture);
  });
  return kept->data[0] ? kept.get() : nullptr;
}

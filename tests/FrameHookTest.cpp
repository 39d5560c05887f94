// The frame hooks of the video path, checked on the decoded output: the
// custom hook with its bitmap and its update and stop switches, the
// before-hook verdicts, the hook ranges, hook modules in a transcode, a
// decoder that changes its picture size, the stream-copy conflicts, and the
// hooks through the component and the command line.
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "Src/component/QvAVConverter.h"
#include "TestEvent.h"
#include "TranscodeTestSupport.h"
#include "platform/MainThreadQueue.h"

namespace {
// Made on the first call and shared by every test here, so all clips and outputs of this file land
// in one folder.
TMediaFolder& Media() {
  static TMediaFolder folder("tavrelle-framehook");
  return folder;
}

// 25 pictures of 160x120.
std::string Clip() {
  // The hooks see picture n (from 1) at (n - 1) * 40000 µs, the step that the pts and range checks
  // below count in.
  return Media().Clip(TMediaKind::VideoOnly);
}

// 14 pictures, half a second apart.
std::string SlowClip() {
  TMediaOptions options;
  // Seven seconds at a rate of 2 gives the 14 pictures, the last at 6.5 s, which HookRanges needs
  // to fall after its final range.
  options.DurationSec = 7;
  options.FrameRateNum = 2;
  return Media().Clip("slow.avi", TMediaKind::VideoOnly, options);
}

// The tests expect this module to replace each brightness v by 255 - v: inside the rectangle its
// words give, or over the whole picture when it has no words.
std::string InvertModule() {
  return ExecutableFolder() + "/hooks/invert_rect.so";
}

// Raw pictures keep every pixel as the hooks left it.
const char* const RawOutput = "vcodec=rawvideo\npix_fmt=yuv420p";

struct TRect {
  int Left, Top, Width, Height;
  // Half-open on both axes: Left and Top are inside, Left + Width and Top + Height are not.
  bool Contains(int x, int y) const {
    return x >= Left && x < Left + Width && y >= Top && y < Top + Height;
  }
};
// Covers x 40 to 79 and y 30 to 59, the 1200 pixels that the command-line test subtracts as 40 *
// 30.
constexpr TRect Box{40, 30, 40, 30};
// The clip's full 160x120 picture, so against it 'i' means every pixel inverted.
constexpr TRect Whole{0, 0, 160, 120};

// Holds only the first plane, which for yuv420p is brightness, packed row after row with no
// padding so that At can index y * Width + x.
struct TLuma {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pixels;
  int At(int x, int y) const { return Pixels[static_cast<size_t>(y) * Width + x]; }
};

// Copies Width bytes of each row and skips the rest of linesize, so the padding a decoder adds to
// rows never reaches the comparisons; pictures keep the order Summarise hands them over in.
std::vector<TLuma> LumaFrames(const std::string& file) {
  std::vector<TLuma> frames;
  Summarise(file, [&](const AVFrame* picture, int) {
    TLuma luma{picture->width, picture->height, {}};
    for (int y = 0; y < picture->height; ++y)
      luma.Pixels.insert(luma.Pixels.end(), picture->data[0] + y * picture->linesize[0],
                         picture->data[0] + y * picture->linesize[0] + picture->width);
    frames.push_back(std::move(luma));
  });
  return frames;
}

// One letter per output picture against the source picture: 'o' as decoded,
// 'i' inverted inside the rectangle and as decoded outside, 'p' painted
// white inside the rectangle, '?' anything else.
char LookOf(const TLuma& out, const TLuma& in, TRect rect) {
  // A picture of another size can match none of the looks, and this also keeps At inside both
  // buffers.
  if (out.Width != in.Width || out.Height != in.Height) return '?';
  // Each flag starts true and is cleared by the first pixel that breaks it, so one wrong pixel
  // rules a look out.
  bool same = true, inverted = true, painted = true;
  for (int y = 0; y < in.Height; ++y)
    for (int x = 0; x < in.Width; ++x) {
      const int o = out.At(x, y), i = in.At(x, y);
      same = same && o == i;
      if (rect.Contains(x, y)) {
        inverted = inverted && o == 255 - i;
        // White is accepted from 230 to 240 rather than at 255, which leaves room for the bitmap's
        // way back to yuv420p, whose limited range puts white at 235.
        painted = painted && o >= 230 && o <= 240;
      } else {
        // An inverted picture must be untouched outside the rectangle; painted does not look
        // outside at all.
        inverted = inverted && o == i;
      }
    }
  // The order decides when several hold: a source brightness of 20 painted to 235 is both inverted
  // and painted inside, and comes out 'i'.
  return same ? 'o' : inverted ? 'i' : painted ? 'p' : '?';
}

// Pairs pictures by index up to the shorter list; a shortfall shows as a suffix, so 3 painted
// pictures against 25 give "ppp (3 pictures)".
std::string Looks(const std::string& output, const std::string& input, TRect rect) {
  const std::vector<TLuma> out = LumaFrames(output);
  const std::vector<TLuma> in = LumaFrames(input);
  std::string looks;
  for (size_t i = 0; i < out.size() && i < in.size(); ++i) looks += LookOf(out[i], in[i], rect);
  if (out.size() != in.size()) looks += " (" + std::to_string(out.size()) + " pictures)";
  return looks;
}

std::string Repeat(char look, int count) {
  return std::string(count, look);
}

// Pearson correlation over the pixels outside the rectangle, from single-pass running sums as
// covariance over the product of standard deviations; with Box that is 19200 - 1200 = 18000
// pixels, and 1.0 means one brightness follows the other up to scale and offset.
double CorrelationOutside(const TLuma& a, const TLuma& b, TRect rect) {
  double n = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (int y = 0; y < a.Height; ++y)
    for (int x = 0; x < a.Width; ++x) {
      if (rect.Contains(x, y)) continue;
      const double u = a.At(x, y), v = b.At(x, y);
      n += 1, sa += u, sb += v, saa += u * u, sbb += v * v, sab += u * v;
    }
  const double covariance = sab / n - sa / n * sb / n;
  return covariance / std::sqrt((saa / n - sa / n * sa / n) * (sbb / n - sb / n * sb / n));
}

// Sets all three bytes of each pixel to 255, which is white; nothing is clipped, so the rectangle
// must lie inside the bitmap.
void PaintWhite(TBitmap24& bitmap, TRect rect) {
  for (int y = rect.Top; y < rect.Top + rect.Height; ++y)
    std::memset(bitmap.ScanLine(y) + rect.Left * TBitmap24::BytesPerPixel, 255,
                rect.Width * TBitmap24::BytesPerPixel);
}
}  // namespace

TEST(CustomHook, PaintsTheOutputWithTheCanvasLockedAndSeesEveryPicture) {
  const std::string output = Media().FilePath("paint.avi");
  TTranscodeJob job;
  ASSERT_TRUE(job.Prepare(Clip(), RawOutput, output));
  std::vector<int> numbers;
  std::vector<int64_t> times;
  // Stays true unless another thread manages to take the canvas lock while the hook runs, which
  // shows the job holds the lock for the whole call.
  bool lockedForOthers = true;
  job.OnJobCustomHook = [&](TCustomFFmpeg* sender, TBitmap24* bitmap, int number, int64_t pts,
                            bool& update, bool& stop) {
    EXPECT_EQ(sender, &job);
    EXPECT_TRUE(update);
    EXPECT_FALSE(stop);
    ASSERT_EQ(bitmap->Width(), 160);
    ASSERT_EQ(bitmap->Height(), 120);
    // The try runs on a second thread and is joined before the hook goes on, so it sees the lock
    // state of this very call.
    std::thread other([&] {
      if (bitmap->TryLockCanvas()) {
        lockedForOthers = false;
        bitmap->UnlockCanvas();
      }
    });
    other.join();
    numbers.push_back(number);
    times.push_back(pts);
    PaintWhite(*bitmap, Box);
  };
  ASSERT_TRUE(job.RunInline());
  EXPECT_TRUE(lockedForOthers);
  ASSERT_EQ(numbers.size(), 25u);
  for (size_t i = 0; i < numbers.size(); ++i) {
    // Numbers start at 1 and rise by one with no gap; pts starts at 0 and rises by 40000 per
    // picture.
    EXPECT_EQ(numbers[i], static_cast<int>(i) + 1);
    EXPECT_EQ(times[i], static_cast<int64_t>(i) * 40000);
  }
  EXPECT_EQ(Looks(output, Clip(), Box), Repeat('p', 25));
  // Outside the painted box the picture went to the bitmap and back; the
  // clip's colours lie partly outside what 24-bit BGR holds, so the
  // brightness follows the source without matching it.
  EXPECT_GT(CorrelationOutside(LumaFrames(output)[5], LumaFrames(Clip())[5], Box), 0.95);
}

// One row of the switch table: Looks is the expected look string over Box, Calls the expected
// number of hook calls, and LogLine a line the job must have logged, or nullptr for none.
struct TCustomCase {
  const char* Name;
  // Lets gtest print a case by its name.
  friend void PrintTo(const TCustomCase& c, std::ostream* out) { *out << c.Name; }
  // Called with the number of the picture (from 1); paints first.
  std::function<void(int number, bool& update, bool& stop)> Decide;
  std::string Looks;
  int Calls;
  const char* LogLine;
};

class CustomHookSwitches : public ::testing::TestWithParam<TCustomCase> {};

TEST_P(CustomHookSwitches, DecideWhatTheOutputShows) {
  const TCustomCase& c = GetParam();
  const std::string output = Media().FilePath(std::string("custom-") + c.Name + ".avi");
  TTranscodeJob job;
  ASSERT_TRUE(job.Prepare(Clip(), RawOutput, output));
  int calls = 0;
  job.OnJobCustomHook = [&](TCustomFFmpeg*, TBitmap24* bitmap, int number, int64_t, bool& update,
                            bool& stop) {
    ++calls;
    // The paint comes first, so a case that clears update shows whether a painted bitmap still
    // reaches the output.
    PaintWhite(*bitmap, Box);
    c.Decide(number, update, stop);
  };
  ASSERT_TRUE(job.RunInline());
  EXPECT_EQ(calls, c.Calls);
  EXPECT_EQ(Looks(output, Clip(), Box), c.Looks);
  if (c.LogLine) {
    EXPECT_TRUE(job.Logged(c.LogLine));
  }
}

// Clearing update leaves every picture as decoded though the hook is still called 25 times;
// setting stop on picture 3 keeps its paint and ends the calls, and the other 22 pictures pass
// untouched while all 25 are still written.
INSTANTIATE_TEST_SUITE_P(
    , CustomHookSwitches,
    ::testing::Values(TCustomCase{"NoUpdate", [](int, bool& update, bool&) { update = false; },
                                  Repeat('o', 25), 25, nullptr},
                      TCustomCase{"StopAtThird", [](int n, bool&, bool& stop) { stop = n == 3; },
                                  Repeat('p', 3) + Repeat('o', 22), 3, nullptr},
                      TCustomCase{"NoUpdateAndStop",
                                  [](int n, bool& update, bool& stop) {
                                    // With update cleared, the paint of picture 2 is dropped too,
                                    // and stop still ends the calls after it: 2 calls, 25 pictures
                                    // as decoded.
                                    update = false;
                                    stop = n == 2;
                                  },
                                  Repeat('o', 25), 2, nullptr},
                      TCustomCase{"RaisesOnSecond",
                                  [](int n, bool&, bool&) {
                                    // The exception is logged and drops only the paint of picture
                                    // 2; the calls go on for all 25 pictures.
                                    if (n == 2) throw std::runtime_error("boom");
                                  },
                                  "po" + Repeat('p', 23), 25, "Error occurs OnCustomHook: boom"}),
    [](const auto& info) { return std::string(info.param.Name); });

// One row of the verdict table, with Looks taken over the whole picture against the invert module
// and Calls and LogLine as in TCustomCase.
struct TBeforeCase {
  const char* Name;
  friend void PrintTo(const TBeforeCase& c, std::ostream* out) { *out << c.Name; }
  // Called with the number of the call (from 0) and the previous verdict.
  std::function<void(int call, THookAction& action)> Decide;
  std::string Looks;
  int Calls;
  const char* LogLine;
};

class BeforeHookVerdicts : public ::testing::TestWithParam<TBeforeCase> {};

TEST_P(BeforeHookVerdicts, DecideWhereTheModulesRun) {
  const TBeforeCase& c = GetParam();
  const std::string output = Media().FilePath(std::string("before-") + c.Name + ".avi");
  TTranscodeJob job;
  ASSERT_TRUE(job.Prepare(Clip(), std::string(RawOutput) + "\nvhook=" + InvertModule(), output));
  int calls = 0;
  job.OnJobBeforeHook = [&](TCustomFFmpeg*, int64_t pts, THookAction& action) {
    // Checks that the handler runs once per picture, in order, at that picture's pts.
    EXPECT_EQ(pts, calls * 40000);
    // The call number goes in from 0 before the count moves on; action arrives holding whatever
    // verdict the previous call left.
    c.Decide(calls++, action);
  };
  ASSERT_TRUE(job.RunInline());
  EXPECT_EQ(calls, c.Calls);
  EXPECT_EQ(Looks(output, Clip(), Whole), c.Looks);
  if (c.LogLine) {
    EXPECT_TRUE(job.Logged(c.LogLine));
  }
}

INSTANTIATE_TEST_SUITE_P(, BeforeHookVerdicts,
                         ::testing::Values(TBeforeCase{"IgnoreSecond",
                                                       [](int call, THookAction& action) {
                                                         // A verdict set on every call: only picture 2, at
                                                         // call 1, skips the module.
                                                         action = call == 1 ? haIgnore : haContinue;
                                                       },
                                                       "io" + Repeat('i', 23), 25, nullptr},
                                           // The verdict carries over until the handler changes it.
                                           TBeforeCase{"IgnoreFromThirdOn",
                                                       [](int call, THookAction& action) {
                                                         // haIgnore set once at call 2 stays in force, so
                                                         // pictures 3 to 25 all skip the module.
                                                         if (call == 2) action = haIgnore;
                                                       },
                                                       "ii" + Repeat('o', 23), 25, nullptr},
                                           TBeforeCase{"StopAtFourth",
                                                       [](int call, THookAction& action) {
                                                         // haStop on the fourth picture turns the module off
                                                         // for it and for the rest, and the handler is not
                                                         // called again: 4 calls.
                                                         if (call == 3) action = haStop;
                                                       },
                                                       "iii" + Repeat('o', 22), 4, nullptr},
                                           TBeforeCase{"RaisesAtThird",
                                                       [](int call, THookAction&) {
                                                         // The expected outcome matches a stop: from the
                                                         // third picture on, pictures stay as decoded, and no
                                                         // fourth call comes.
                                                         if (call == 2)
                                                           throw std::runtime_error("boom");
                                                       },
                                                       "ii" + Repeat('o', 23), 3,
                                                       "Error occurs OnBeforeHook: boom"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Pictures at 0, 0.5, ... 6.5 s; the modules run from 0 to 2 s and from 5 to
// 6 s, and are off for the job after the last range.
TEST(HookRanges, ModulesRunInsideTheRangesOnly) {
  const std::string output = Media().FilePath("ranges.avi");
  TTranscodeJob job;
  ASSERT_TRUE(
      job.Prepare(SlowClip(), std::string(RawOutput) + "\nvhook=" + InvertModule(), output));
  // Given out of order; the next check shows SetHookRanges keeps them sorted by start, so the
  // first range is 0 to 2 s.
  job.SetHookRanges({{5000000, 6000000}, {0, 2000000}});
  ASSERT_EQ(job.Hooks.HookRanges.front().EndUs, 2000000);
  ASSERT_TRUE(job.RunInline());
  // Both ends of a range count: 0, 0.5, 1, 1.5 and 2 s give five 'i', 2.5 to 4.5 s five 'o', 5,
  // 5.5 and 6 s three 'i', and 6.5 s, after the last range, 'o'.
  EXPECT_EQ(Looks(output, SlowClip(), Whole), "iiiiioooooiiio");
  // Once the last range has passed, the job turns video hooks off.
  EXPECT_FALSE(job.Hooks.VideoHookUsed);
}

// Two instances of one module, each with its own rectangle: where they
// overlap the picture is inverted twice.
TEST(HookModules, RunInTheOrderTheyWereAddedOnEveryPicture) {
  const std::string output = Media().FilePath("modules.avi");
  TTranscodeJob job;
  // The first value splits at spaces and the second at bars; the rectangles cover x 40 to 79 and x
  // 60 to 79, both over y 30 to 59.
  ASSERT_TRUE(job.Prepare(Clip(),
                          std::string(RawOutput) + "\nvhook=" + InvertModule() + " 40 30 40 30" +
                              "\nvhook=" + InvertModule() + "|60|30|20|30",
                          output));
  ASSERT_TRUE(job.RunInline());
  // x 60 to 79 is inverted by both modules and so is back as decoded, everything outside both
  // rectangles is untouched, and only x 40 to 59 stays inverted: exactly 'i' against this
  // rectangle.
  EXPECT_EQ(Looks(output, Clip(), TRect{40, 30, 20, 30}), Repeat('i', 25));
}

TEST(HookModules, BadRectangleIsRefusedByTheModule) {
  TRecordingJob job;
  // "three" is no number; the option is refused as it is set, before any job runs, and the message
  // quotes the whole value.
  const std::string value = InvertModule() + " 1 2 three 4";
  try {
    job.SetOption("vhook", value);
    // Reached only when SetOption returns normally.
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to add video hook function: " + value);
  }
}

// Two MPEG program streams of different picture sizes, one after the other:
// the decoder changes its picture size in the middle.
TEST(CustomHook, BitmapFollowsAPictureSizeChange) {
  TMediaOptions small;
  small.Width = 96;
  small.Height = 72;
  const std::string first = Media().Clip(TMediaKind::ProgramStream);
  const std::string second = Media().Clip("small.mpg", TMediaKind::ProgramStream, small);
  const std::string input = Media().FilePath("sizes.mpg");
  {
    // The inner block closes the joined file, flushing it, before Prepare opens it.
    std::ofstream joined(input, std::ios::binary);
    joined << std::ifstream(first, std::ios::binary).rdbuf()
           << std::ifstream(second, std::ios::binary).rdbuf();
  }
  TTranscodeJob job;
  ASSERT_TRUE(
      job.Prepare(input, "vcodec=rawvideo\npix_fmt=yuv420p\nan=", Media().FilePath("sizes.avi")));
  std::vector<std::pair<int, int>> sizes;
  job.OnJobCustomHook = [&](TCustomFFmpeg*, TBitmap24* bitmap, int, int64_t, bool&, bool&) {
    // Records a size only when it differs from the last one recorded, so the list holds one entry
    // per run of equal sizes.
    if (sizes.empty() || sizes.back() != std::pair{bitmap->Width(), bitmap->Height()})
      sizes.emplace_back(bitmap->Width(), bitmap->Height());
    // Paints the bitmap's current size rather than a fixed one, which keeps PaintWhite inside a
    // bitmap that has shrunk.
    PaintWhite(*bitmap, TRect{0, 0, bitmap->Width(), bitmap->Height()});
  };
  ASSERT_TRUE(job.RunInline());
  // The bitmap first has the first stream's 160x120, then follows the decoder to 96x72.
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{160, 120}, {96, 72}}));
  EXPECT_TRUE(job.Logged("The hook bitmap follows the picture size: 96x72"));
}

TEST(FrameHooks, StreamCopyRefusesHooks) {
  struct TCase {
    bool CustomHook;
    bool Module;
    const char* Message;
  };
  // When both the custom hook and a module are set, the custom hook is the one the message names.
  const TCase cases[] = {
      {true, false, "-vcodec copy and CustomHook are incompatible (frames are not decoded)"},
      {true, true, "-vcodec copy and CustomHook are incompatible (frames are not decoded)"},
      {false, true, "-vcodec copy and -vhook are incompatible (frames are not decoded)"},
  };
  int index = 0;
  for (const TCase& c : cases) {
    TTranscodeJob job;
    const std::string options =
        std::string("vcodec=copy") + (c.Module ? "\nvhook=" + InvertModule() : "");
    ASSERT_TRUE(
        job.Prepare(Clip(), options, Media().FilePath("copy" + std::to_string(index++) + ".avi")));
    if (c.CustomHook)
      job.OnJobCustomHook = [](TCustomFFmpeg*, TBitmap24*, int, int64_t, bool&, bool&) {};
    // The job refuses to run, and ErrorMessage holds the reason.
    EXPECT_FALSE(job.RunInline());
    EXPECT_EQ(job.ErrorMessage, c.Message);
  }
}

namespace {
// Runs one task of the component to its end.
bool RunTask(TQvAVConverter& component, const std::string& input, const std::string& output,
             TOutputOptions& options) {
  // AddInput gives a negative index when the input is not taken, and AddOutput false when the
  // output is not.
  const int index = component.AddInput(input);
  if (index < 0 || !component.AddOutput(index, output, &options)) return false;
  std::atomic<bool> allDone{false};
  // Only the call for task -1 ends the wait; calls for single tasks are ignored.
  component.OnTerminate() = [&](int task, bool, bool, const std::string&) {
    if (task == -1) allDone = true;
  };
  component.Start(1);
  // Runs the main-thread queue until allDone is set; the result says whether that happened within
  // WatchdogMs.
  return RunMainThreadQueueUntil([&] { return allDone.load(); }, WatchdogMs);
}
}  // namespace

TEST(ComponentHooks, CustomHookSwitchOfTheOutputRecordReachesOnCustomHook) {
  TQvAVConverter component;
  ASSERT_TRUE(component.LoadAVLib(TestLibFolder(), true)) << component.LastError();
  std::atomic<int> calls{0};
  std::atomic<int> wrongIndex{0};
  // index names the task's output record; with one output it must be 0 on every call.
  component.OnCustomHook() = [&](int index, TBitmap24* bitmap, int, int64_t, bool&, bool&) {
    if (index != 0) ++wrongIndex;
    ++calls;
    PaintWhite(*bitmap, Box);
  };
  TOutputOptions options;
  options.VideoCodec = "rawvideo";
  options.ExtOptions = "pix_fmt=yuv420p";
  // The switch on the output record is what turns the hook on for this task.
  options.CustomHook = true;
  const std::string output = Media().FilePath("component-custom.avi");
  ASSERT_TRUE(RunTask(component, Clip(), output, options)) << component.LastError();
  EXPECT_EQ(calls, 25);
  EXPECT_EQ(wrongIndex, 0);
  EXPECT_EQ(Looks(output, Clip(), Box), Repeat('p', 25));
}

// Ranges in milliseconds: the pictures up to 0.2 s and from 0.6 to 0.7 s.
TEST(ComponentHooks, HookRangesOfTheOutputRecordGateTheModules) {
  TQvAVConverter component;
  ASSERT_TRUE(component.LoadAVLib(TestLibFolder(), true)) << component.LastError();
  TOutputOptions options;
  options.VideoCodec = "rawvideo";
  options.ExtOptions = "pix_fmt=yuv420p\nvhook=" + InvertModule();
  options.HookRanges = "600-700, 0-200";
  const std::string output = Media().FilePath("component-ranges.avi");
  ASSERT_TRUE(RunTask(component, Clip(), output, options)) << component.LastError();
  // At 40 ms a picture, 0 to 200 ms inclusive holds 6 pictures ('i'), 240 to 560 ms 9 ('o'), 600,
  // 640 and 680 ms 3 ('i'), and 720 to 960 ms 7 ('o').
  EXPECT_EQ(Looks(output, Clip(), Whole),
            Repeat('i', 6) + Repeat('o', 9) + Repeat('i', 3) + Repeat('o', 7));
}

namespace {
struct TCliRun {
  // Stays -1 when the command could not be started or did not exit normally.
  int Status = -1;
  std::string Output;  // standard output
  std::string Errors;
};

TCliRun ConvertWithCli(const std::string& vhook, const std::string& outFolder) {
  // Each run starts with an empty output folder.
  std::filesystem::remove_all(outFolder);
  std::filesystem::create_directories(outFolder);
  const std::string errors = Media().FilePath("cli-errors.txt");
  const std::string command =
      "'" + ExecutableFolder() +
      "/tavrelle-cli' convert --profile 1 --size 160x120 --option 'vhook=" + vhook + "' --out '" +
      outFolder + "' '" + Clip() + "' 2>'" + errors + "'";
  TCliRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) run.Output += buffer;
  const int status = ::pclose(pipe);
  // WEXITSTATUS applies only after a normal exit; a run ended by a signal gives -1.
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(errors);
  run.Errors.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}
}  // namespace

TEST(CliHooks, OptionVhookRunsTheModule) {
  const TCliRun run = ConvertWithCli(InvertModule() + " 40 30 40 30", Media().FilePath("cli"));
  ASSERT_EQ(run.Status, 0) << run.Errors;
  // The first line of standard output is taken as the path of the converted file.
  const std::string output = run.Output.substr(0, run.Output.find('\n'));
  const std::vector<TLuma> converted = LumaFrames(output);
  const std::vector<TLuma> source = LumaFrames(Clip());
  ASSERT_FALSE(converted.empty()) << run.Output;
  // The picture kept its 160x120, so the loop below can index both frames with the same
  // coordinates.
  ASSERT_EQ(converted[0].Width, 160);
  // Lossy, so on average: inside the box the picture is the inverse of the
  // source, outside it is the source.
  double toInverse = 0, toSource = 0, outside = 0;
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 160; ++x) {
      const int o = converted[0].At(x, y), i = source[0].At(x, y);
      if (Box.Contains(x, y)) {
        toInverse += std::abs(o - (255 - i));
        toSource += std::abs(o - i);
      } else {
        outside += std::abs(o - i);
      }
    }
  // Inside the box the picture must be at least four times closer to the inverse than to the
  // source.
  EXPECT_LT(toInverse * 4, toSource);
  // Mean difference per pixel outside the box, over 19200 - 1200 = 18000 pixels, must stay under 8
  // levels.
  EXPECT_LT(outside / (160 * 120 - 40 * 30), 8.0);
}

TEST(CliHooks, ModuleThatDoesNotLoadFailsTheFile) {
  const std::string module = Media().FilePath("absent.so");
  const TCliRun run = ConvertWithCli(module, Media().FilePath("cli-failing"));
  // A module that cannot load makes the command exit with 1, print no output path and report the
  // full value on standard error.
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Output, "");
  EXPECT_NE(run.Errors.find("Failed to add video hook function: " + module), std::string::npos)
      << run.Errors;
}

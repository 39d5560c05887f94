// The reason a library call failed: the error code's text and the last
// error line the calling thread logged.
#include <gtest/gtest.h>

#include <cstdarg>
#include <thread>

#include "Src/engine/LibraryLoader.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LibraryErrors.h"
#include "platform/Environment.h"

// The tests that need the libraries load them themselves. The program also
// holds the loader's tests, which need a process that has not loaded them
// yet: the sanitizer build keeps every library it loaded mapped, so a
// library loaded before those tests would still be found by its name.
namespace {
std::string TestLibFolder() {
  return ExecutableFolder() + "/lib";
}

void Note(int level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  NoteLibraryMessage(level, format, arguments);
  va_end(arguments);
}
}  // namespace

TEST(LibraryErrors, KeepsTheLastErrorLineOfTheThread) {
  ClearLibraryErrorLine();
  Note(AV_LOG_ERROR, "Specified sample rate %d is not supported\n", 96000);
  Note(AV_LOG_WARNING, "a warning is no reason\n");
  Note(AV_LOG_INFO, "nor is information\n");
  EXPECT_EQ(LibraryErrorLine(), "Specified sample rate 96000 is not supported");
  // A message logged in pieces counts once its line is complete.
  Note(AV_LOG_ERROR, "too many channels: ");
  Note(AV_LOG_ERROR, "got %d, need %d or fewer\n", 6, 2);
  EXPECT_EQ(LibraryErrorLine(), "too many channels: got 6, need 2 or fewer");
  // Another thread's lines are its own.
  std::string seen;
  std::thread([&seen] {
    Note(AV_LOG_FATAL, "elsewhere\n");
    seen = LibraryErrorLine();
  }).join();
  EXPECT_EQ(seen, "elsewhere");
  EXPECT_EQ(LibraryErrorLine(), "too many channels: got 6, need 2 or fewer");
  ClearLibraryErrorLine();
  EXPECT_EQ(LibraryErrorLine(), "");
}

TEST(LibraryErrors, TheReasonFollowsTheEnginesMessage) {
  // The loader's own tests may have unloaded them.
  ASSERT_TRUE(LoadAllLibraries(TestLibFolder(), true)) << LoadAllError();
  ClearLibraryErrorLine();
  EXPECT_EQ(WithLibraryReason("Could not open", AVERROR(EINVAL)),
            "Could not open: Invalid argument");
  Note(AV_LOG_ERROR, "encoder setup failed\n");
  EXPECT_EQ(WithLibraryReason("Could not open", AVERROR(EINVAL)),
            "Could not open: Invalid argument (encoder setup failed)");
  // A line that only repeats the code's text is not said twice.
  Note(AV_LOG_ERROR, "Invalid argument\n");
  EXPECT_EQ(WithLibraryReason("Could not open", AVERROR(EINVAL)),
            "Could not open: Invalid argument");
  ClearLibraryErrorLine();
}

// The libraries' own messages reach the thread's line through the log
// callback installed with the libraries.
TEST(LibraryErrors, LibraryMessagesAreNoted) {
  ASSERT_TRUE(LoadAllLibraries(TestLibFolder(), true)) << LoadAllError();
  ClearLibraryErrorLine();
  AVUtilApi.av_log(nullptr, AV_LOG_ERROR, "refused: %s\n", "because");
  EXPECT_EQ(LibraryErrorLine(), "refused: because");
  ClearLibraryErrorLine();
}

/*
 * Tests for binding the engine's libraries by full path from one folder, through LoadAllLibraries,
 * UnloadAllLibraries, LoadAllError and LibrariesLoaded, and through each helper's Unit() directly.
 * The fixture unloads every library before and after each test, so each test starts with nothing
 * bound whatever the last one left, and it puts PATH back. TLibFolder builds a throwaway folder of
 * links to the real libraries with some left out, or with the scaler taken from a fixture that
 * lacks entries, so each kind of load failure can be provoked. The log level tests check that the
 * engine's and the library's scales map onto each other.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "Src/engine/LibraryLoader.h"
#include "binding/AVCodecHlpr.h"
#include "binding/AVFilterHlpr.h"
#include "binding/AVFormatHlpr.h"
#include "binding/AVUtilHlpr.h"
#include "binding/LogLevels.h"
#include "binding/MyUtilHlpr.h"
#include "binding/SwScaleHlpr.h"
#include "platform/Environment.h"
#include "probe/AVProbe.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {
std::string RealLibFolder() {
  return ExecutableFolder() + "/lib";
}

std::string FakeSwScaleFolder() {
  return ExecutableFolder() + "/fixtures/fake_swscale";
}

// A folder of links to the real libraries, leaving out some and optionally
// taking the scaler from the fixture that lacks entries.
class TLibFolder {
 public:
  // The folder name joins the process id and a running count, so two folders made in one run never
  // clash. Prefixes match versioned names too: "libavfilter" leaves out "libavfilter.so.8".
  TLibFolder(std::initializer_list<const char*> leaveOut, bool fakeScaler = false) {
    path_ = fs::temp_directory_path() /
            ("tavrelle-libs-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(path_);
    for (const auto& entry : fs::directory_iterator(RealLibFolder())) {
      const std::string name = entry.path().filename().string();
      // rfind(prefix, 0) == 0 is a starts-with test; with the fake scaler every real libswscale
      // file is skipped, so the fixture's links below are the only scaler.
      bool skip = fakeScaler && name.rfind("libswscale", 0) == 0;
      for (const char* prefix : leaveOut) skip = skip || name.rfind(prefix, 0) == 0;
      if (!skip) fs::create_symlink(entry.path(), path_ / name);
    }
    if (fakeScaler) {
      for (const auto& entry : fs::directory_iterator(FakeSwScaleFolder()))
        fs::create_symlink(entry.path(), path_ / entry.path().filename());
    }
  }
  // Removes the folder and its links; the linked real libraries stay where they are.
  ~TLibFolder() { fs::remove_all(path_); }
  std::string Path() const { return path_.string(); }

 private:
  fs::path path_;
  // Shared by every instance, which keeps each folder's name distinct within the process.
  static inline int counter_ = 0;
};

// True while any of the six units still holds a module handle, whether or not all of its entries
// resolved.
bool AnyLoaded() {
  for (auto unit : {AVCodecHlpr::Unit, AVFilterHlpr::Unit, AVFormatHlpr::Unit, AVUtilHlpr::Unit,
                    SwScaleHlpr::Unit, MyUtilHlpr::Unit})
    if (unit().Handle()) return true;
  return false;
}

class LibraryLoader : public ::testing::Test {
 protected:
  void SetUp() override { UnloadAllLibraries(); }
  void TearDown() override {
    UnloadAllLibraries();
    SetEnvironmentVariable("PATH", savedPath_);
  }
  // Read when the fixture is made, before SetUp, so a test that changes PATH has it restored in
  // TearDown.
  std::string savedPath_ = GetEnvironmentVariable("PATH");
};
}  // namespace

// Loading is by full path: the search path stays as it was.
TEST_F(LibraryLoader, VersionedNamesLoadEverythingAndLeaveThePathAlone) {
  // A known value, so the check below shows the load left the search path unchanged.
  SetEnvironmentVariable("PATH", "/usr/bin:/bin");
  ASSERT_TRUE(LoadAllLibraries(RealLibFolder(), true)) << LoadAllError();
  EXPECT_TRUE(LibrariesLoaded());
  EXPECT_EQ(GetEnvironmentVariable("PATH"), "/usr/bin:/bin");
  EXPECT_NE(AVCodecApi.avcodec_descriptor_get, nullptr);
  EXPECT_NE(MyUtilApi.my_strtod, nullptr);
  // After a load the engine's filter level follows the library's own level, mapped to the engine
  // scale.
  EXPECT_EQ(LogFilterLevel, EngineLogLevel(AVUtilApi.av_log_get_level()));
}

TEST_F(LibraryLoader, LoadingRestoresTheCurrentDirectory) {
  const std::string before = GetCurrentDir();
  ASSERT_TRUE(LoadAllLibraries(RealLibFolder(), true)) << LoadAllError();
  EXPECT_EQ(GetCurrentDir(), before);
  UnloadAllLibraries();
  // The current directory is kept even when the folder does not exist and the load fails.
  EXPECT_FALSE(LoadAllLibraries("/nonexistent-folder", true));
  EXPECT_EQ(GetCurrentDir(), before);
}

TEST_F(LibraryLoader, PlainNamesAreNotInTheFolder) {
  // With false the loader asks for unversioned names such as "libavcodec.so", which the real
  // folder does not hold.
  EXPECT_FALSE(LoadAllLibraries(RealLibFolder(), false));
  EXPECT_THAT(LoadAllError(), StartsWith("Load libraray libavcodec.so error: "));
  EXPECT_THAT(LoadAllError(), HasSubstr("No such file"));
  EXPECT_FALSE(LibrariesLoaded());
}

TEST_F(LibraryLoader, FirstMissingFileIsReportedAndEverythingIsReleased) {
  // Without the filter library, the codec library binds first and must be
  // released again; the libraries after the filter library are not tried,
  // so only the filter library's failure is reported.
  TLibFolder folder({"libavfilter", "libavformat", "libmyutil"});
  EXPECT_FALSE(LoadAllLibraries(folder.Path(), true));
  EXPECT_THAT(LoadAllError(), StartsWith("Load libraray libavfilter.so.8 error: "));
  EXPECT_FALSE(LibrariesLoaded());
  EXPECT_FALSE(AnyLoaded());
  EXPECT_FALSE(AVCodecHlpr::Unit().LibBound());
}

TEST_F(LibraryLoader, MissingEntryIsNamedWithItsLibraryAndLaterEntriesStayUnresolved) {
  std::string error;
  // The true argument asks for the versioned name, which is the one named in the error text.
  EXPECT_FALSE(SwScaleHlpr::Unit().BindLib(error, FakeSwScaleFolder(), true, false));
  EXPECT_THAT(error, StartsWith("Load function sws_getContext@libswscale.so.6 error: "));
  EXPECT_THAT(error, HasSubstr("sws_getContext"));
  EXPECT_EQ(error, SwScaleHlpr::Unit().ErrorText());
  // The module stays loaded with what resolved so far; nothing after the gap.
  EXPECT_NE(SwScaleHlpr::Unit().Handle(), nullptr);
  EXPECT_FALSE(SwScaleHlpr::Unit().LibBound());
  // Entries resolve in order: the one before the missing entry has an address, the ones after it
  // stay null.
  EXPECT_NE(SwScaleApi.sws_scale, nullptr);
  EXPECT_EQ(SwScaleApi.sws_getContext, nullptr);
  EXPECT_EQ(SwScaleApi.sws_getCachedContext, nullptr);
  SwScaleHlpr::Unit().UnloadLib();
  EXPECT_EQ(SwScaleHlpr::Unit().Handle(), nullptr);
  EXPECT_EQ(SwScaleApi.sws_scale, nullptr) << "no address of a released module stays callable";
}

TEST_F(LibraryLoader, MissingEntryFailsTheWholeLoad) {
  // Nothing is left out but the scaler is the fixture's, so the only failure is its missing entry,
  // and the libraries already bound are released.
  TLibFolder folder({}, true);
  EXPECT_FALSE(LoadAllLibraries(folder.Path(), true));
  EXPECT_THAT(LoadAllError(), StartsWith("Load function sws_getContext@libswscale.so.6 error: "));
  EXPECT_FALSE(AnyLoaded());
}

TEST_F(LibraryLoader, SecondLoadAfterSuccessDoesNotTouchTheFileSystem) {
  ASSERT_TRUE(LoadAllLibraries(RealLibFolder(), true)) << LoadAllError();
  // Once everything is loaded, another call returns true with an empty error even for a folder
  // that does not exist and plain names.
  EXPECT_TRUE(LoadAllLibraries("/nonexistent-folder", false));
  EXPECT_EQ(LoadAllError(), "");
}

TEST_F(LibraryLoader, EmptyFolderUsesTheStandardSearch) {
  // The media libraries are installed system-wide; our helper library is not.
  std::string error;
  EXPECT_TRUE(AVUtilHlpr::Unit().BindLib(error, "", true, false)) << error;
  EXPECT_FALSE(LoadAllLibraries("", true));
  EXPECT_THAT(LoadAllError(), StartsWith("Load libraray libmyutil.so error: "));
}

TEST_F(LibraryLoader, BindingAgainAfterAFailedLoadRetriesTheSameLibrary) {
  std::string error;
  // A failed bind leaves the unit able to bind again; the second call below succeeds and writes no
  // error.
  EXPECT_FALSE(AVUtilHlpr::Unit().BindLib(error, "/nonexistent-folder", true, false));
  EXPECT_THAT(error, StartsWith("Load libraray libavutil.so.57 error: "));
  error.clear();
  EXPECT_TRUE(AVUtilHlpr::Unit().BindLib(error, RealLibFolder(), true, false)) << error;
  EXPECT_EQ(error, "");
}

TEST_F(LibraryLoader, ProbeLoadsItsFourLibrariesOrNone) {
  TAVProbe probe;
  // Checking before any load throws.
  EXPECT_THROW(probe.CheckLibraries(), std::exception);
  TLibFolder broken({}, true);
  // The probe's load fails on the scaler's missing entry and releases whatever it had bound.
  EXPECT_FALSE(probe.LoadLibraries(broken.Path(), true));
  EXPECT_THAT(probe.LastError, StartsWith("Load function sws_getContext@libswscale.so.6"));
  EXPECT_FALSE(AnyLoaded());
  ASSERT_TRUE(probe.LoadLibraries(RealLibFolder(), true)) << probe.LastError;
  EXPECT_NO_THROW(probe.CheckLibraries());
  EXPECT_FALSE(AVFilterHlpr::Unit().LibBound()) << "the probe needs only four libraries";
}

TEST(LogLevels, EngineAndLibraryScalesMeet) {
  struct {
    int Library;
    int Engine;
  } const cases[] = {{AV_LOG_QUIET, -1},  {AV_LOG_PANIC, 0},   {AV_LOG_FATAL, 0},
                     {AV_LOG_ERROR, 0},   {AV_LOG_WARNING, 0}, {AV_LOG_INFO, 1},
                     {AV_LOG_VERBOSE, 1}, {AV_LOG_DEBUG, 2},   {AV_LOG_TRACE, 3}};
  // The quiet level maps to -1; panic through warning to 0; info and verbose to 1; debug to 2;
  // trace to 3.
  for (const auto& c : cases) EXPECT_EQ(EngineLogLevel(c.Library), c.Engine) << c.Library;
  // Each engine level from -1 to 3 survives the round trip through the library's scale unchanged.
  for (int level = -1; level <= 3; ++level)
    EXPECT_EQ(EngineLogLevel(LibraryLogLevel(level)), level) << level;
}

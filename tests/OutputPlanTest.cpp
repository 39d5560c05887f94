// Output names decided from the source list alone, partial files of a
// process's own, and publishing that never replaces a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app/logic/OutputPlan.h"
#include "platform/Files.h"

namespace fs = std::filesystem;

namespace {
// Each test gets a fresh folder under the temp directory, named with the process id. The
// constructor first removes anything left there, and the destructor deletes the whole folder.
class TFolder {
 public:
  TFolder() {
    root_ = fs::temp_directory_path() / ("tavrelle-plan-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~TFolder() { fs::remove_all(root_); }
  std::string Path(const std::string& name) const { return (root_ / name).string(); }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name)) << text;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name));
    // Reads the whole file. A missing file gives an empty string, because the stream fails at
    // once.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Lists only the direct entries of the folder. A set makes comparisons independent of order.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_))
      names.insert(entry.path().filename().string());
    return names;
  }

 private:
  fs::path root_;
};
}  // namespace

TEST(OutputPlan, SourcesThatShareANameGetCountersInListOrder) {
  // Each name is the source's stem plus " (label)" plus the extension, in the source's folder.
  // Sources with the same folder and stem share a name, so the later ones get [1] and [2] in list
  // order. /o/sub/clip.avi is in another folder and needs no counter.
  const TOutputPlan plan(
      {"/o/clip.avi", "/o/clip.mp4", "/o/sub/clip.avi", "/o/other.avi", "/o/clip.vob"}, ".mp4",
      "MP4 H.264");
  EXPECT_EQ(plan.NameOf(0), "/o/clip (MP4 H.264).mp4");
  EXPECT_EQ(plan.NameOf(1), "/o/clip (MP4 H.264 [1]).mp4");
  EXPECT_EQ(plan.NameOf(2), "/o/sub/clip (MP4 H.264).mp4");
  EXPECT_EQ(plan.NameOf(3), "/o/other (MP4 H.264).mp4");
  EXPECT_EQ(plan.NameOf(4), "/o/clip (MP4 H.264 [2]).mp4");
  // Alternatives skip every name the plan gave a source.
  EXPECT_EQ(plan.Alternative(0, 0), "/o/clip (MP4 H.264 [3]).mp4");
  EXPECT_EQ(plan.Alternative(1, 1), "/o/clip (MP4 H.264 [4]).mp4");
  EXPECT_EQ(plan.Alternative(3, 0), "/o/other (MP4 H.264 [1]).mp4");
}

// Two processes of one batch must name every source alike, whatever is on
// the disk when each starts.
TEST(OutputPlan, NamesDoNotDependOnTheDisk) {
  TFolder folder;
  const std::vector<std::string> sources{folder.Path("clip.avi"), folder.Path("clip.mp4")};
  const TOutputPlan before(sources, ".mkv", "MKV AV1");
  // A file now stands at the first planned name, yet the second plan still gives the same names.
  folder.Write("clip (MKV AV1).mkv", "earlier");
  const TOutputPlan after(sources, ".mkv", "MKV AV1");
  for (size_t i = 0; i < sources.size(); ++i) EXPECT_EQ(before.NameOf(i), after.NameOf(i));
}

TEST(OutputPlan, PartialFilesAreNewFilesOfTheirOwn) {
  TFolder folder;
  const std::string output = folder.Path("clip (MP4 H.264).mp4");
  std::string error;
  // Each call makes a new empty file next to the output, with a leading dot and a unique part
  // before the output's extension, so two calls never share a file.
  const std::string first = CreatePartialFile(output, error);
  const std::string second = CreatePartialFile(output, error);
  ASSERT_FALSE(first.empty()) << error;
  ASSERT_FALSE(second.empty()) << error;
  EXPECT_NE(first, second);
  for (const std::string& partial : {first, second}) {
    const std::string name = fs::path(partial).filename().string();
    EXPECT_TRUE(name.starts_with(".clip (MP4 H.264).part-")) << name;
    EXPECT_TRUE(name.ends_with(".mp4")) << name;
    EXPECT_EQ(FileSizeOf(partial), 0);
  }
  // When the folder is missing, the path comes back empty and the message is set.
  EXPECT_TRUE(CreatePartialFile(folder.Path("missing/x.mp4"), error).empty());
  EXPECT_FALSE(error.empty());
}

// A source named near the longest a file name can be (ASCII, or two-byte
// characters cut in the middle) still gets an output and a partial file;
// only the source's part of the name is cut.
TEST(OutputPlan, LongSourceNamesAreCutToFitOneFileName) {
  TFolder folder;
  // Both stems are 250 bytes: 250 ASCII letters, or 125 copies of a two-byte sequence. Either is
  // too long once the label and extension are added.
  for (const std::string& stem : {std::string(250, 'a'), [] {
                                    std::string accented;
                                    for (int i = 0; i < 125; ++i) accented += "\xc3\xa9";  // é
                                    return accented;
                                  }()}) {
    const std::string source = folder.Path(stem + ".mkv");
    const TOutputPlan plan({source, source}, ".mp4", "MP4 HEVC");
    for (size_t index : {0U, 1U}) {
      const fs::path output(plan.NameOf(index));
      const std::string name = output.filename().string();
      // Each name must fit in 255 bytes. It keeps the source's folder and the label with its
      // counter, and the part before " (MP4" must be a prefix of the stem.
      EXPECT_LE(name.size(), 255U);
      EXPECT_EQ(output.parent_path(), fs::path(source).parent_path());
      EXPECT_TRUE(name.ends_with(index == 0 ? " (MP4 HEVC).mp4" : " (MP4 HEVC [1]).mp4")) << name;
      EXPECT_TRUE(stem.starts_with(name.substr(0, name.find(" (MP4"))));
      std::string error;
      const std::string partial = CreatePartialFile(output.string(), error);
      ASSERT_FALSE(partial.empty()) << error;
      // Publishing moves the partial file to the planned name, which is free here.
      const TPublished published = PublishOutput(partial, plan, index);
      EXPECT_TRUE(published.Done) << published.Error;
      EXPECT_EQ(published.Name, output.string());
    }
  }
}

// What stands at an output name (a finished output of another process, a
// folder, a link, dangling or not) is never replaced or written through.
TEST(OutputPlan, PublishingNeverReplacesAnything) {
  struct TCase {
    const char* what;
    // Captureless lambdas convert to this plain function pointer. Each one puts something at the
    // given name.
    void (*plant)(const TFolder&, const std::string& name);
  };
  const TCase cases[] = {
      {"a file", [](const TFolder& f, const std::string& n) { f.Write(n, "theirs"); }},
      {"a folder", [](const TFolder& f, const std::string& n) { fs::create_directory(f.Path(n)); }},
      {"a link to a file",
       [](const TFolder& f, const std::string& n) {
         f.Write("target", "theirs");
         fs::create_symlink(f.Path("target"), f.Path(n));
       }},
      {"a dangling link",
       [](const TFolder& f, const std::string& n) {
         fs::create_symlink(f.Path("nowhere"), f.Path(n));
       }},
  };
  for (const TCase& c : cases) {
    TFolder folder;
    const TOutputPlan plan({folder.Path("clip.avi"), folder.Path("clip.mp4")}, ".mp4", "P");
    c.plant(folder, "clip (P).mp4");
    // [2] is taken on the disk, and [1] belongs to the plan's second source, so the first free
    // name is [3].
    folder.Write("clip (P [2]).mp4", "taken too");
    std::string error;
    const std::string partial = CreatePartialFile(plan.NameOf(0), error);
    std::ofstream(partial) << "ours";
    const TPublished published = PublishOutput(partial, plan, 0);
    ASSERT_TRUE(published.Done) << c.what << ": " << published.Error;
    // [1] belongs to the other source of the plan, [2] is on the disk.
    EXPECT_EQ(published.Name, folder.Path("clip (P [3]).mp4")) << c.what;
    EXPECT_EQ(folder.Read("clip (P [3]).mp4"), "ours") << c.what;
    // Publishing moved the partial file, so it no longer exists.
    EXPECT_FALSE(PathExists(partial)) << c.what;
    EXPECT_EQ(folder.Read("clip (P [2]).mp4"), "taken too") << c.what;
    // Only the link-to-file case creates target, and it must still hold the other content.
    if (folder.Names().contains("target")) {
      EXPECT_EQ(folder.Read("target"), "theirs") << c.what;
    }
  }
}

TEST(OutputPlan, PublishingTakesThePlannedNameWhenItIsFree) {
  TFolder folder;
  const TOutputPlan plan({folder.Path("song.flac")}, ".opus", "Opus Audio");
  std::string error;
  const std::string partial = CreatePartialFile(plan.NameOf(0), error);
  const TPublished published = PublishOutput(partial, plan, 0);
  EXPECT_TRUE(published.Done);
  EXPECT_EQ(published.Name, plan.NameOf(0));
  // The folder holds the published file alone: the partial file is gone and nothing else was
  // written.
  EXPECT_EQ(folder.Names(), std::set<std::string>{"song (Opus Audio).opus"});
}

// The sources of a batch: folders expanded in name order, what a folder
// expansion leaves out, shards that cover every source exactly once, and
// where outputs go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app/logic/SourceList.h"

namespace fs = std::filesystem;

namespace {
class TTree {
 public:
  TTree() {
    root_ = fs::temp_directory_path() / ("tavrelle-sources-" + std::to_string(getpid()));
    fs::remove_all(root_);
  }
  ~TTree() { fs::remove_all(root_); }
  std::string Path(const std::string& relative) const { return (root_ / relative).string(); }
  void Touch(const std::string& relative) const {
    fs::create_directories(fs::path(Path(relative)).parent_path());
    std::ofstream(Path(relative)) << "x";
  }

 private:
  fs::path root_;
};

std::vector<std::string> Paths(const std::vector<TSource>& sources) {
  std::vector<std::string> paths;
  for (const TSource& source : sources) paths.push_back(source.Path);
  return paths;
}
}  // namespace

TEST(SourceList, FoldersGiveTheirMediaFilesRecursivelyInNameOrder) {
  TTree tree;
  for (const char* file : {"in/b.mp4", "in/a.WAV", "in/sub/c.mkv", "in/sub/deeper/d.mp3",
                           "in/sub b/e.ogg", "in/notes.txt", "in/cover.jpg", "in/noextension"})
    tree.Touch(file);
  const TSourceList list = ExpandSources({tree.Path("in"), "/named/file.xyz"}, {});
  EXPECT_EQ(Paths(list.Sources),
            (std::vector<std::string>{tree.Path("in/a.WAV"), tree.Path("in/b.mp4"),
                                      tree.Path("in/sub/c.mkv"), tree.Path("in/sub/deeper/d.mp3"),
                                      tree.Path("in/sub b/e.ogg"), "/named/file.xyz"}))
      << "folders go in by name, component by component; a named file always counts";
  EXPECT_EQ(list.Sources[0].Root, tree.Path("in"));
  EXPECT_EQ(list.Sources.back().Root, "");
  std::set<std::string> skipped;
  for (const TSkippedFile& file : list.Skipped) {
    skipped.insert(file.Path);
    EXPECT_EQ(file.Reason, "not a media file");
  }
  EXPECT_EQ(skipped, (std::set<std::string>{tree.Path("in/notes.txt"), tree.Path("in/cover.jpg"),
                                            tree.Path("in/noextension")}));
  EXPECT_TRUE(list.Errors.empty());
}

// A run again over the same folder, outputs beside the sources or below
// them, must not take its own outputs for sources.
TEST(SourceList, OwnOutputsAndTheOutputFolderAreLeftOut) {
  TTree tree;
  for (const char* file : {"in/a.mp4", "in/a (MP4 H.264).mp4", "in/a (MP4 H.264 [2]).mp4",
                           "in/.a (MP4 H.264).part.mp4", "in/a (MP4 HEVC).mp4", "in/out/x.mp4"})
    tree.Touch(file);
  const TSourceList list =
      ExpandSources({tree.Path("in")}, {tree.Path("in/out"), "MP4 H.264", ".mp4"});
  EXPECT_EQ(Paths(list.Sources),
            (std::vector<std::string>{tree.Path("in/a (MP4 HEVC).mp4"), tree.Path("in/a.mp4")}));
  EXPECT_EQ(list.Skipped.size(), 3u);
  for (const TSkippedFile& file : list.Skipped) EXPECT_EQ(file.Reason, "an output of this profile");
}

TEST(SourceList, ShardsCoverEverySourceExactlyOnce) {
  std::vector<TSource> sources;
  for (int i = 0; i < 11; ++i) sources.push_back({"s" + std::to_string(i), ""});
  for (int count = 1; count <= 13; ++count) {
    std::multiset<std::string> seen;
    for (int index = 1; index <= count; ++index) {
      const std::vector<TSource> shard = ShardOf(sources, index, count);
      for (size_t k = 0; k < shard.size(); ++k)
        EXPECT_EQ(shard[k].Path, "s" + std::to_string(index - 1 + k * count));
      for (const TSource& source : shard) seen.insert(source.Path);
    }
    EXPECT_EQ(seen.size(), sources.size()) << count;
    for (const TSource& source : sources) EXPECT_EQ(seen.count(source.Path), 1u) << count;
  }
}

TEST(SourceList, OutputsMirrorTheFolderOrGoBesideTheSource) {
  const TSource found{"/media/in/sub/deeper/clip.avi", "/media/in"};
  const TSource named{"/elsewhere/clip.avi", ""};
  EXPECT_EQ(MirroredSourcePath(found, false, "/out"), "/out/sub/deeper/clip.avi");
  EXPECT_EQ(MirroredSourcePath(found, true, "/out"), "/media/in/sub/deeper/clip.avi");
  EXPECT_EQ(MirroredSourcePath(named, false, "/out"), "/out/clip.avi");
  EXPECT_EQ(MirroredSourcePath({"/media/in/top.avi", "/media/in/"}, false, "/out"), "/out/top.avi");
  EXPECT_EQ(FirstOutputName("/out/sub/clip.avi", ".mp4", "MP4 H.264"),
            "/out/sub/clip (MP4 H.264).mp4");
  EXPECT_EQ(PartialOutputName("/out/sub/clip (MP4 H.264).mp4"),
            "/out/sub/.clip (MP4 H.264).part.mp4");
}

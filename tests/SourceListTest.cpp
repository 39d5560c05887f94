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
                           "in/.a (MP4 H.264).part.mp4", "in/.a (MP4 H.264).part-0123abcd.mp4",
                           "in/a (MP4 HEVC).mp4", "in/out/x.mp4"})
    tree.Touch(file);
  const TSourceList list =
      ExpandSources({tree.Path("in")}, {tree.Path("in/out"), {{"MP4 H.264", ".mp4"}}});
  EXPECT_EQ(Paths(list.Sources),
            (std::vector<std::string>{tree.Path("in/a (MP4 HEVC).mp4"), tree.Path("in/a.mp4")}));
  EXPECT_EQ(list.Skipped.size(), 4u);
  for (const TSkippedFile& file : list.Skipped) EXPECT_EQ(file.Reason, "an output of this profile");
}

std::vector<TSource> NumberedSources(int count, const std::string& root) {
  std::vector<TSource> sources;
  for (int i = 0; i < count; ++i)
    sources.push_back({root + "/sub/s" + std::to_string(i) + ".mp4", root});
  return sources;
}

TEST(SourceList, ShardsCoverEverySourceExactlyOnce) {
  const std::vector<TSource> sources = NumberedSources(40, "/in");
  for (int count = 1; count <= 13; ++count) {
    std::set<int> used;
    for (const TSource& source : sources) {
      const int shard = ShardOfSource(source, count);
      EXPECT_GE(shard, 1);
      EXPECT_LE(shard, count);
      used.insert(shard);
    }
    if (count <= 4) {
      EXPECT_EQ(used.size(), static_cast<size_t>(count)) << "an empty shard";
    }
  }
}

// A file added to the folder between the starts of two shards must not
// move any other file to another shard; nor may the place the folder is
// mounted at on each machine.
TEST(SourceList, ShardsFollowTheFileNotItsPlaceInTheList) {
  const std::vector<TSource> here = NumberedSources(30, "/mnt/a/videos");
  const std::vector<TSource> there = NumberedSources(30, "/shared/videos/");
  for (size_t i = 0; i < here.size(); ++i)
    EXPECT_EQ(ShardOfSource(here[i], 7), ShardOfSource(there[i], 7)) << here[i].Path;
  std::vector<TSource> grown = here;
  grown.insert(grown.begin(), {"/mnt/a/videos/sub/a-new-one.mp4", "/mnt/a/videos"});
  for (size_t i = 0; i < here.size(); ++i)
    EXPECT_EQ(ShardOfSource(here[i], 7), ShardOfSource(grown[i + 1], 7)) << here[i].Path;
  // Files named by themselves are keyed by the path as given.
  EXPECT_EQ(ShardOfSource({"clip.avi", ""}, 5), ShardOfSource({"clip.avi", ""}, 5));
}

TEST(SourceList, OutputsMirrorTheFolderOrGoBesideTheSource) {
  const TSource found{"/media/in/sub/deeper/clip.avi", "/media/in"};
  const TSource named{"/elsewhere/clip.avi", ""};
  EXPECT_EQ(MirroredSourcePath(found, false, "/out"), "/out/sub/deeper/clip.avi");
  EXPECT_EQ(MirroredSourcePath(found, true, "/out"), "/media/in/sub/deeper/clip.avi");
  EXPECT_EQ(MirroredSourcePath(named, false, "/out"), "/out/clip.avi");
  EXPECT_EQ(MirroredSourcePath({"/media/in/top.avi", "/media/in/"}, false, "/out"), "/out/top.avi");
}

// Outputs that are never lost or corrupted when several tavrelle-cli
// processes share a folder, when a process is stopped by a signal, or when
// something stands in the way: end to end on generated media, every output
// decoded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "CommandRun.h"
#include "TranscodeTestSupport.h"

namespace fs = std::filesystem;

namespace {
TMediaFolder& Media() {
  static TMediaFolder folder("tavrelle-clisafe");
  return folder;
}

std::string CliPath() {
  return ExecutableFolder() + "/tavrelle-cli";
}

std::string ReadText(const std::string& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A tavrelle-cli process running beside the test: started at once, waited
// for, signalled.
class TCliProcess {
 public:
  enum TOutput { ToFile, ToClosedPipe };

  TCliProcess(const std::string& name, const std::string& arguments, TOutput output = ToFile)
      : out_(Media().FilePath(name + ".out")), err_(Media().FilePath(name + ".err")) {
    const std::string command = "exec " + Quoted(CliPath()) + " " + arguments +
                                (output == ToFile ? " >" + Quoted(out_) : "") + " 2>" +
                                Quoted(err_) + " </dev/null";
    pid_ = fork();
    if (pid_ != 0) return;
    if (output == ToClosedPipe) {
      int ends[2];
      if (pipe(ends) != 0) _exit(126);
      close(ends[0]);  // nobody will ever read
      dup2(ends[1], STDOUT_FILENO);
    }
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }

  void Signal(int signal) const { kill(pid_, signal); }

  // The exit status, or 128 + the signal that ended the process.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string Errors() const { return ReadText(err_); }
  std::string Output() const { return ReadText(out_); }

 private:
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
};

std::string FreshFolder(const std::string& name) {
  const std::string folder = Media().FilePath(name);
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// Every entry below the folder, relative to it, hidden ones included.
std::set<std::string> EntriesBelow(const std::string& folder) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (!entry.is_directory()) entries.insert(fs::relative(entry.path(), folder).string());
  return entries;
}

// A source and the output the batch must make of it. Each source has a
// length of its own, so an output shows which source it was made of.
struct TPlanned {
  std::string Source;
  std::string Output;  // below the output folder
  double Seconds;
};

constexpr const char* Profile = "mp4-h264";

// Sources with the same stem, side by side and in a sub-folder: their
// outputs need counters, in name order.
std::vector<TPlanned> SameStemSources(const std::string& in, double scale = 1.0) {
  const std::vector<TPlanned> planned{
      {"clip.avi", "clip (MP4 H.264).mp4", 0.6},
      {"clip.mkv", "clip (MP4 H.264 [1]).mp4", 0.8},
      {"clip.mp4", "clip (MP4 H.264 [2]).mp4", 1.0},
      {"sample.mpg", "sample (MP4 H.264).mp4", 1.2},
      {"sample.vob", "sample (MP4 H.264 [1]).mp4", 1.4},
      {"sub/clip.avi", "sub/clip (MP4 H.264).mp4", 1.6},
      {"sub/clip.mp4", "sub/clip (MP4 H.264 [1]).mp4", 1.8},
  };
  const std::map<std::string, TMediaKind> kinds{{".avi", TMediaKind::Avi},
                                                {".mkv", TMediaKind::MatroskaPlain},
                                                {".mp4", TMediaKind::Mp4},
                                                {".mpg", TMediaKind::ProgramStream},
                                                {".vob", TMediaKind::ProgramStream}};
  std::vector<TPlanned> scaled;
  for (TPlanned source : planned) {
    source.Seconds *= scale;
    TMediaOptions options;
    options.DurationSec = source.Seconds;
    const std::string extension = fs::path(source.Source).extension().string();
    const std::string clip =
        Media().Clip(std::to_string(source.Seconds) + extension, kinds.at(extension), options);
    fs::create_directories(fs::path(in + "/" + source.Source).parent_path());
    fs::copy_file(clip, in + "/" + source.Source, fs::copy_options::overwrite_existing);
    scaled.push_back(source);
  }
  return scaled;
}

// Each source converted exactly once into its own output, every output
// decodes to its source's length, and nothing else is left in the folder.
void ExpectEachSourceOnce(const std::vector<TPlanned>& sources, const std::string& out) {
  std::set<std::string> expected;
  for (const TPlanned& source : sources) {
    expected.insert(source.Output);
    const TFileSummary summary = Summarise(out + "/" + source.Output);
    const TStreamSummary* video = summary.First(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr) << source.Output;
    EXPECT_EQ(video->DecodeErrors, 0) << source.Output;
    EXPECT_NEAR(video->Duration(), source.Seconds, 0.15)
        << source.Output << " of " << source.Source;
  }
  EXPECT_EQ(EntriesBelow(out), expected) << "every output once, no partial file left";
}

std::string Arguments(const std::string& in, const std::string& out, const std::string& extra) {
  return std::string("convert --profile ") + Profile + " " + extra + " --out " + Quoted(out) + " " +
         Quoted(in);
}

// Until a partial file with something in it stands in the folder.
bool WaitForPartialOutput(const std::string& out) {
  for (int i = 0; i < 600; ++i) {
    if (fs::exists(out))
      for (const auto& entry : fs::recursive_directory_iterator(out))
        if (entry.path().filename().string().starts_with(".") && entry.is_regular_file() &&
            entry.file_size() > 0)
          return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}
}  // namespace

// Two and three processes at once on one folder of same-stem sources, each
// its own shard: every source exactly once under the name every process
// planned for it.
TEST(CliSafeOutput, ShardsSideBySideConvertEverySourceOnce) {
  for (const int count : {2, 3}) {
    const std::string in = FreshFolder("side-in-" + std::to_string(count));
    const std::string out = FreshFolder("side-out-" + std::to_string(count));
    const std::vector<TPlanned> sources = SameStemSources(in);
    std::vector<std::unique_ptr<TCliProcess>> processes;
    for (int shard = 1; shard <= count; ++shard)
      processes.push_back(std::make_unique<TCliProcess>(
          "side-" + std::to_string(shard),
          Arguments(
              in, out,
              "--skip-existing --shard " + std::to_string(shard) + "/" + std::to_string(count))));
    for (auto& process : processes) EXPECT_EQ(process->Wait(), 0) << process->Errors();
    ExpectEachSourceOnce(sources, out);
  }
}

// A retried job while the first still runs: both convert everything; no
// output is lost or replaced, every one decodes, and the second outputs of
// a source take free names and say so.
TEST(CliSafeOutput, TheSameShardTwiceAtOnceLosesNothing) {
  const std::string in = FreshFolder("twice-in");
  const std::string out = FreshFolder("twice-out");
  const std::vector<TPlanned> sources = SameStemSources(in);
  TCliProcess first("twice-1", Arguments(in, out, ""));
  TCliProcess second("twice-2", Arguments(in, out, ""));
  EXPECT_EQ(first.Wait(), 0) << first.Errors();
  EXPECT_EQ(second.Wait(), 0) << second.Errors();
  const std::set<std::string> entries = EntriesBelow(out);
  EXPECT_EQ(entries.size(), 2 * sources.size());
  for (const TPlanned& source : sources) EXPECT_TRUE(entries.contains(source.Output));
  for (const std::string& entry : entries) {
    EXPECT_FALSE(fs::path(entry).filename().string().starts_with(".")) << entry;
    EXPECT_NE(Summarise(out + "/" + entry).First(AVMEDIA_TYPE_VIDEO), nullptr) << entry;
  }
  EXPECT_NE((first.Errors() + second.Errors()).find("was taken meanwhile; the output is"),
            std::string::npos);
}

// SIGTERM (a batch system's cancel), SIGHUP (a closed terminal) and Ctrl-C
// stop the batch in order: the running task ends stopped, its partial file
// goes, the report is printed; then --skip-existing does exactly what is
// left, also for sources whose names carry counters.
TEST(CliSafeOutput, AStoppedBatchResumesWithWhatIsLeft) {
  const struct {
    int Signal;
    int Status;
  } cases[] = {{SIGTERM, 143}, {SIGHUP, 129}, {SIGINT, 130}};
  for (const auto& c : cases) {
    const std::string name = "stop-" + std::to_string(c.Signal);
    const std::string in = FreshFolder(name + "-in");
    const std::string out = FreshFolder(name + "-out");
    const std::vector<TPlanned> sources = SameStemSources(in, 3.0);
    TCliProcess stopped(name, Arguments(in, out, "--skip-existing --json"));
    ASSERT_TRUE(WaitForPartialOutput(out));
    stopped.Signal(c.Signal);
    EXPECT_EQ(stopped.Wait(), c.Status) << stopped.Errors();
    EXPECT_NE(stopped.Output().find("\"Event\":\"terminate\",\"Index\":-1"), std::string::npos)
        << "the report ends as usual";
    for (const std::string& entry : EntriesBelow(out))
      EXPECT_FALSE(fs::path(entry).filename().string().starts_with(".")) << entry;
    TCliProcess resumed(name + "-again", Arguments(in, out, "--skip-existing"));
    EXPECT_EQ(resumed.Wait(), 0) << resumed.Errors();
    ExpectEachSourceOnce(sources, out);
  }
}

// The output of clip.avi is there, that of clip.mkv is not: --skip-existing
// must not take the first for the second's.
TEST(CliSafeOutput, SkipExistingLooksAtTheSourcesOwnName) {
  const std::string in = FreshFolder("own-in");
  const std::string out = FreshFolder("own-out");
  const std::vector<TPlanned> sources = SameStemSources(in);
  const std::string first = Media().FilePath("own-first.avi");
  fs::rename(in + "/clip.mkv", first);
  TCliProcess only("own-1", Arguments(in, out, ""));
  ASSERT_EQ(only.Wait(), 0) << only.Errors();
  fs::remove_all(out);
  fs::create_directories(out);
  fs::rename(first, in + "/clip.mkv");
  // Only clip.avi's output is left from before.
  TCliProcess before("own-2", std::string("convert --profile ") + Profile + " --out " +
                                  Quoted(out) + " " + Quoted(in + "/clip.avi"));
  ASSERT_EQ(before.Wait(), 0) << before.Errors();
  TCliProcess resumed("own-3", Arguments(in, out, "--skip-existing"));
  EXPECT_EQ(resumed.Wait(), 0) << resumed.Errors();
  EXPECT_NE(resumed.Errors().find("skipped: " + in + "/clip.avi: "), std::string::npos);
  EXPECT_EQ(resumed.Errors().find("skipped: " + in + "/clip.mkv: "), std::string::npos);
  ExpectEachSourceOnce(sources, out);
}

// Links planted where outputs and partial files go are never written
// through: the files they point to, outside the output folder, stay as
// they were.
TEST(CliSafeOutput, LinksInTheWayAreNotWrittenThrough) {
  const std::string in = FreshFolder("links-in");
  const std::string out = FreshFolder("links-out");
  const std::string outside = FreshFolder("links-outside");
  TMediaOptions options;
  options.DurationSec = 0.6;
  fs::copy_file(Media().Clip("0.600000.avi", TMediaKind::Avi, options), in + "/clip.avi");
  for (const char* name : {"clip (MP4 H.264).mp4", ".clip (MP4 H.264).part.mp4"}) {
    const std::string target = outside + "/" + name + ".precious";
    std::ofstream(target) << "precious";
    fs::create_symlink(target, out + "/" + name);
  }
  TCliProcess run("links", Arguments(in, out, ""));
  EXPECT_EQ(run.Wait(), 0) << run.Errors();
  for (const auto& entry : fs::directory_iterator(outside))
    EXPECT_EQ(ReadText(entry.path().string()), "precious") << entry.path();
  EXPECT_TRUE(fs::is_symlink(out + "/clip (MP4 H.264).mp4"));
  const std::string written = out + "/clip (MP4 H.264 [1]).mp4";
  EXPECT_FALSE(fs::is_symlink(written));
  EXPECT_NE(Summarise(written).First(AVMEDIA_TYPE_VIDEO), nullptr);
  EXPECT_NE(run.Errors().find("was taken meanwhile; the output is " + written), std::string::npos)
      << run.Errors();
}

// A closed standard output (the reader of a pipe went away) does not kill
// the batch: every output is still written.
TEST(CliSafeOutput, AClosedStandardOutputDoesNotStopTheBatch) {
  const std::string in = FreshFolder("pipe-in");
  const std::string out = FreshFolder("pipe-out");
  const std::vector<TPlanned> sources = SameStemSources(in);
  TCliProcess run("pipe", Arguments(in, out, ""), TCliProcess::ToClosedPipe);
  EXPECT_EQ(run.Wait(), 0) << run.Errors();
  ExpectEachSourceOnce(sources, out);
}

// A task that wrote no picture and no sound fails and leaves nothing; the
// next task still runs (and here fails the same way).
TEST(CliSafeOutput, AnOutputWithNothingInItFailsAndIsRemoved) {
  TMediaOptions options;
  options.DurationSec = 0.6;
  const std::string clip = Media().Clip("0.600000.avi", TMediaKind::Avi, options);
  const std::string silent = Media().Clip("silent.avi", TMediaKind::VideoOnly, options);
  for (const char* option : {"fs=1", "vframes=0", "ss=100"}) {
    const std::string out = FreshFolder("empty-out");
    TCliProcess run("empty", std::string("convert --profile ") + Profile + " --option " + option +
                                 " --out " + Quoted(out) + " " + Quoted(clip) + " " +
                                 Quoted(silent));
    EXPECT_EQ(run.Wait(), 1) << option << run.Errors();
    for (const std::string& source : {clip, silent})
      EXPECT_NE(
          run.Errors().find("failed: " + source + ": Output file is empty, nothing was encoded"),
          std::string::npos)
          << option << run.Errors();
    EXPECT_TRUE(EntriesBelow(out).empty()) << option;
  }
}

// A source cut off in mid-file converts what it has, and says that it is
// shorter than it declares.
TEST(CliSafeOutput, ASourceShorterThanItDeclaresGivesAWarning) {
  TMediaOptions options;
  options.DurationSec = 4;
  const std::string whole = Media().Clip("whole.mkv", TMediaKind::MatroskaPlain, options);
  const std::string cut =
      Media().Truncated("cut.mkv", whole, static_cast<int64_t>(fs::file_size(whole) * 2 / 5));
  const std::string out = FreshFolder("short-out");
  TCliProcess run("short", std::string("convert --json --profile ") + Profile + " --out " +
                               Quoted(out) + " " + Quoted(cut) + " " + Quoted(whole));
  EXPECT_EQ(run.Wait(), 0) << run.Errors();
  std::vector<std::string> warnings;
  std::istringstream lines(run.Output());
  for (std::string line; std::getline(lines, line);)
    if (line.find("\"Event\":\"terminate\"") != std::string::npos)
      warnings.push_back(line.find("\"Warning\":\"The source ends after") != std::string::npos
                             ? "warned"
                             : "quiet");
  EXPECT_EQ(warnings, (std::vector<std::string>{"warned", "quiet", "quiet"})) << run.Output();
  EXPECT_EQ(EntriesBelow(out).size(), 2u);
}

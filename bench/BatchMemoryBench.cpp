// Peak memory of "tavrelle-cli convert" over batches of 10, 100 and 1,000
// video sources: the command line opens a source only when a slot is free,
// so the peak should stay flat with the number of files (goal: the 1,000
// batch within 1.25 times the 10 batch). Each batch runs as a child process
// whose peak resident size the kernel reports when it ends.
//
//   tavrelle-batch-memory-bench [--jobs N] [--counts 10,100,1000]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Src/engine/LibraryLoader.h"
#include "platform/Environment.h"
#include "tests/media/MediaGen.h"

namespace fs = std::filesystem;

namespace {
struct TResult {
  int Status = -1;
  long PeakKb = 0;
  double Seconds = 0;
};

// Runs the command line with its output thrown away.
TResult RunCli(const std::vector<std::string>& arguments) {
  const std::string cli = ExecutableFolder() + "/tavrelle-cli";
  const auto start = std::chrono::steady_clock::now();
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> argv{const_cast<char*>(cli.c_str())};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execv(cli.c_str(), argv.data());
    _exit(127);
  }
  TResult result;
  int status = 0;
  rusage usage{};
  if (child > 0 && wait4(child, &status, 0, &usage) == child) {
    result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.PeakKb = usage.ru_maxrss;
  }
  result.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

std::vector<int> ParseCounts(const std::string& text) {
  std::vector<int> counts;
  size_t start = 0;
  while (start < text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    counts.push_back(std::atoi(text.substr(start, comma - start).c_str()));
    start = comma + 1;
  }
  return counts;
}
}  // namespace

int main(int argc, char** argv) {
  std::string jobs = "2";
  std::vector<int> counts = {10, 100, 1000};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--jobs") jobs = argv[i + 1];
    if (flag == "--counts") counts = ParseCounts(argv[i + 1]);
  }
  if (!LoadAllLibraries(ExecutableFolder() + "/lib", true)) {
    std::fprintf(stderr, "%s\n", LoadAllError().c_str());
    return 3;
  }
  const fs::path work =
      fs::temp_directory_path() / ("tavrelle-batch-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  TMediaOptions clip;
  clip.DurationSec = 0.2;
  clip.Width = 320;
  clip.Height = 240;
  std::string error;
  const std::string source = (work / "clip.avi").string();
  if (!MakeMedia(TMediaKind::Avi, source, clip, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("%8s %14s %10s %8s\n", "sources", "peak RSS (MB)", "time (s)", "status");
  for (const int count : counts) {
    const fs::path folder = work / ("in-" + std::to_string(count));
    fs::create_directories(folder);
    // Links cost no space; each is a source of its own name.
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "clip%05d.avi", i);
      fs::create_hard_link(source, folder / name);
    }
    const fs::path out = work / ("out-" + std::to_string(count));
    const TResult result = RunCli(
        {"convert", "--profile", "wmv", "--jobs", jobs, "--out", out.string(), folder.string()});
    std::printf("%8d %14.1f %10.1f %8d\n", count, result.PeakKb / 1024.0, result.Seconds,
                result.Status);
    std::fflush(stdout);
    fs::remove_all(folder);
    fs::remove_all(out);
  }
  fs::remove_all(work);
  return 0;
}

#include "ConvertCommand.h"

#include <atomic>
#include <cstdio>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "ConvertOptions.h"
#include "ConvertReport.h"
#include "Json.h"
#include "Src/engine/LibraryLoader.h"
#include "app/logic/OutputPlan.h"
#include "app/logic/Presets.h"
#include "app/logic/SourceList.h"
#include "platform/Console.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/MainThreadQueue.h"
#include "platform/Thread.h"

namespace {
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
constexpr int ExitLibraries = 3;
constexpr int ExitSignalBase = 128;  // + the signal's number, as shells report it
constexpr int ProgressIntervalMs = 100;

int UsageError(const std::string& message) {
  std::fprintf(stderr,
               "tavrelle-cli convert: %s\n(tavrelle-cli convert --help lists the options)\n",
               message.c_str());
  return ExitUsage;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// One conversion batch fed from the source list: the component asks for
// the next source whenever one of its slots is free, so a batch of any size
// holds no more than its running tasks.
class TConvertRun {
 public:
  TConvertRun(const TConvertSettings& settings, TConvertReport& report)
      : settings_(settings), report_(report) {}

  bool LoadLibraries() {
    if (component_.LoadAVLib(LibraryFolderBesideExecutable(), true)) return true;
    std::fprintf(stderr, "tavrelle-cli: %s\n", component_.LastError().c_str());
    return false;
  }

  // sources: the whole list, every shard's; plan: their output names;
  // shard: the places in the list this process converts.
  int Run(const TOutputProfile& profile, const std::vector<TSource>& sources,
          const TOutputPlan& plan, const std::vector<size_t>& shard) {
    profile_ = &profile;
    sources_ = &sources;
    plan_ = &plan;
    shard_ = &shard;
    Configure();
    RunTheBatch();
    if (InterruptRequested()) return ExitSignalBase + InterruptSignal();
    if (startedCount_ == 0 && !report_.AnyFailed() && skippedCount_ == 0)
      std::fprintf(stderr, "tavrelle-cli: nothing to convert\n");
    return report_.AnyFailed() ? ExitFailed : 0;
  }

  void Skip(const std::string& file, const std::string& message) {
    ++skippedCount_;
    report_.Skipped(file, message);
  }

 private:
  // What the run keeps of a task it set up.
  struct TTaskEntry {
    int Report = -1;      // the task's index in the whole batch's report
    size_t Source = 0;    // its place in the output plan
    std::string Partial;  // this process's own file, written until the output is complete
  };

  void Configure() {
    component_.SetLogLevel(settings_.LogLevel);
    component_.SetProgressInterval(ProgressIntervalMs);
    component_.SetCodecThreadCount(0);  // a single conversion uses every core
    component_.OnNeedTask() = [this] { return AdmitNextSource(); };
    WireEvents();
  }

  void RunTheBatch() {
    component_.Start(settings_.Jobs);
    while (!allDone_) {
      RunMainThreadQueueUntil([this] { return allDone_ || (InterruptRequested() && !stopIssued_); },
                              -1);
      StopWhenInterrupted();
    }
    if (InterruptRequested()) ReportAbandonedSources();
    report_.Terminate(-1, true, false, std::string(), stopIssued_);
  }

  // The component's feed, on the main thread: the ended tasks' jobs go,
  // then the next source that can be set up joins the batch.
  bool AdmitNextSource() {
    DeleteEndedTasks();
    while (!InterruptRequested() && next_ < shard_->size())
      if (SetUpTask((*shard_)[next_++])) return true;
    return false;
  }

  void DeleteEndedTasks() {
    std::vector<uint64_t> ended;
    {
      std::lock_guard lock(entriesLock_);
      ended.swap(ended_);
    }
    for (int index = component_.TaskCount() - 1; index >= 0; --index)
      if (std::ranges::find(ended, component_.Tasks(index).Serial) != ended.end())
        component_.Delete(index);
  }

  // Adds the source's task to the component; false when it was skipped or
  // could not be set up.
  bool SetUpTask(size_t place) {
    const TSource& source = (*sources_)[place];
    const std::string& output = plan_->NameOf(place);
    if (settings_.SkipExisting && PathExists(output)) {
      Skip(source.Path, output + " exists");
      return false;
    }
    std::string error;
    if (!MakeParentFolder(output, error)) {
      report_.SetupFailure(source.Path, error);
      return false;
    }
    const int index = component_.AddInput(source.Path);
    if (index < 0) {
      report_.SetupFailure(source.Path, component_.LastError());
      return false;
    }
    TFFmpeg& task = component_.Tasks(index);
    TPlannedOutput outputPlan;
    try {
      outputPlan = BuildOutputPlan(*profile_, settings_.Overrides,
                                   DescribeSource(task.Probe, settings_.Overrides.AudioLanguage),
                                   JoinLines(settings_.Options));
    } catch (const std::exception& failure) {  // a preset's size or aspect that does not read
      report_.SetupFailure(source.Path, failure.what());
      component_.Delete(index);
      return false;
    }
    const int64_t durationUs = task.Probe.FileDurationUs();
    const std::string partial = CreatePartialFile(output, error);
    if (partial.empty()) {
      report_.SetupFailure(source.Path, "cannot create a file beside " + output + ": " + error);
      component_.Delete(index);
      return false;
    }
    outputPlan.FileName = partial;
    if (!component_.AddOutput(index, outputPlan)) {
      report_.SetupFailure(source.Path, component_.LastError());
      component_.Delete(index);
      DeleteFile(partial);
      return false;
    }
    TTaskView view;
    view.Input = source.Path;
    view.Output = output;
    view.SourceDurationMs = durationUs > 0 ? durationUs / 1000 : -1;
    const int report = report_.AddTask(view);
    {
      std::lock_guard lock(entriesLock_);
      entries_[task.Serial] = {report, place, partial};
    }
    ++startedCount_;
    report_.TaskStarts(report);
    return true;
  }

  // Every source not yet set up when Ctrl-C came ends as stopped.
  void ReportAbandonedSources() {
    for (; next_ < shard_->size(); ++next_) {
      TTaskView view;
      view.Input = (*sources_)[(*shard_)[next_]].Path;
      const int index = report_.AddTask(view);
      report_.Terminate(index, false, false, std::string(), true);
    }
  }

  // The report index of the component's task, or -1 for a task the run did
  // not set up (a source being opened); inside an event the index stands.
  int ReportOf(int index) {
    if (index < 0) return -1;
    const uint64_t serial = component_.Tasks(index).Serial;
    std::lock_guard lock(entriesLock_);
    const auto found = entries_.find(serial);
    return found == entries_.end() ? -1 : found->second.Report;
  }

  void WireEvents() {
    component_.OnProgress() = [this](int index, int frameNumber, int fps, int currentDuration,
                                     float quality, float bitRate, int64_t currentSize,
                                     int totalOutputDuration) {
      if (const int report = ReportOf(index); report >= 0)
        report_.Progress(report, frameNumber, fps, currentDuration, quality, bitRate, currentSize,
                         totalOutputDuration);
      // An inline task keeps the main thread busy. A stop is issued only on
      // the main thread, where the feed sets tasks up, so that no task is
      // stopped while it is being set up.
      if (IsMainThread()) StopWhenInterrupted();
    };
    // A line no task of the batch claims (a source being opened, a codec's
    // own thread) is the batch's.
    component_.OnLog() = [this](int index, TLogLevel level, const std::string& message) {
      report_.Log(ReportOf(index), level, message);
    };
    component_.OnTerminate() = [this](int index, bool finished, bool exception,
                                      const std::string& message) {
      if (index < 0) {
        allDone_ = true;
        return;
      }
      TaskEnded(index, finished, exception, message);
    };
  }

  void TaskEnded(int index, bool finished, bool exception, const std::string& message) {
    const TFFmpeg& task = component_.Tasks(index);
    std::optional<TTaskEntry> entry;
    {
      std::lock_guard lock(entriesLock_);
      const auto found = entries_.find(task.Serial);
      if (found == entries_.end()) return;
      entry = std::move(found->second);
      entries_.erase(found);
      ended_.push_back(task.Serial);
    }
    if (finished && !exception) {
      report_.SetOutcome(entry->Report, task.Outcome);
      Publish(*entry, task.CompletionWarning);
    } else {
      DeleteFile(entry->Partial);
      report_.Terminate(entry->Report, finished, exception, message, stopIssued_);
    }
  }

  // The complete output takes its planned name, or the next free one when
  // another process took that meanwhile; an existing file is never replaced.
  // One that can take no name at all stays as the partial file.
  void Publish(const TTaskEntry& entry, std::string warning) {
    const std::string& planned = plan_->NameOf(entry.Source);
    const TPublished published = PublishOutput(entry.Partial, *plan_, entry.Source);
    if (!published.Done) {
      report_.Terminate(entry.Report, false, false,
                        "the output could not take the name " + planned + " (" + published.Error +
                            "); it stays as " + entry.Partial,
                        stopIssued_);
      return;
    }
    if (published.Name != planned) {
      report_.SetOutput(entry.Report, published.Name);
      if (!warning.empty()) warning += "; ";
      warning += planned + " was taken meanwhile; the output is " + published.Name;
    }
    report_.Terminate(entry.Report, true, false, std::string(), stopIssued_, warning);
  }

  void StopWhenInterrupted() {
    if (!InterruptRequested() || stopIssued_.exchange(true)) return;
    component_.Abandon();
  }

  static bool MakeParentFolder(const std::string& path, std::string& error) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code code;
    if (folder.empty() || std::filesystem::is_directory(folder, code)) return true;
    std::filesystem::create_directories(folder, code);
    if (!code) return true;
    error = "cannot make the output folder '" + folder.string() + "': " + code.message();
    return false;
  }

  const TConvertSettings& settings_;
  TConvertReport& report_;
  TQvAVConverter component_;
  const TOutputProfile* profile_ = nullptr;
  const std::vector<TSource>* sources_ = nullptr;
  const TOutputPlan* plan_ = nullptr;
  const std::vector<size_t>* shard_ = nullptr;
  size_t next_ = 0;  // into the shard
  int startedCount_ = 0;
  int skippedCount_ = 0;
  std::atomic<bool> stopIssued_{false};
  std::atomic<bool> allDone_{false};
  std::mutex entriesLock_;  // inside the component's event lock, never around its calls
  std::map<uint64_t, TTaskEntry> entries_;  // by the job's serial
  std::vector<uint64_t> ended_;             // tasks whose jobs may go
};

// The AV1 encoder writes its settings banner straight to standard error,
// past the library log; below the info level only its errors are wanted.
void QuietSvtBanner(TLogLevel level) {
  if (level < llInfo && GetEnvironmentVariable("SVT_LOG").empty())
    SetEnvironmentVariable("SVT_LOG", "1");
}

// The paths the output names are built from, for the whole list.
std::vector<std::string> NameSources(const std::vector<TSource>& sources,
                                     const TConvertSettings& settings) {
  std::vector<std::string> names;
  names.reserve(sources.size());
  for (const TSource& source : sources)
    names.push_back(MirroredSourcePath(source, settings.SameFolder, settings.OutputFolder));
  return names;
}

TConvertReport::TMode ReportMode(bool json) {
  if (json) return TConvertReport::rmJson;
  return StandardErrorIsTerminal() ? TConvertReport::rmTerminal : TConvertReport::rmPlain;
}
}  // namespace

int RunConvertCommand(const std::vector<std::string>& args) {
  TConvertSettings settings;
  std::string error;
  if (!ParseConvertArguments(args, settings, error)) return UsageError(error);
  CatchInterrupt();
  QuietSvtBanner(settings.LogLevel);
  TConvertReport report(ReportMode(settings.Json), stdout, stderr);
  TConvertRun run(settings, report);
  if (!run.LoadLibraries()) return ExitLibraries;
  const TPresetFile presets = LoadPresetFile(PresetFilePath(), InstalledEncoderExists);
  TOutputProfile profile;
  if (!ResolveProfile(settings, ProfilesWithPresets(presets), profile, error)) {
    if (!presets.Error.empty()) error += "\n" + presets.Error;
    return UsageError(error);
  }
  if (!presets.Error.empty()) std::fprintf(stderr, "tavrelle-cli: %s\n", presets.Error.c_str());
  const TSourceList list = ExpandSources(
      settings.Files, {settings.SameFolder ? std::string() : settings.OutputFolder,
                       {{ProfileName(profile.Caption), ProfileExtension(profile.Caption)}}});
  for (const TSkippedFile& skipped : list.Skipped) run.Skip(skipped.Path, skipped.Reason);
  for (const TSkippedFile& failed : list.Errors) report.SetupFailure(failed.Path, failed.Reason);
  const TOutputPlan plan(NameSources(list.Sources, settings), ProfileExtension(profile.Caption),
                         ProfileName(profile.Caption));
  std::vector<size_t> shard;
  for (size_t place = 0; place < list.Sources.size(); ++place)
    if (ShardOfSource(list.Sources[place], settings.ShardCount) == settings.ShardIndex)
      shard.push_back(place);
  return run.Run(profile, list.Sources, plan, shard);
}

int RunProfilesCommand(const std::vector<std::string>& args) {
  const bool json = !args.empty() && args[0] == "--json";
  if (!args.empty() && !json) {
    std::fputs("usage: tavrelle-cli profiles [--json]\n", stderr);
    return ExitUsage;
  }
  // Codec names of presets are checked when the libraries load.
  const bool loaded = LoadAllLibraries(LibraryFolderBesideExecutable(), true);
  const TPresetFile presets =
      LoadPresetFile(PresetFilePath(), loaded ? TCodecCheck(InstalledEncoderExists) : nullptr);
  if (!presets.Error.empty()) std::fprintf(stderr, "tavrelle-cli: %s\n", presets.Error.c_str());
  const std::vector<TOutputProfile> profiles = ProfilesWithPresets(presets);
  for (size_t i = 0; i < profiles.size(); ++i) {
    const TOutputProfile& profile = profiles[i];
    if (json)
      std::printf("%s\n", JsonText(ProfileToJson(profile, static_cast<int>(i + 1))).c_str());
    else
      std::printf("%2zu  %-16s %s\n", i + 1, profile.Key.c_str(), profile.Caption.c_str());
  }
  return 0;
}

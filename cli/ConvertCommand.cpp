#include "ConvertCommand.h"

#include <atomic>
#include <cstdio>

#include <algorithm>
#include <filesystem>
#include <memory>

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

// One component per slot: a slot converts one task at a time, and the next
// source is opened only when a slot is free, so a batch of any size holds
// no more than the running tasks.
struct TSlot {
  TQvAVConverter Component;
  std::atomic<int> Task{-1};  // the task's index in the whole batch
  size_t Source = 0;          // its place in the output plan
  std::string Partial;        // this process's own file, written until the output is complete
  std::atomic<bool> Busy{false};
  std::atomic<TThreadId> Worker{0};  // the thread its current task runs on
};

// One conversion batch fed from the source list, as slots free up.
class TConvertRun {
 public:
  TConvertRun(const TConvertSettings& settings, TConvertReport& report)
      : settings_(settings), report_(report) {
    const int slotCount = settings_.Jobs > 0 ? settings_.Jobs : 1;
    for (int i = 0; i < slotCount; ++i) slots_.push_back(std::make_unique<TSlot>());
  }

  bool LoadLibraries() {
    const std::string folder = LibraryFolderBesideExecutable();
    for (const auto& slot : slots_)
      if (!slot->Component.LoadAVLib(folder, true)) {
        std::fprintf(stderr, "tavrelle-cli: %s\n", slot->Component.LastError().c_str());
        return false;
      }
    return true;
  }

  // sources: the whole list, every shard's; plan: their output names;
  // shard: the places in the list this process converts.
  int Run(const TOutputProfile& profile, const std::vector<TSource>& sources,
          const TOutputPlan& plan, const std::vector<size_t>& shard) {
    profile_ = &profile;
    sources_ = &sources;
    plan_ = &plan;
    shard_ = &shard;
    for (auto& slot : slots_) Configure(*slot);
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
  void Configure(TSlot& slot) {
    TQvAVConverter& component = slot.Component;
    component.SetLogLevel(settings_.LogLevel);
    component.SetProgressInterval(ProgressIntervalMs);
    component.SetCodecThreadCount(0);  // a single conversion uses every core
    WireEvents(slot);
  }

  void RunTheBatch() {
    for (;;) {
      // Read first: a task that ends while the slots are filled wakes the wait.
      const int ended = endedCount_;
      FillIdleSlots();
      if (AnySlotBusy()) {
        RunMainThreadQueueUntil(
            [this, ended] {
              return endedCount_ != ended || (InterruptRequested() && !stopIssued_);
            },
            -1);
        StopWhenInterrupted();
      } else if (InterruptRequested() || next_ >= shard_->size()) {
        break;
      }  // else every task ended before the wait
    }
    if (InterruptRequested()) ReportAbandonedSources();
    report_.Terminate(-1, true, false, std::string(), stopIssued_);
  }

  bool AnySlotBusy() const {
    return std::any_of(slots_.begin(), slots_.end(),
                       [](const auto& slot) { return slot->Busy.load(); });
  }

  void FillIdleSlots() {
    for (auto& slot : slots_) {
      if (slot->Busy) continue;
      slot->Component.Clear();  // the finished task's job goes now
      while (!InterruptRequested() && next_ < shard_->size() &&
             !StartInSlot(*slot, (*shard_)[next_++])) {
      }
    }
  }

  // Sets the source up in the slot and starts it; false when it was
  // skipped or could not be set up.
  bool StartInSlot(TSlot& slot, size_t place) {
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
    TQvAVConverter& component = slot.Component;
    if (component.AddInput(source.Path) < 0) {
      report_.SetupFailure(source.Path, component.LastError());
      return false;
    }
    TFFmpeg& task = component.Tasks(0);
    TOutputOptions record =
        BuildOutputRecord(*profile_, settings_.Overrides,
                          DescribeSource(task.Probe, settings_.Overrides.AudioLanguage),
                          JoinLines(settings_.Options));
    const int64_t durationUs = task.Probe.FileDurationUs();
    const std::string partial = CreatePartialFile(output, error);
    if (partial.empty()) {
      report_.SetupFailure(source.Path, "cannot create a file beside " + output + ": " + error);
      component.Clear();
      return false;
    }
    if (!component.AddOutput(0, partial, &record)) {
      report_.SetupFailure(source.Path, component.LastError());
      component.Clear();
      DeleteFile(partial);
      return false;
    }
    TTaskView view;
    view.Input = source.Path;
    view.Output = output;
    view.SourceDurationMs = durationUs > 0 ? durationUs / 1000 : -1;
    slot.Task = report_.AddTask(view);
    slot.Source = place;
    slot.Partial = partial;
    slot.Worker = 0;
    slot.Busy = true;
    ++startedCount_;
    report_.TaskStarts(slot.Task);
    component.Start(settings_.Jobs > 0 ? 1 : 0);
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

  void WireEvents(TSlot& slot) {
    slot.Component.OnProgress() = [this, &slot](int, int frameNumber, int fps, int currentDuration,
                                                float quality, float bitRate, int64_t currentSize,
                                                int totalOutputDuration) {
      report_.Progress(slot.Task, frameNumber, fps, currentDuration, quality, bitRate, currentSize,
                       totalOutputDuration);
      StopWhenInterrupted();  // an inline task keeps the main thread busy
    };
    slot.Component.OnLog() = [this, &slot](int index, TLogLevel level, const std::string& message) {
      RelayLog(slot, index, level, message);
    };
    slot.Component.OnTerminate() = [this, &slot](int index, bool finished, bool exception,
                                                 const std::string& message) {
      if (index < 0) {
        slot.Busy = false;
        ++endedCount_;
        return;
      }
      if (finished && !exception) {
        report_.SetOutcome(slot.Task, slot.Component.Tasks(0).Outcome);
        Publish(slot, slot.Component.Tasks(0).CompletionWarning);
      } else {
        DeleteFile(slot.Partial);
        report_.Terminate(slot.Task, finished, exception, message, stopIssued_);
      }
      slot.Worker = 0;
    };
  }

  // The complete output takes its planned name, or the next free one when
  // another process took that meanwhile; an existing file is never replaced.
  // One that can take no name at all stays as the partial file.
  void Publish(const TSlot& slot, std::string warning) {
    const std::string& planned = plan_->NameOf(slot.Source);
    const TPublished published = PublishOutput(slot.Partial, *plan_, slot.Source);
    if (!published.Done) {
      report_.Terminate(slot.Task, false, false,
                        "the output could not take the name " + planned + " (" + published.Error +
                            "); it stays as " + slot.Partial,
                        stopIssued_);
      return;
    }
    if (published.Name != planned) {
      report_.SetOutput(slot.Task, published.Name);
      if (!warning.empty()) warning += "; ";
      warning += planned + " was taken meanwhile; the output is " + published.Name;
    }
    report_.Terminate(slot.Task, true, false, std::string(), stopIssued_, warning);
  }

  // Every component hears every library line: a task's own component
  // relays it with the task, and the last component alone relays the lines
  // no task claims. The components deliver in the order they were made, so
  // the slot that claims a line has marked its thread before the last one
  // looks.
  void RelayLog(TSlot& slot, int index, TLogLevel level, const std::string& message) {
    if (index >= 0) {
      slot.Worker = CurrentThreadId();
      report_.Log(slot.Task, level, message);
      return;
    }
    if (&slot != slots_.back().get()) return;
    const TThreadId thread = CurrentThreadId();
    for (const auto& other : slots_)
      if (other->Worker == thread) return;
    report_.Log(-1, level, message);
  }

  void StopWhenInterrupted() {
    if (!InterruptRequested() || stopIssued_.exchange(true)) return;
    for (auto& slot : slots_) slot->Component.Abandon();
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
  std::vector<std::unique_ptr<TSlot>> slots_;
  const TOutputProfile* profile_ = nullptr;
  const std::vector<TSource>* sources_ = nullptr;
  const TOutputPlan* plan_ = nullptr;
  const std::vector<size_t>* shard_ = nullptr;
  size_t next_ = 0;  // into the shard
  int startedCount_ = 0;
  int skippedCount_ = 0;
  std::atomic<bool> stopIssued_{false};
  std::atomic<int> endedCount_{0};  // slots that became free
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

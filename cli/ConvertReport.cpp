/*
 * Reports a conversion run in one of three modes: JSON lines on the output stream, plain lines on
 * the error stream, or a live terminal view where each running task has one line redrawn in place
 * with messages printed above. Callers register a task with AddTask and pass the returned index to
 * TaskStarts, Progress, SetOutput, SetOutcome and Terminate; output and outcome must be set before
 * Terminate for the final event and lines to show them. Every public method takes mutex_, and the
 * private helpers rely on it being held. Terminate with an index outside the task list redraws the
 * terminal view and lists successful outputs.
 */
#include "ConvertReport.h"

#include <algorithm>
#include <filesystem>

#include "Json.h"
#include "app/logic/ProgressCell.h"

namespace {
// Indexes the table by the level's numeric value.
const char* LevelName(TLogLevel level) {
  static const char* const names[] = {"quiet", "error", "info", "debug", "all"};
  return names[level];
}

// Hours do not wrap: 3725 seconds gives "01:02:05" and 360000 seconds gives "100:00:00".
std::string Clock(int64_t seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return text;
}

// The engine's opening messages already start with the file name.
std::string WithFileName(const std::string& file, const std::string& message) {
  // rfind at position 0 only tests for a prefix: for file "a.mp4", "a.mp4: bad" stays as it is
  // while "bad" becomes "a.mp4: bad".
  return message.rfind(file, 0) == 0 ? message : file + ": " + message;
}

std::string ShortName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}
}  // namespace

// Marks the run as failed and reports the file, as an error event in JSON mode and otherwise as a
// line on the error stream.
void TConvertReport::SetupFailure(const std::string& file, const std::string& message) {
  std::lock_guard lock(mutex_);
  anyFailed_ = true;
  if (mode_ == rmJson)
    std::fprintf(out_, "%s\n",
                 TJsonObject()
                     .Add("Event", "error")
                     .Add("File", file)
                     .Add("Message", message)
                     .Text()
                     .c_str());
  else
    std::fprintf(err_, "failed: %s\n", WithFileName(file, message).c_str());
  std::fflush(mode_ == rmJson ? out_ : err_);
}

// Unlike SetupFailure, a skip leaves anyFailed_ unchanged; outside JSON mode it goes through
// PrintMessage so the terminal view stays below it.
void TConvertReport::Skipped(const std::string& file, const std::string& message) {
  std::lock_guard lock(mutex_);
  if (mode_ == rmJson) {
    std::fprintf(out_, "%s\n",
                 TJsonObject()
                     .Add("Event", "skipped")
                     .Add("File", file)
                     .Add("Message", message)
                     .Text()
                     .c_str());
    std::fflush(out_);
    return;
  }
  PrintMessage("skipped: " + file + ": " + message);
}

// Indices are positions in tasks_, which is only appended to, so a returned index stays valid for
// the whole run.
int TConvertReport::AddTask(const TTaskView& task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(task);
  return static_cast<int>(tasks_.size()) - 1;
}

// There is no range check here, unlike Progress and Terminate, so index must come from AddTask.
void TConvertReport::TaskStarts(int index) {
  std::lock_guard lock(mutex_);
  TTaskView& task = tasks_[index];
  task.Started = true;
  task.StartTime = std::chrono::steady_clock::now();
  task.Status = "starting";
  running_.push_back(index);
  ShowStarted(index);
  if (mode_ == rmTerminal) RedrawTerminal();
}

void TConvertReport::ShowStarted(int index) {
  if (mode_ == rmPlain) {
    std::fprintf(err_, "converting: %s\n", tasks_[index].Input.c_str());
    std::fflush(err_);
  }
}

void TConvertReport::Progress(int index, int frameNumber, int fps, int currentDuration,
                              float quality, float bitRate, int64_t currentSize,
                              int totalOutputDuration) {
  std::lock_guard lock(mutex_);
  // JSON events are written for any index, before the range check that guards the task list.
  if (mode_ == rmJson) {
    std::fprintf(out_, "%s\n",
                 TJsonObject()
                     .Add("Event", "progress")
                     .Add("Index", index)
                     .Add("FrameNumber", frameNumber)
                     .Add("FPS", fps)
                     .Add("CurrentDuration", currentDuration)
                     .Add("Quality", static_cast<double>(quality))
                     .Add("BitRate", static_cast<double>(bitRate))
                     .Add("CurrentSize", currentSize)
                     .Add("TotalOutputDuration", totalOutputDuration)
                     .Text()
                     .c_str());
    std::fflush(out_);
    return;
  }
  if (index < 0 || index >= static_cast<int>(tasks_.size())) return;
  TTaskView& task = tasks_[index];
  // Progress before TaskStarts or after Terminate is ignored so it cannot overwrite the final
  // status.
  if (!task.Started || task.Ended) return;
  task.Status = ProgressText(task, currentDuration, totalOutputDuration, fps);
  if (mode_ == rmTerminal) RedrawTerminal();
}

std::string TConvertReport::ProgressText(const TTaskView& task, int currentDuration,
                                         int totalDuration, int fps) {
  // The engine's total output duration is preferred, and the source duration is used when it is
  // not positive. Example: 30000 of 120000 ms after 10 s gives "25%", 10 s elapsed and
  // 10*0.75/0.25 = 30 s left, shown as "00:00:30".
  const int64_t total = totalDuration > 0 ? totalDuration : task.SourceDurationMs;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - task.StartTime).count();
  std::string text;
  if (total > 0 && currentDuration >= 0) {
    const double done = std::min(1.0, static_cast<double>(currentDuration) / total);
    text = std::to_string(static_cast<int>(done * 100)) + "%";
    // At 0% nothing can be extrapolated, so the time left shows dashes.
    const std::string left = done > 0 ? Clock(static_cast<int64_t>(elapsed * (1 - done) / done))
                                      : std::string("--:--:--");
    text += "  " + std::to_string(fps) + " fps  " + Clock(static_cast<int64_t>(elapsed)) +
            " elapsed  " + left + " left";
  } else {
    text = std::to_string(fps) + " fps  " + Clock(static_cast<int64_t>(elapsed)) + " elapsed";
  }
  return text;
}

void TConvertReport::Log(int index, TLogLevel level, const std::string& message) {
  std::lock_guard lock(mutex_);
  if (mode_ == rmJson) {
    std::fprintf(out_, "%s\n",
                 TJsonObject()
                     .Add("Event", "log")
                     .Add("Index", index)
                     .Add("Level", LevelName(level))
                     .Add("Message", message)
                     .Text()
                     .c_str());
    std::fflush(out_);
    return;
  }
  // Task numbers are shown from 1; a negative index gets no prefix.
  PrintMessage(index >= 0 ? "[" + std::to_string(index + 1) + "] " + message : message);
}

namespace {
nlohmann::ordered_json CopiedJson(const std::vector<TCopiedTrack>& copied) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const TCopiedTrack& track : copied)
    list.push_back({{"Kind", track.Kind},
                    {"Codec", track.Codec},
                    {"InputFile", track.InputFile},
                    {"InputStream", track.InputStream},
                    {"OutputStream", track.OutputStream}});
  return list;
}

nlohmann::ordered_json LoudnessJson(const TLoudnessFigures& figures) {
  return {{"I", figures.IntegratedLufs}, {"LRA", figures.RangeLu}, {"TP", figures.TruePeakDbtp}};
}

// What a finished task made; a measurement that was not made is absent, not
// zero.
void AddOutcome(TJsonObject& json, const TOutputReport& outcome) {
  // Facts always carries Size and DurationMs, and carries the bit rates only when they are
  // positive.
  if (!outcome.CopiedTracks.empty()) json.Add("Copied", CopiedJson(outcome.CopiedTracks));
  if (outcome.Facts) {
    const TOutputFacts& facts = *outcome.Facts;
    nlohmann::ordered_json object{{"Size", facts.SizeBytes}, {"DurationMs", facts.DurationMs}};
    if (facts.VideoKbps > 0) object["VideoKbps"] = facts.VideoKbps;
    if (facts.AudioKbps > 0) object["AudioKbps"] = facts.AudioKbps;
    json.Add("Facts", object);
  }
  if (outcome.Quality)
    json.Add("SSIM", nlohmann::ordered_json{{"All", outcome.Quality->SsimAll},
                                            {"Y", outcome.Quality->SsimY}})
        .Add("PSNR", outcome.Quality->PsnrDb);
  if (outcome.LoudnessIn) json.Add("LoudnessIn", LoudnessJson(*outcome.LoudnessIn));
  if (outcome.LoudnessOut) json.Add("LoudnessOut", LoudnessJson(*outcome.LoudnessOut));
}
}  // namespace

void TConvertReport::PrintTerminateEvent(int index, bool finished, bool exception,
                                         const std::string& message, const std::string& warning) {
  TJsonObject json;
  json.Add("Event", "terminate")
      .Add("Index", index)
      .Add("Finished", finished)
      .Add("Exception", exception)
      .Add("Message", message);
  // Input, Output and the outcome are added only for a known task, so an event for an out-of-range
  // index carries just the given fields.
  if (index >= 0 && index < static_cast<int>(tasks_.size()))
    json.Add("Input", tasks_[index].Input).Add("Output", tasks_[index].Output);
  if (!warning.empty()) json.Add("Warning", warning);
  if (index >= 0 && index < static_cast<int>(tasks_.size()))
    AddOutcome(json, tasks_[index].Outcome);
  std::fprintf(out_, "%s\n", json.Text().c_str());
  std::fflush(out_);
}

void TConvertReport::SetOutcome(int index, const TOutputReport& outcome) {
  std::lock_guard lock(mutex_);
  if (index >= 0 && index < static_cast<int>(tasks_.size())) tasks_[index].Outcome = outcome;
}

void TConvertReport::SetOutput(int index, const std::string& output) {
  std::lock_guard lock(mutex_);
  if (index >= 0 && index < static_cast<int>(tasks_.size())) tasks_[index].Output = output;
}

void TConvertReport::Terminate(int index, bool finished, bool exception, const std::string& message,
                               bool stopping, const std::string& warning) {
  std::lock_guard lock(mutex_);
  const bool known = index >= 0 && index < static_cast<int>(tasks_.size());
  if (known) {
    TTaskView& task = tasks_[index];
    task.Ended = true;
    task.Succeeded = finished && !exception;
    // While stopping, an unsuccessful task does not mark the run failed; its status is "stopped"
    // unless an exception occurred, which still shows as "failed:" with the message.
    if (!task.Succeeded && !stopping) anyFailed_ = true;
    task.Status = task.Succeeded           ? "done"
                  : exception || !stopping ? "failed: " + message
                                           : "stopped";
  }
  if (mode_ == rmJson) PrintTerminateEvent(index, finished, exception, message, warning);
  // An unknown index has no task line. On a terminal it redraws the live view and prints every
  // successful output on the output stream, since ShowEnded prints none there in that mode.
  if (!known) {
    if (mode_ == rmTerminal) {
      RedrawTerminal();
      for (int i = 0; i < static_cast<int>(tasks_.size()); ++i)
        if (tasks_[i].Succeeded) std::fprintf(out_, "%s\n", tasks_[i].Output.c_str());
      std::fflush(out_);
    }
    return;
  }
  // The task leaves the live lines before ShowEnded, so the redraw inside PrintMessage no longer
  // shows it.
  std::erase(running_, index);
  ShowEnded(index, message, warning);
}

// On a terminal the outcome goes above the live lines; the outputs are
// listed on standard output at the end.
void TConvertReport::ShowEnded(int index, const std::string& message, const std::string& warning) {
  const TTaskView& task = tasks_[index];
  const std::string warningLine = "warning: " + WithFileName(task.Input, warning);
  const std::string notes = OutputNotesText(task.Outcome);
  const std::string doneLine = "done: " + task.Input + (notes.empty() ? "" : " (" + notes + ")");
  if (mode_ == rmTerminal) {
    PrintMessage(task.Succeeded             ? doneLine
                 : task.Status == "stopped" ? "stopped: " + task.Input
                                            : "failed: " + WithFileName(task.Input, message));
    if (!warning.empty()) PrintMessage(warningLine);
    return;
  }
  // In JSON mode PrintTerminateEvent has already reported the end.
  if (mode_ != rmPlain) return;
  if (task.Succeeded) {
    // The path goes to the output stream and is flushed before the status lines on the error
    // stream, so in plain mode the output stream carries only paths of successful outputs.
    std::fprintf(out_, "%s\n", task.Output.c_str());
    std::fflush(out_);
    std::fprintf(err_, "%s\n", doneLine.c_str());
    if (!warning.empty()) std::fprintf(err_, "%s\n", warningLine.c_str());
  } else if (task.Status == "stopped") {
    std::fprintf(err_, "stopped: %s\n", task.Input.c_str());
  } else {
    std::fprintf(err_, "failed: %s\n", WithFileName(task.Input, message).c_str());
  }
  std::fflush(err_);
}

// On a terminal the last lines of the error stream are the tasks' lines;
// a message goes above them.
void TConvertReport::PrintMessage(const std::string& text) {
  // The ANSI sequences move the cursor up drawnLines_ lines and erase to the end of the screen, so
  // the message replaces the live lines, which are drawn again below it.
  if (mode_ == rmTerminal && drawnLines_ > 0) std::fprintf(err_, "\x1b[%dF\x1b[J", drawnLines_);
  std::fprintf(err_, "%s\n", text.c_str());
  // Reset so the redraw below does not erase the message just printed.
  drawnLines_ = 0;
  if (mode_ == rmTerminal) RedrawTerminal();
  std::fflush(err_);
}

void TConvertReport::RedrawTerminal() {
  if (drawnLines_ > 0) std::fprintf(err_, "\x1b[%dF\x1b[J", drawnLines_);
  for (const int index : running_) {
    const TTaskView& task = tasks_[index];
    // Names are padded or cut to 40 characters so the statuses line up.
    std::fprintf(err_, "%-40.40s %s\n", ShortName(task.Input).c_str(), task.Status.c_str());
  }
  // Remembered so the next redraw or message erases exactly the lines drawn now.
  drawnLines_ = static_cast<int>(running_.size());
  std::fflush(err_);
}

#pragma once
// What "tavrelle-cli convert" shows while the batch runs: JSON events, live
// progress lines on a terminal, or a line as each task starts and ends. The
// component raises its events on worker threads; every call here is
// serialised.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Src/component/QvAVConverter.h"

struct TTaskView {
  std::string Input;
  std::string Output;
  int64_t SourceDurationMs = -1;
  bool Started = false;
  bool Ended = false;
  bool Succeeded = false;
  std::string Status;     // the last progress text or the outcome
  TOutputReport Outcome;  // of a finished task
  std::chrono::steady_clock::time_point StartTime;
};

class TConvertReport {
 public:
  enum TMode { rmJson, rmTerminal, rmPlain };
  TConvertReport(TMode mode, FILE* out, FILE* err) : mode_(mode), out_(out), err_(err) {}

  // A file that could not be set up as a task.
  void SetupFailure(const std::string& file, const std::string& message);
  // A file left out on purpose; no failure.
  void Skipped(const std::string& file, const std::string& message);
  // The task's index in the whole batch.
  int AddTask(const TTaskView& task);
  void TaskStarts(int index);

  void Progress(int index, int frameNumber, int fps, int currentDuration, float quality,
                float bitRate, int64_t currentSize, int totalOutputDuration);
  void Log(int index, TLogLevel level, const std::string& message);
  // warning: what a finished task's user should know about its output (a
  // source shorter than it claimed, another output name); shown with it.
  void Terminate(int index, bool finished, bool exception, const std::string& message,
                 bool stopping, const std::string& warning = std::string());
  // The task's output took another name than the one it was added with.
  void SetOutput(int index, const std::string& output);
  // What a finished task made (copied tracks, measurements, the output's
  // facts); reported with its end.
  void SetOutcome(int index, const TOutputReport& outcome);

  bool AnyFailed() const { return anyFailed_; }

 private:
  void ShowStarted(int index);
  void PrintTerminateEvent(int index, bool finished, bool exception, const std::string& message,
                           const std::string& warning);
  void ShowEnded(int index, const std::string& message, const std::string& warning);
  void PrintMessage(const std::string& text);
  void RedrawTerminal();
  static std::string ProgressText(const TTaskView& task, int currentDuration, int totalDuration,
                                  int fps);

  const TMode mode_;
  FILE* const out_;
  FILE* const err_;
  std::mutex mutex_;
  std::vector<TTaskView> tasks_;
  std::vector<int> running_;  // the tasks a terminal shows live lines for
  int drawnLines_ = 0;
  bool anyFailed_ = false;
};

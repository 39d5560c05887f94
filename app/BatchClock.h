#pragma once
// The running time of a batch without its pauses: the time left of a task
// is extrapolated from the time it really converted.
#include <QElapsedTimer>

class TBatchClock {
 public:
  void Start() {
    run_.start();
    pausedMs_ = 0;
    paused_ = false;
  }
  void Pause() {
    if (paused_ || !run_.isValid()) return;
    pause_.start();
    paused_ = true;
  }
  void Resume() {
    if (!paused_) return;
    pausedMs_ += pause_.elapsed();
    paused_ = false;
  }
  // Milliseconds since Start, less the time spent paused.
  qint64 ActiveMs() const {
    if (!run_.isValid()) return 0;
    return run_.elapsed() - pausedMs_ - (paused_ ? pause_.elapsed() : 0);
  }

 private:
  QElapsedTimer run_;
  QElapsedTimer pause_;
  qint64 pausedMs_ = 0;
  bool paused_ = false;
};

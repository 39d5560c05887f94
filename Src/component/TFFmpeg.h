#pragma once
// The job of one conversion task of the component: the engine job with its
// place in the task list, the thread that runs it, its two option records
// and a probe attached to its opened input.
#include <atomic>
#include <cstdint>

#include "Src/engine/FFmpeg.h"
#include "TaskRecords.h"
#include "probe/AVProbe.h"

class TFFmpeg : public TCustomFFmpeg {
 public:
  TFFmpeg();
  ~TFFmpeg() override;

  // Position in the component's task list; kept dense on deletion.
  std::atomic<int> Index{-1};
  // The thread that runs the job: its worker, or the main thread for an
  // inline task; 0 until started or when it never got a thread.
  TThreadId ThreadId() const { return WorkerThreadId; }
  void SetThreadId(TThreadId id) { WorkerThreadId = id; }

  TInputOptions InputOptions;
  TOutputOptions OutputOptions;
  TAVProbe Probe;

  // Unique in the process; names the job where a pointer could outlive it.
  const uint64_t Serial;

  // Where the task stands in the component's batch; guarded by the
  // component's state lock.
  enum class TTaskState {
    Idle,       // not part of a batch, never launched
    Pending,    // in the batch, waiting for a free slot and an unpaused batch
    Queued,     // claimed; its launch waits in the main-thread queue
    Launching,  // claimed; its Start runs outside the lock on some thread
    Running,
    Paused,    // its worker holds at its next safe point
    Stopping,  // asked to end; its terminate event is still to come
    Ended      // its end was reported; it never runs again
  };
  TTaskState State = TTaskState::Idle;
  // Threads that use the job outside the lock (launchers, event relays);
  // guarded by the same lock. The job is freed only at 0.
  int Users = 0;

  // The jobs alive in the process, to find leaks.
  static int LiveCount();

  // Detaches the probe before the input it describes is released.
  void Cleanup() override;
};

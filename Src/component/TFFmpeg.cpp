#include "TFFmpeg.h"

namespace {
std::atomic<uint64_t> LastSerial{0};
std::atomic<int> LiveJobs{0};
}  // namespace

TFFmpeg::TFFmpeg() : Serial(++LastSerial) {
  ++LiveJobs;
  ResetInputOptions(InputOptions);
  ResetOutputOptions(OutputOptions);
}

TFFmpeg::~TFFmpeg() {
  // The worker may still be relaying through this object's members.
  StopAndWaitForWorker();
  Probe.Close();
  --LiveJobs;
}

int TFFmpeg::LiveCount() {
  return LiveJobs;
}

void TFFmpeg::Cleanup() {
  Probe.Close();
  TCustomFFmpeg::Cleanup();
}

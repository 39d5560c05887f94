#include "ThreadShare.h"

#include <algorithm>

namespace {
constexpr int Margin = 2;
constexpr int DecoderPart = 4;  // the decoders get one in this many threads
}  // namespace

TThreadShare ShareThreads(int cores, int conversionsAtOnce) {
  const int machine = std::max(cores, 1) + Margin;
  const int one = std::max(1, machine / std::max(conversionsAtOnce, 1));
  TThreadShare share;
  share.Decoder = std::max(1, one / DecoderPart);
  // A decoder of one thread works on the job's own thread, which the
  // encoder's threads leave mostly waiting.
  share.VideoEncoder = std::max(1, one - (share.Decoder - 1));
  return share;
}

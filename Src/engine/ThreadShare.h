#pragma once
// The codec threads of one conversion when several run at once. Each
// conversion's decoders and video encoder would otherwise ask for threads by
// the machine's cores alone, so N conversions would ask for N times the
// cores. The machine's share is its cores and a margin of two (threads
// that wait on each other's pictures leave a core idle now and then), split
// evenly among the conversions; within one, the video encoder takes most,
// as it does most of the work, and the decoders a quarter (none of their
// own below four: they decode on the job's thread).
struct TThreadShare {
  int Decoder = 1;       // 1: the decoder works on the calling thread
  int VideoEncoder = 1;  // 1: the encoder works on the calling thread
  bool operator==(const TThreadShare&) const = default;
};

TThreadShare ShareThreads(int cores, int conversionsAtOnce);

#pragma once
// Clips for measuring how well sound stays with the picture: dark pictures
// that flash white for one picture and silence that beeps, both at the same
// known instants. The libraries must be loaded before any call.
#include <string>
#include <vector>

struct TSyncClip {
  const char* Name;  // also the file name, without extension
  const char* Muxer;
  const char* Extension;  // with the dot
  const char* VideoEncoder;
  const char* AudioEncoder;
  double AudioStartOffsetSec;  // the sound's first sample after the first picture
  double AudioGapSec = 0;      // sound lost at SyncClipGapAtSec, its stamps jumping over it
  // Variable-rate MP3 in AVI whose header claims a constant byte rate: the
  // container's stamps are wrong; players time such sound by its samples.
  bool VbrMp3WithConstantRateHeader = false;
};

// The pairs of audio codec and container the sync tests cover.
const std::vector<TSyncClip>& SyncClips();

// The instants of flash and beep, in seconds from the clip's zero.
const std::vector<double>& SyncFlashTimes();

constexpr double SyncClipDurationSec = 2.4;
constexpr int SyncClipWidth = 160;
constexpr int SyncClipHeight = 120;
constexpr int SyncClipFrameRate = 25;
constexpr int SyncClipSampleRate = 48000;
constexpr double SyncBeepSec = 0.04;      // as long as one picture
constexpr double SyncClipGapAtSec = 0.6;  // between the first and the second beep

// Writes the clip; false with a message when it cannot.
bool MakeSyncClip(const TSyncClip& clip, const std::string& fileName, std::string& error);

// Raw AAC (ADTS) whose first second is sampled at 48 kHz and whose second
// second at 44.1 kHz: a stream that changes its rate in the middle.
bool MakeRateChangeClip(const std::string& fileName, std::string& error);

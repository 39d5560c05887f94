#pragma once
// Encodes and muxes one generated clip from a plan: which muxer, and which
// streams in which order.
#include <string>
#include <vector>

#include "MediaGen.h"

extern "C" {
#include <libavutil/avutil.h>
}

struct TStreamPlan {
  AVMediaType Type = AVMEDIA_TYPE_UNKNOWN;
  // The encoder's name; captions without one are written as text. An
  // attachment stream carries the test font (TavrelleTest.ttf).
  const char* Encoder = nullptr;
  int BitRate = 0;  // 0 keeps the encoder's default
  // The program the stream belongs to; 0 for none.
  int Program = 0;
  // Pictures of this stream are this many times smaller than the clip size.
  int SizeDivisor = 1;
  // Sound channels; 0 takes the options' Channels or ChannelLayout.
  int Channels = 0;
  // The tone of the first channel, counted in the steps of FillTone's
  // channels (0: 440 Hz, 1: 550 Hz, ...), so two sound tracks can differ.
  int FirstTone = 0;
  // Text captions without an encoder as SubRip or as ASS events.
  bool AssCaptions = false;
  // The stream's "language" and "title" tags and disposition flags; the
  // options' Languages still win by stream index.
  const char* Language = nullptr;
  const char* Title = nullptr;
  int Disposition = 0;
};

struct TContainerPlan {
  const char* Muxer = nullptr;
  std::vector<TStreamPlan> Streams;
  // Video streams keep an unset sample aspect ratio whatever the options say.
  bool KeepAspectUnset = false;
};

// Writes the clip; a failed clip leaves no file behind.
bool WriteMedia(const TContainerPlan& plan, const std::string& fileName,
                const TMediaOptions& options, std::string& error);

#pragma once
// A stream's colour description as the decoder or demuxer read it. The
// libraries copy these numbers from the bitstream unchecked, so a damaged
// file can hold any byte in fields typed as enums; reading such a field as
// its enum type is undefined. They are read here as their stored integers,
// and a number the libraries have no name for counts as unspecified.
struct AVCodecContext;
struct AVCodecParameters;

struct TColourTags {
  int Primaries = 2;  // the libraries' "unspecified" in each scale
  int Transfer = 2;
  int Matrix = 2;
  int Range = 0;
};

TColourTags ColourTagsOf(const AVCodecContext& codec);
TColourTags ColourTagsOf(const AVCodecParameters& codec);

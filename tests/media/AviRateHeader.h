#pragma once
// Rewrites the header of a written AVI so that its sound claims a constant
// byte rate: what older AVI muxers stored for MP3 coded at a variable rate.
#include <string>

// The first audio stream's header gets scale 1, the given rate in bytes per
// second, sample size 1 and its length in bytes; its wave format the same
// byte rate and a block alignment of 1. The packets stay as they are.
bool ClaimConstantByteRate(const std::string& fileName, int bytesPerSecond, std::string& error);

#pragma once
// The deterministic content of generated clips. Both depend only on the
// position in the clip, so a clip made twice holds the same pictures and
// samples.
#include <cstdint>
#include <functional>
#include <string>

struct AVFrame;

// A diagonal gradient with a bright vertical bar that moves right by a few
// pixels per picture. The frame must be YUV420P with its buffers allocated.
void FillPicture(AVFrame& frame, int64_t pictureIndex);

// The orientation picture (see MediaGen.h) as stored under a display
// matrix: each stored pixel shows the upright pattern at the place the
// matrix moves it to. The frame must be YUV420P with its buffers allocated.
void FillOrientationPicture(AVFrame& frame, const int32_t displayMatrix[9]);

// The HDR patches (see MediaGen.h): four upright bands of equal width,
// black, about 100 nits, about 1000 nits and a saturated BT.2020 green, in
// the code values of the PQ transfer or, with hlg, of the HLG transfer (for
// a 1000-nit display), 8-bit limited range. The frame must be YUV420P with
// its buffers allocated.
void FillHdrPatches(AVFrame& frame, bool hlg);

// A sine tone per channel (440 Hz, 550 Hz, ...) starting at sample
// firstSample of the clip, for frame.nb_samples samples in the frame's
// sample format; firstTone moves every channel that many tones up the
// row. False with a message for a sample format it cannot write.
bool FillTone(AVFrame& frame, int64_t firstSample, std::string& error, int firstTone = 0);

// Samples of value(channel, sample of the clip) (full scale 1.0) in the
// frame's sample format, from sample firstSample of the clip. False with a
// message for a sample format it cannot write.
bool FillSamples(AVFrame& frame, int64_t firstSample, std::string& error,
                 const std::function<double(int channel, int64_t sample)>& value);

// One decoded sample as a value of full scale 1.0; 0 for a format it
// cannot read.
double SampleOf(const AVFrame& frame, int channel, int index);

#pragma once
// The deterministic content of generated clips. Both depend only on the
// position in the clip, so a clip made twice holds the same pictures and
// samples.
#include <cstdint>
#include <string>

struct AVFrame;

// A diagonal gradient with a bright vertical bar that moves right by a few
// pixels per picture. The frame must be YUV420P with its buffers allocated.
void FillPicture(AVFrame& frame, int64_t pictureIndex);

// The orientation picture as stored by a clip whose display matrix turns
// it rotationDegrees clockwise (then mirrors it when flip): shown upright,
// its upper half is white, its lower half mid-grey left and black right.
// The frame must be YUV420P with its buffers allocated.
void FillOrientationPicture(AVFrame& frame, int rotationDegrees, bool flip);
// The display matrix (16.16 fixed point) of that turn and mirror.
void OrientationMatrix(int rotationDegrees, bool flip, int32_t matrix[9]);

// A sine tone per channel (440 Hz, 550 Hz, ...) starting at sample
// firstSample of the clip, for frame.nb_samples samples in the frame's
// sample format. False with a message for a sample format it cannot write.
bool FillTone(AVFrame& frame, int64_t firstSample, std::string& error);

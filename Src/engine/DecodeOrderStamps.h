#pragma once
// Program streams whose B-frame times were written in decode order.
//
// Pictures coded with B-frames are stored in decode order, so their
// presentation times go back and forth. Some old program-stream muxers wrote
// each picture's decoding time as its presentation time: the times only grow,
// and the demuxer's guesses of the missing ones go back in time, which reads
// as jumps. Such a stream is clocked by the count of its pictures instead.
extern "C" {
#include <libavformat/avformat.h>
}

// Whether the opened input's video stream has its times in decode order:
// an MPEG program or transport stream that reorders pictures, whose
// decoding times as the demuxer gives them (read again from the start of
// the file) go back over its first pictures. With times written as they
// should be they only grow.
bool StampsInDecodeOrder(const AVFormatContext* opened, int streamIndex);

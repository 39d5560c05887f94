#pragma once
// Helpers shared by input opening, output creation and the release of the
// files at cleanup.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "binding/LibraryHandles.h"

// Sets the entries of options one by one on the private data of a codec or
// format whose private class is privateClass. The dispatcher kept a value
// when any class of its role took it, so entries this class does not know,
// or whose value it refuses, are passed over. The entries taken are added to
// taken, when given. Does nothing without private data or class.
void ApplyPrivateOptions(void* privateData, const AVClass* privateClass,
                         const AVDictionary* options, AVDictionary** taken);

// Closes the output's file when the format writes one and frees the context
// with its streams, then deletes the file when deleteWhenEmpty is set and it
// exists with no bytes in it.
void ReleaseOutputContext(TOutputFormatPtr& output, bool deleteWhenEmpty);

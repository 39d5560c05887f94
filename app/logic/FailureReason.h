#pragma once
// A plain reason for a failure, in words a user understands, found in the
// message the component or the probe gave ("av_interleaved_write_frame():
// No space left on device" gives "The disk is full"). The library's own
// text stays what it is; the window shows the plain reason first. No user
// interface here.
#include <string>

// What the program was doing with the file that failed.
enum class TFailureSide {
  Reading,  // opening or probing a source
  Writing,  // making or writing the output
};

// The plain reason, or empty when the message names nothing we know.
// target is the file the side is about ("No permission to write <target>");
// empty gives a sentence without it.
std::string PlainFailureReason(const std::string& message, TFailureSide side,
                               const std::string& target = {});

// "<plain reason>\n<message>", or the message alone without a plain reason.
std::string ExplainFailure(const std::string& message, TFailureSide side,
                           const std::string& target = {});

// The first line of an explained failure, cut at a word to at most
// maxLength characters with "..." when longer: the note a list row shows
// beside "Failed".
std::string ShortFailureNote(const std::string& explained, size_t maxLength = 60);

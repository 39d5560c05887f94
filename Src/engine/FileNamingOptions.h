#pragma once
// Options that make a job write, read or load something besides its own
// input and output: a file, a folder, a URL or a module of code. Typed by
// the user they are taken as they are; a settings file that people share
// (a preset) may not hold them.
//
// The engine's own names are listed here. The libraries' options are judged
// by their type and by what their name and help text say (file, path,
// folder, URL, library, plugin, ...), over the codec and container contexts
// and every codec's, muxer's, demuxer's and filter's private options, so an
// option that a newer library adds is caught too.
#include <string>

// Why the option line names a file or loads code, as a phrase to follow the
// option's name ("names a file", "loads a module", "names a file in filter
// \"movie\""); empty when it does neither. Filter chains ("vfilters") and
// key=value lists (x264-params, x265-params, ...) are looked into. Without
// the libraries loaded only the engine's own names are judged.
std::string FileNamingReason(const std::string& name, const std::string& value);

#pragma once
// Options that make a job write, read or load something besides its own
// input and output: a file, a folder, a URL or a module of code. Typed by
// the user they are taken as they are; a settings file that people share
// (a preset) may not hold them.
//
// The engine's own options of the kind are listed by name. The libraries'
// options are judged by their type and by what their name and help text
// say (file, path, folder, URL, library, plugin, ...), over the codec and
// container contexts and every codec's, muxer's, demuxer's and filter's
// private options, so an option that a newer library adds is caught too.
#include <memory>
#include <optional>
#include <string>

class TFileNamingCheck {
 public:
  // The libraries' options are indexed once, at the first line that needs
  // them, so that a long option text costs one look-up a line. Without the
  // libraries loaded only the engine's own names are judged.
  TFileNamingCheck();
  ~TFileNamingCheck();
  TFileNamingCheck(const TFileNamingCheck&) = delete;
  TFileNamingCheck& operator=(const TFileNamingCheck&) = delete;

  // Why the option line names a file or loads code, as a phrase to follow
  // the option's name ("names a file", "loads a module", "names a file
  // (filter \"movie\")"); empty when it does neither. Filter chains
  // ("vfilters") and key=value lists (x264-params, x265-params, ...) are
  // looked into.
  std::string Reason(const std::string& name, const std::string& value) const;

  // The first line of an option text that names a file or loads code, with
  // the reason; a name is judged as it stands and trimmed of blanks too, so
  // that a blank beside "=" hides nothing.
  struct TFinding {
    std::string Name;
    std::string Reason;
  };
  std::optional<TFinding> FirstFinding(const std::string& optionText) const;

 private:
  struct TIndex;
  mutable std::unique_ptr<TIndex> index_;
};

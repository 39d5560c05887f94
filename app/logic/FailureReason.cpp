/*
 * Turns a raw error message from the media libraries or the engine into a plain sentence a user
 * understands. PlainFailureReason first tries EncoderRefusal's two patterns, which quote the
 * refused value, then lowers the message and scans the Patterns table in order; the first
 * substring hit picks a TReason that SentenceOf words for the side and target. ExplainFailure puts
 * that sentence above the untouched message, and ShortFailureNote cuts the first line of such text
 * for a list row. The only state is the function-local statics, built once on first use.
 */
#include "FailureReason.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <vector>

namespace {
enum class TReason {
  DiskFull,
  NoPermission,
  Missing,
  NotMedia,
  OutOfMemory,
  DiskError,
  NoEncoder,
  NameTooLong,
  NothingToConvert
};

// Texts of the C library's and the media libraries' error codes (what
// av_strerror gives) and the engine's own messages, each with its reason.
// Matched without regard to case, first match wins.
struct TPattern {
  const char* Text;
  TReason Reason;
};
// Built once on first call. The order decides the reason when a message holds two of these texts:
// "No space left on device" together with "Input/output error" gives DiskFull, because that entry
// comes first. Every Text is lower case, since it is searched for in the lowered message.
const std::vector<TPattern>& Patterns() {
  static const std::vector<TPattern> patterns = {
      {"no space left on device", TReason::DiskFull},
      {"disk quota exceeded", TReason::DiskFull},
      {"file too large", TReason::DiskFull},
      {"permission denied", TReason::NoPermission},
      {"operation not permitted", TReason::NoPermission},
      {"read-only file system", TReason::NoPermission},
      {"no such file or directory", TReason::Missing},
      {"invalid data found when processing input", TReason::NotMedia},
      {"unknown format", TReason::NotMedia},
      {"could not find codec parameters", TReason::NotMedia},
      {"cannot allocate memory", TReason::OutOfMemory},
      {"out of memory", TReason::OutOfMemory},
      {"input/output error", TReason::DiskError},
      {"encoder not found", TReason::NoEncoder},
      {"unsupported codec", TReason::NoEncoder},
      {"file name too long", TReason::NameTooLong},
      {"does not contain any stream", TReason::NothingToConvert},
  };
  return patterns;
}

// Each byte goes through unsigned char because passing a negative char to tolower is undefined;
// bytes are lowered one at a time, so only single-byte letters change.
std::string Lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// An empty target gives the sentence alone, with no trailing space.
std::string About(const std::string& sentence, const std::string& target) {
  return target.empty() ? sentence : sentence + " " + target;
}

std::string SentenceOf(TReason reason, TFailureSide side, const std::string& target) {
  const bool writing = side == TFailureSide::Writing;
  switch (reason) {
    case TReason::DiskFull:
      return "The disk is full";
    case TReason::NoPermission:
      // An empty target falls back to "the output" or "the file", so this sentence always names
      // something: Writing with "/tmp/a.mkv" gives "No permission to write /tmp/a.mkv", and
      // Writing with no target gives "No permission to write the output".
      return writing ? About("No permission to write", target.empty() ? "the output" : target)
                     : About("No permission to read", target.empty() ? "the file" : target);
    case TReason::Missing:
      return writing ? "The output folder does not exist" : "The file does not exist";
    case TReason::NotMedia:
      return "Not a media file";
    case TReason::OutOfMemory:
      return "Not enough memory";
    case TReason::DiskError:
      return writing ? "The disk could not be written" : "The disk could not be read";
    case TReason::NoEncoder:
      return "The encoder is not available";
    case TReason::NameTooLong:
      return writing ? "The output's name is too long for the disk" : "The file's name is too long";
    case TReason::NothingToConvert:
      return "The file holds nothing this format keeps (a sound format needs sound)";
  }
  // Reached only when reason holds a value that no case names; the empty result reads as "no plain
  // reason" to the callers.
  return {};
}

// The engine refuses values an encoder does not take with a message that
// names the value: "The wmav2 encoder takes at most 2 channels; 6 were
// asked for", "... does not take 96000 Hz".
std::string EncoderRefusal(const std::string& message) {
  // The channels pattern captures the count that was asked for, not the limit: "The wmav2 encoder
  // takes at most 2 channels; 6 were asked for" gives "The encoder does not take 6 channels".
  static const std::regex channels(R"(takes at most \d+ channels?; (\d+) (?:were|was) asked for)",
                                   std::regex::icase);
  // The capture runs up to the first ";", "," or ".", so "... encoder does not take 96000 Hz; ..."
  // gives "The encoder does not take 96000 Hz".
  static const std::regex named(R"(encoder does not take ([^;,.]+))", std::regex::icase);
  std::smatch match;
  if (std::regex_search(message, match, channels))
    return "The encoder does not take " + match[1].str() + " channels";
  if (std::regex_search(message, match, named))
    return "The encoder does not take " + match[1].str();
  return {};
}
}  // namespace

std::string PlainFailureReason(const std::string& message, TFailureSide side,
                               const std::string& target) {
  // The refusal is checked before the table, so a message that also holds a table text still gives
  // the sentence naming the value; side and target play no part here.
  if (std::string refusal = EncoderRefusal(message); !refusal.empty()) return refusal;
  const std::string lowered = Lowered(message);
  // A plain substring search on the lowered copy; the empty result after the loop means no table
  // text occurs anywhere in the message.
  for (const TPattern& pattern : Patterns())
    if (lowered.find(pattern.Text) != std::string::npos)
      return SentenceOf(pattern.Reason, side, target);
  return {};
}

std::string ExplainFailure(const std::string& message, TFailureSide side,
                           const std::string& target) {
  std::string reason = PlainFailureReason(message, side, target);
  if (reason.empty()) return message;
  if (message.empty()) return reason;
  // The plain reason comes first so that ShortFailureNote, which keeps only the first line, shows
  // it rather than the library's text.
  return reason + "\n" + message;
}

std::string ShortFailureNote(const std::string& explained, size_t maxLength) {
  // With no newline, find gives npos and substr keeps the whole text.
  std::string line = explained.substr(0, explained.find('\n'));
  if (line.size() <= maxLength) return line;
  const std::string ellipsis = "...";
  size_t cut = maxLength - ellipsis.size();
  // rfind looks for a space at or before cut, and the cut moves back to it only when it lies past
  // half of cut, so one long word cannot shrink the note to almost nothing: with maxLength 60, cut
  // is 57, a space at 50 gives 50 characters plus "...", and a space at 20 is ignored, leaving 57
  // characters.
  if (const size_t space = line.rfind(' ', cut); space != std::string::npos && space > cut / 2)
    cut = space;
  return line.substr(0, cut) + ellipsis;
}

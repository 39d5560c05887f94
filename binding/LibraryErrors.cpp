/*
 * Keeps, per thread, the last error-level line the libraries logged, and joins it with
 * av_strerror's text to explain a failed call. NotingLogCallback, once installed, hands each
 * message to NoteLibraryMessage and then to the default output. NoteLibraryMessage formats the
 * message, appends it to Pending and, when a line feed arrives, keeps the last non-empty complete
 * line in Last. LibraryErrorLine prefers Last and falls back to what is still pending;
 * ClearLibraryErrorLine must run before the call to be explained, or an older line is reported.
 */
#include "LibraryErrors.h"

#include <array>
#include <cstdio>

#include "AVUtilHlpr.h"

namespace {
// vsnprintf truncates a longer message to 1023 characters plus the terminator.
constexpr size_t MessageBufferSize = 1024;

struct TThreadErrorLines {
  std::string Pending;  // an error message whose line feed has not come yet
  std::string Last;
};

TThreadErrorLines& ThreadErrorLines() {
  thread_local TThreadErrorLines lines;
  return lines;
}

std::string TrimmedLine(const std::string& text) {
  // Any byte up to space counts as blank, so carriage returns and tabs are trimmed as well.
  const auto blank = [](unsigned char c) { return c <= ' '; };
  size_t start = 0;
  size_t end = text.size();
  while (start < end && blank(text[start])) ++start;
  while (end > start && blank(text[end - 1])) --end;
  return text.substr(start, end - start);
}

void NotingLogCallback(void* context, int level, const char* format, va_list arguments) noexcept {
  va_list copy;
  // vsnprintf consumes the list it gets, and the default callback still needs the original one
  // unread.
  va_copy(copy, arguments);
  NoteLibraryMessage(level, format, copy);
  va_end(copy);
  AVUtilApi.av_log_default_callback(context, level, format, arguments);
}
}  // namespace

void NoteLibraryMessage(int level, const char* format, va_list arguments) {
  // Library levels grow with verbosity, so anything above AV_LOG_ERROR (warnings, info, debug) is
  // dropped.
  if (level > AV_LOG_ERROR || !format) return;
  try {
    std::array<char, MessageBufferSize> buffer{};
    std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
    TThreadErrorLines& lines = ThreadErrorLines();
    lines.Pending += buffer.data();
    // Example: Pending "a\nb\nc" gives lineFeed 3, text "a\nb" and Pending "c"; previous is 1, so
    // the line kept is "b".
    const size_t lineFeed = lines.Pending.rfind('\n');
    if (lineFeed == std::string::npos) return;
    // The last non-empty line of what came is the one that explains most.
    std::string text = lines.Pending.substr(0, lineFeed);
    lines.Pending.erase(0, lineFeed + 1);
    const size_t previous = text.rfind('\n');
    const std::string line =
        TrimmedLine(previous == std::string::npos ? text : text.substr(previous + 1));
    // A blank final line leaves the earlier Last in place.
    if (!line.empty()) lines.Last = line;
  } catch (...) {
    // Out of memory while noting: the line is lost, the library goes on.
  }
}

void ClearLibraryErrorLine() {
  TThreadErrorLines& lines = ThreadErrorLines();
  lines.Pending.clear();
  lines.Last.clear();
}

std::string LibraryErrorLine() {
  const TThreadErrorLines& lines = ThreadErrorLines();
  // A message still waiting for its line feed serves only when no complete line was noted.
  return lines.Last.empty() ? TrimmedLine(lines.Pending) : lines.Last;
}

std::string LibraryErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  // The fallback text also covers an unbound table, where av_strerror cannot be called at all.
  if (!AVUtilApi.av_strerror || AVUtilApi.av_strerror(code, text, sizeof text) < 0)
    std::snprintf(text, sizeof text, "Error number %d occurred", code);
  return text;
}

std::string WithLibraryReason(const std::string& message, int code) {
  const std::string text = LibraryErrorText(code);
  const std::string line = LibraryErrorLine();
  // Example: code text "Invalid argument" with the same line logged gives "message: Invalid
  // argument", without a repeated bracket.
  if (line.empty() || line == text) return message + ": " + text;
  return message + ": " + text + " (" + line + ")";
}

void InstallErrorNotingLogCallback() {
  AVUtilApi.av_log_set_callback(NotingLogCallback);
}

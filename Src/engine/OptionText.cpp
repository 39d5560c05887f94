/*
 * Splits option text into name/value lines. The trimmed text first has its line breaks unified to
 * LF; each line is then cut at its first "=" by SplitLine.
 */
#include "OptionText.h"

#include "platform/Text.h"

namespace {
// CR LF pairs and lone CRs become LF.
std::string UnifyLineBreaks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    // Skipping the LF after a CR makes CR LF one break, so "a\r\nb" gives two lines and not three.
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

TOptionLine SplitLine(const std::string& line) {
  const size_t equals = line.find('=');
  // Only the first "=" splits, so "a=b=c" gives name "a" and value "b=c".
  if (equals == std::string::npos) return {line, ""};
  return {line.substr(0, equals), line.substr(equals + 1)};
}
}  // namespace

std::vector<TOptionLine> SplitOptionText(const std::string& text) {
  std::vector<TOptionLine> lines;
  const std::string unified = UnifyLineBreaks(Trim(text));
  size_t start = 0;
  // Empty text gives no entries, and a final LF adds no empty entry, but a blank line inside gives
  // one with an empty name.
  while (start < unified.size()) {
    const size_t end = unified.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(SplitLine(unified.substr(start)));
      break;
    }
    lines.push_back(SplitLine(unified.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

#pragma once
// Option text as the dispatcher reads it: one option per line, the name
// before the first "=" and the value after it. Whoever judges an option
// text before it reaches a job (the presets) splits it the same way.
#include <string>
#include <vector>

struct TOptionLine {
  std::string Name;
  std::string Value;  // empty for a line without "="
};

// The text trimmed of blanks and control characters at both ends, CR LF
// and lone CR read as LF, then one entry per line, in order. Names and
// values are not trimmed: a blank beside "=" belongs to them.
std::vector<TOptionLine> SplitOptionText(const std::string& text);

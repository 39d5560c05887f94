/*
 * A small printf-like formatter over typed arguments. Format walks the text and hands each '%' to
 * ParseDirective, which reads an optional '-', a width, a precision and one of d, u, x, f or s.
 * Render then turns the next TFormatArg into text, converting between integer, real and string as
 * the directive asks, and pads it with spaces.
 */
#include "Format.h"

#include <cstdio>
#include <vector>

namespace {
struct TDirective {
  bool leftJustify = false;
  int width = 0;
  int precision = -1;
  char kind = 0;
};

std::string Pad(std::string text, const TDirective& d) {
  // Width is only a minimum, so longer text is never cut. Width 3 leaves "12345" as it is and
  // turns "7" into "  7".
  if (static_cast<int>(text.size()) >= d.width) return text;
  std::string fill(static_cast<size_t>(d.width) - text.size(), ' ');
  return d.leftJustify ? text + fill : fill + text;
}

int64_t AsInteger(const TFormatArg& arg) {
  const auto& v = arg.Value();
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  // Reals are truncated toward zero, so 2.9 gives 2 and -2.9 gives -2. A string argument gives 0.
  if (const auto* f = std::get_if<double>(&v)) return static_cast<int64_t>(*f);
  return 0;
}

double AsReal(const TFormatArg& arg) {
  const auto& v = arg.Value();
  if (const auto* f = std::get_if<double>(&v)) return *f;
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  return 0.0;
}

std::string Printf(const char* format, auto... values) {
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, format, values...);
  // A negative snprintf result, which means an encoding error, gives an empty string.
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string Render(const TDirective& d, const TFormatArg& arg) {
  const auto& v = arg.Value();
  switch (d.kind) {
    case 'd':
      if (const auto* s = std::get_if<std::string>(&v)) return Pad(*s, d);
      return Pad(std::to_string(AsInteger(arg)), d);
    case 'u':
      return Pad(std::to_string(static_cast<uint64_t>(AsInteger(arg))), d);
    case 'x':
      return Pad(Printf("%llx", static_cast<unsigned long long>(AsInteger(arg))), d);
    case 'f':
      // Without a precision, reals get two decimals: %f of 3.14159 gives "3.14", and %.3f gives
      // "3.142".
      return Pad(Printf("%.*f", d.precision < 0 ? 2 : d.precision, AsReal(arg)), d);
    default: {  // 's'
      if (const auto* s = std::get_if<std::string>(&v))
        return Pad(d.precision < 0 ? *s : s->substr(0, static_cast<size_t>(d.precision)), d);
      if (std::holds_alternative<double>(v)) return Pad(Printf("%.2f", AsReal(arg)), d);
      return Pad(std::to_string(AsInteger(arg)), d);
    }
  }
}

// Parses the directive starting after '%' at pos; returns the position after
// it, or npos when the text there is no directive.
size_t ParseDirective(const std::string& format, size_t pos, TDirective& d) {
  auto digits = [&](int& out) {
    out = 0;
    while (pos < format.size() && format[pos] >= '0' && format[pos] <= '9')
      out = out * 10 + (format[pos++] - '0');
  };
  if (pos < format.size() && format[pos] == '-') {
    d.leftJustify = true;
    ++pos;
  }
  digits(d.width);
  if (pos < format.size() && format[pos] == '.') {
    ++pos;
    digits(d.precision);
  }
  if (pos >= format.size()) return std::string::npos;
  const char kind = format[pos];
  if (kind != 'd' && kind != 's' && kind != 'f' && kind != 'x' && kind != 'u')
    return std::string::npos;
  d.kind = kind;
  return pos + 1;
}
}  // namespace

std::string Format(const std::string& format, std::initializer_list<TFormatArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  const auto* next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    TDirective d;
    size_t end = ParseDirective(format, i + 1, d);
    // Only the '%' is copied and scanning resumes after it, so the rest of the would-be directive
    // follows as plain text. For example, "%q" stays "%q".
    if (end == std::string::npos || next == args.end()) {
      out += '%';
      continue;
    }
    out += Render(d, *next++);
    // i lands on the directive's last character, so the loop's ++i moves past it.
    i = end - 1;
  }
  return out;
}

/*
 * Builds the one-line JSON of the command line's reports on nlohmann::ordered_json. TJsonObject's
 * Add overloads store each value under its key in the order added and return the object for
 * chaining. Real numbers pass through ReportedReal first, and Text and JsonText dump the result
 * compactly, replacing invalid UTF-8.
 */
#include "Json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {
// Seven significant digits, as the reports have always printed them.
nlohmann::ordered_json ReportedReal(double value) {
  // NaN and the infinities have no JSON number, so they become null.
  if (!std::isfinite(value)) return nullptr;
  char text[32];
  std::snprintf(text, sizeof text, "%.7g", value);
  // Rounding goes through %.7g text and back. For example, 2.9999999 prints as "3" and reads back
  // as 3.0, which is whole and below 1e15, so it is stored as the integer 3. 0.1234567891 becomes
  // the real 0.1234568.
  const double rounded = std::strtod(text, nullptr);
  if (std::nearbyint(rounded) == rounded && std::fabs(rounded) < 1e15)
    return static_cast<int64_t>(rounded);
  return rounded;
}
}  // namespace

std::string JsonText(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TJsonObject& TJsonObject::Add(const std::string& key, const std::string& value) {
  value_[key] = value;
  return *this;
}

TJsonObject& TJsonObject::Add(const std::string& key, int64_t value) {
  value_[key] = value;
  return *this;
}

TJsonObject& TJsonObject::Add(const std::string& key, double value) {
  value_[key] = ReportedReal(value);
  return *this;
}

TJsonObject& TJsonObject::Add(const std::string& key, bool value) {
  value_[key] = value;
  return *this;
}

TJsonObject& TJsonObject::Add(const std::string& key, const TJsonObject& object) {
  value_[key] = object.value_;
  return *this;
}

TJsonObject& TJsonObject::Add(const std::string& key, const nlohmann::ordered_json& value) {
  value_[key] = value;
  return *this;
}

TJsonObject& TJsonObject::AddNull(const std::string& key) {
  value_[key] = nullptr;
  return *this;
}

std::string TJsonObject::Text() const {
  return JsonText(value_);
}

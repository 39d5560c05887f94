#pragma once
// One-line JSON objects for the command line's reports, written with
// nlohmann::json: keys in the order they are added, no blanks, real numbers
// with seven significant digits (whole ones without a fraction), text that
// is not UTF-8 with replacement characters.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

class TJsonObject {
 public:
  TJsonObject& Add(const std::string& key, const std::string& value);
  TJsonObject& Add(const std::string& key, const char* value) {
    return Add(key, std::string(value));
  }
  TJsonObject& Add(const std::string& key, int64_t value);
  TJsonObject& Add(const std::string& key, int32_t value) { return Add(key, int64_t{value}); }
  TJsonObject& Add(const std::string& key, double value);
  TJsonObject& Add(const std::string& key, bool value);
  TJsonObject& Add(const std::string& key, const TJsonObject& object);
  TJsonObject& Add(const std::string& key, const nlohmann::ordered_json& value);
  TJsonObject& AddNull(const std::string& key);

  std::string Text() const;

 private:
  nlohmann::ordered_json value_ = nlohmann::ordered_json::object();
};

// A JSON value as one line of text.
std::string JsonText(const nlohmann::ordered_json& value);

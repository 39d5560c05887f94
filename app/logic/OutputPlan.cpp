#include "OutputPlan.h"

#include <algorithm>
#include <filesystem>

#include "platform/Files.h"

namespace {
// Names tried after the planned one before giving up: far more than a
// folder ever holds of one source's outputs.
constexpr int AlternativeAttempts = 10000;

// The longest file name (in bytes) the Linux file systems take.
constexpr size_t LongestFileName = 255;
// What a partial file's name adds to its output's stem: the dot, ".part-",
// sixteen hex digits.
constexpr size_t PartialNameExtra = 1 + 6 + 16;

std::string WithoutExtension(const std::string& path) {
  return std::filesystem::path(path).replace_extension().string();
}

// The text cut to at most bytes, never inside a UTF-8 character.
std::string CutUtf8(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

// The path with its last component's name cut so that the name and its
// suffix fit in one file name; the suffix is never cut.
std::string FittedName(const std::string& base, const std::string& suffix) {
  const std::filesystem::path path(base);
  const std::string leaf = path.filename().string();
  if (leaf.size() + suffix.size() <= LongestFileName) return base + suffix;
  const size_t room = suffix.size() < LongestFileName ? LongestFileName - suffix.size() : 0;
  return (path.parent_path() / CutUtf8(leaf, room)).string() + suffix;
}
}  // namespace

TOutputPlan::TOutputPlan(const std::vector<std::string>& nameSources, const std::string& extension,
                         const std::string& profileName)
    : extension_(extension), profileName_(profileName) {
  for (const std::string& source : nameSources) Add(source);
}

size_t TOutputPlan::Add(const std::string& nameSource) {
  bases_.push_back(WithoutExtension(nameSource));
  std::string name;
  for (int counter = 0; planned_.contains(name = Candidate(bases_.size() - 1, counter));) ++counter;
  planned_.insert(name);
  names_.push_back(name);
  return names_.size() - 1;
}

std::string TOutputPlan::Candidate(size_t source, int counter) const {
  // A source named near the longest a file name can be still gets an
  // output: its part of the name is cut, the profile's part stays.
  const std::string& base = bases_[source];
  if (counter == 0) return FittedName(base, " (" + profileName_ + ")" + extension_);
  return FittedName(base, " (" + profileName_ + " [" + std::to_string(counter) + "])" + extension_);
}

std::string TOutputPlan::Alternative(size_t source, int attempt) const {
  for (int counter = 1;; ++counter) {
    std::string name = Candidate(source, counter);
    if (!planned_.contains(name) && attempt-- == 0) return name;
  }
}

std::string CreatePartialFile(const std::string& output, std::string& error) {
  const std::filesystem::path path(output);
  const std::string extension = path.extension().string();
  const size_t room =
      LongestFileName - std::min(LongestFileName, PartialNameExtra + extension.size());
  const std::string prefix =
      (path.parent_path() / ("." + CutUtf8(path.stem().string(), room) + ".part-")).string();
  return CreateUniqueFile(prefix, extension, error);
}

TPublished PublishOutput(const std::string& partial, const TOutputPlan& plan, size_t source) {
  TPublished result;
  for (int attempt = -1; attempt < AlternativeAttempts; ++attempt) {
    result.Name = attempt < 0 ? plan.NameOf(source) : plan.Alternative(source, attempt);
    switch (PublishWithoutReplacing(partial, result.Name, result.Error)) {
      case TPublishResult::Published:
        result.Done = true;
        return result;
      case TPublishResult::NameTaken:
        continue;
      case TPublishResult::Failed:
        return result;
    }
  }
  result.Error = "every name up to " + result.Name + " is taken";
  return result;
}

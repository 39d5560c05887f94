#include "OutputPlan.h"

#include <filesystem>

#include "platform/Files.h"

namespace {
// Names tried after the planned one before giving up: far more than a
// folder ever holds of one source's outputs.
constexpr int AlternativeAttempts = 10000;

std::string WithoutExtension(const std::string& path) {
  return path.substr(0, path.size() - ExtractFileExt(path).size());
}
}  // namespace

TOutputPlan::TOutputPlan(const std::vector<std::string>& nameSources, const std::string& extension,
                         const std::string& profileName)
    : extension_(extension), profileName_(profileName) {
  for (const std::string& source : nameSources) {
    bases_.push_back(WithoutExtension(source));
    std::string name;
    for (int counter = 0; planned_.contains(name = Candidate(bases_.size() - 1, counter));)
      ++counter;
    planned_.insert(name);
    names_.push_back(name);
  }
}

std::string TOutputPlan::Candidate(size_t source, int counter) const {
  const std::string& base = bases_[source];
  if (counter == 0) return base + " (" + profileName_ + ")" + extension_;
  return base + " (" + profileName_ + " [" + std::to_string(counter) + "])" + extension_;
}

std::string TOutputPlan::Alternative(size_t source, int attempt) const {
  for (int counter = 1;; ++counter) {
    std::string name = Candidate(source, counter);
    if (!planned_.contains(name) && attempt-- == 0) return name;
  }
}

std::string CreatePartialFile(const std::string& output, std::string& error) {
  const std::filesystem::path path(output);
  const std::string prefix =
      (path.parent_path() / ("." + path.stem().string() + ".part-")).string();
  return CreateUniqueFile(prefix, path.extension().string(), error);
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

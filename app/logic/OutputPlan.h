#pragma once
// Output names of a whole batch and how a finished output takes its name.
//
// The names are decided from the source list alone, before any file is
// opened and before the list is split into shards, so every process of one
// batch (shards side by side, a retried shard) gives a source the same name.
// Each process writes its own partial file, and a finished output takes its
// name without ever replacing a file.
#include <set>
#include <string>
#include <vector>

class TOutputPlan {
 public:
  // nameSources: for each source in list order, the path its output name
  // is built from (MirroredSourcePath). Sources that would share a name get
  // counters in list order: "clip (NAME).ext", "clip (NAME [1]).ext", ...
  TOutputPlan(const std::vector<std::string>& nameSources, const std::string& extension,
              const std::string& profileName);

  const std::string& NameOf(size_t source) const { return names_[source]; }

  // A source that joins the batch after the plan was made: it takes the
  // next free name; returns its index.
  size_t Add(const std::string& nameSource);

  // The names the source's output may take when its own was taken on disk:
  // counters that no source of the plan holds, in order (attempt 0, 1, ...).
  std::string Alternative(size_t source, int attempt) const;

 private:
  std::string Candidate(size_t source, int counter) const;

  std::vector<std::string> bases_;  // the name sources without their extensions
  std::vector<std::string> names_;
  std::set<std::string> planned_;
  std::string extension_;
  std::string profileName_;
};

// The partial file a process writes an output into until it is complete:
// ".NAME.part-<random>.EXT" beside it, new and made by this process alone.
// Empty, with the reason in error, when it cannot be created.
std::string CreatePartialFile(const std::string& output, std::string& error);

struct TPublished {
  bool Done = false;
  std::string Name;   // the name the output took
  std::string Error;  // why it could not take one
};

// Gives the finished partial file its planned name, or, when that was taken
// meanwhile, the first free alternative; never replaces a file.
TPublished PublishOutput(const std::string& partial, const TOutputPlan& plan, size_t source);

/*
 * Turns the names given for a batch into a list of sources. It walks each named folder recursively
 * and records the files it leaves out as skipped, with a reason: non-media files and files already
 * named as a profile's output; it does not enter the output folder. Each source keeps the folder
 * it was found under as Root. ShardOfSource hashes the path relative to that root to pick a shard,
 * and MirroredSourcePath uses the same relative path to place the output in a matching subfolder.
 * The two extension lists are merged once into a set for lookups.
 */
#include "SourceList.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>

#include "Profiles.h"
#include "platform/Files.h"

namespace fs = std::filesystem;

namespace {
const std::set<std::string>& MediaExtensions() {
  // Built once, on first use, from the two public lists; every entry there is lowercase, so it
  // matches what LowerCase produces.
  static const std::set<std::string> extensions = [] {
    std::set<std::string> all(VideoFileExtensions().begin(), VideoFileExtensions().end());
    all.insert(AudioFileExtensions().begin(), AudioFileExtensions().end());
    return all;
  }();
  return extensions;
}

// Only ASCII letters change; other bytes, including those of UTF-8 names, pass through as they
// are, so ".MKV" matches but no locale case rules apply.
std::string LowerCase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The stem of a partial file without its dot and part mark: ".NAME.part" of
// earlier versions, ".NAME.part-<hex>" now; other stems as they are.
std::string StemOfPartial(const std::string& stem) {
  if (!stem.starts_with(".")) return stem;
  // ".clip.part" gives "clip": the leading dot and the five characters of ".part" are dropped, six
  // in all.
  if (EndsWith(stem, ".part")) return stem.substr(1, stem.size() - 6);
  const size_t mark = stem.rfind(".part-");
  if (mark == std::string::npos) return stem;
  const std::string random = stem.substr(mark + 6);
  // Only lowercase hex digits count, so ".clip.part-ABC" and ".clip.part-" stay whole and are not
  // taken as partials.
  const bool hex =
      !random.empty() && random.find_first_not_of("0123456789abcdef") == std::string::npos;
  // ".clip (wmv).part-3fa" gives "clip (wmv)", the text between the leading dot and the mark.
  return hex ? stem.substr(1, mark - 1) : stem;
}

// FNV-1a: the same on every machine and in every version, unlike std::hash.
uint64_t StableHash(const std::string& text) {
  // The 64-bit FNV offset basis and prime; changing either would move files between shards.
  uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// "stem (NAME).EXT" or "stem (NAME [n]).EXT", and the partial form of both.
bool IsOutputOf(const fs::path& file, const TOutputNaming& naming) {
  // The extension must match exactly, letter case included; an empty profile name matches nothing.
  if (naming.ProfileName.empty() || file.extension().string() != naming.Extension) return false;
  const std::string stem = StemOfPartial(file.stem().string());
  if (EndsWith(stem, " (" + naming.ProfileName + ")")) return true;
  const size_t open = stem.rfind(" (" + naming.ProfileName + " [");
  // "clip (wmv [2])" matches: the last " (wmv [" is found and the stem ends in "])"; any text
  // between the two is accepted.
  return open != std::string::npos && EndsWith(stem, "])");
}

bool IsOutputOfProfile(const fs::path& file, const TFolderFilter& filter) {
  return std::any_of(filter.Outputs.begin(), filter.Outputs.end(),
                     [&](const TOutputNaming& naming) { return IsOutputOf(file, naming); });
}

bool SameFolder(const fs::path& a, const std::string& b) {
  if (b.empty()) return false;
  std::error_code error;
  // Any error, for example an output folder that does not exist yet, counts as a different folder,
  // so the walk enters it.
  return fs::equivalent(a, b, error);
}

void ExpandFolder(const std::string& root, const TFolderFilter& filter, TSourceList& list) {
  std::vector<fs::path> files;
  std::error_code error;
  // Unreadable subfolders are skipped instead of ending the walk; an error opening the root or
  // advancing stops the loop and is reported once below.
  fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    std::error_code kindError;
    if (walk->is_directory(kindError)) {
      // Keeps the walk out of outputs written below a source folder; the folder itself is not
      // listed either.
      if (SameFolder(walk->path(), filter.OutputFolder)) walk.disable_recursion_pending();
      continue;
    }
    // Entries that are neither folders nor regular files are dropped without a Skipped entry.
    if (walk->is_regular_file(kindError)) files.push_back(walk->path());
  }
  if (error) list.Errors.push_back({root, error.message()});
  // Sorting by path gives name order whatever order the walk took; files found before a walk error
  // are still kept.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    // Non-media files are checked first, so such a file is never reported as an output.
    if (!IsMediaFileName(file.string()))
      list.Skipped.push_back({file.string(), "not a media file"});
    else if (IsOutputOfProfile(file, filter))
      list.Skipped.push_back({file.string(), "an output of this profile"});
    else
      list.Sources.push_back({file.string(), root});
  }
}
}  // namespace

// Names the libraries read (by the container's name or by its content).
const std::vector<std::string>& VideoFileExtensions() {
  static const std::vector<std::string> extensions = {
      ".3g2",  ".3gp", ".asf", ".avi", ".dat",  ".divx", ".dv",   ".f4v", ".flv",  ".m1v", ".m2t",
      ".m2ts", ".m2v", ".m4v", ".mkv", ".mov",  ".mp4",  ".mpeg", ".mpg", ".mts",  ".mxf", ".nsv",
      ".nut",  ".ogm", ".ogv", ".rm",  ".rmvb", ".tp",   ".ts",   ".vob", ".webm", ".wmv"};
  return extensions;
}

const std::vector<std::string>& AudioFileExtensions() {
  static const std::vector<std::string> extensions = {
      ".aac",  ".ac3", ".aif", ".aifc", ".aiff", ".amr", ".ape", ".au",  ".dts", ".eac3",
      ".flac", ".m4a", ".m4b", ".mka",  ".mp2",  ".mp3", ".mpa", ".mpc", ".oga", ".ogg",
      ".opus", ".ra",  ".spx", ".tta",  ".w64",  ".wav", ".wma", ".wv"};
  return extensions;
}

bool IsMediaFileName(const std::string& path) {
  return MediaExtensions().contains(LowerCase(fs::path(path).extension().string()));
}

TSourceList ExpandSources(const std::vector<std::string>& names, const TFolderFilter& filter) {
  TSourceList list;
  for (const std::string& name : names) {
    std::error_code error;
    // A name that is not a folder, including one that does not exist, is taken as a file with an
    // empty Root and no extension check.
    if (fs::is_directory(name, error))
      ExpandFolder(name, filter, list);
    else
      list.Sources.push_back({name, ""});
  }
  return list;
}

int ShardOfSource(const TSource& source, int count) {
  // A count of 1 or less puts every source in shard 1.
  if (count <= 1) return 1;
  const std::string key = source.Root.empty()
                              ? source.Path
                              : fs::path(source.Path).lexically_relative(source.Root).string();
  // The hash modulo count is 0..count-1, shifted to 1..count; hashing the relative path gives the
  // same shard whether the folder was named by an absolute or a relative path.
  return static_cast<int>(StableHash(key) % static_cast<uint64_t>(count)) + 1;
}

std::string MirroredSourcePath(const TSource& source, bool sameFolder,
                               const std::string& outputFolder) {
  // Sources named on their own, and outputs written beside their sources, go through
  // OutputSourcePath.
  if (sameFolder || source.Root.empty())
    return OutputSourcePath(source.Path, sameFolder, outputFolder);
  const fs::path relative = fs::path(source.Path).lexically_relative(source.Root);
  // Example: "/in/a/b.avi" under the root "/in" with the output folder "/out" gives
  // "/out/a/b.avi".
  return (fs::path(outputFolder) / relative).string();
}

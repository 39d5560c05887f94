#include "SourceList.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "Profiles.h"
#include "platform/Files.h"

namespace fs = std::filesystem;

namespace {
const std::set<std::string>& MediaExtensions() {
  static const std::set<std::string> extensions = {
      // video
      ".3g2", ".3gp", ".asf", ".avi", ".divx", ".dv", ".f4v", ".flv", ".m1v", ".m2t", ".m2ts",
      ".m2v", ".m4v", ".mkv", ".mov", ".mp4", ".mpeg", ".mpg", ".mts", ".mxf", ".nut", ".ogm",
      ".ogv", ".rm", ".rmvb", ".ts", ".vob", ".webm", ".wmv",
      // audio
      ".aac", ".ac3", ".aif", ".aifc", ".aiff", ".amr", ".ape", ".au", ".dts", ".eac3", ".flac",
      ".m4a", ".m4b", ".mka", ".mp2", ".mp3", ".mpc", ".oga", ".ogg", ".opus", ".ra", ".spx",
      ".tta", ".w64", ".wav", ".wma", ".wv"};
  return extensions;
}

std::string LowerCase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// "stem (NAME).EXT" or "stem (NAME [n]).EXT", and the partial form of both.
bool IsOutputOfProfile(const fs::path& file, const TFolderFilter& filter) {
  if (filter.ProfileName.empty() || file.extension().string() != filter.Extension) return false;
  std::string stem = file.stem().string();
  if (stem.starts_with(".") && EndsWith(stem, ".part")) stem = stem.substr(1, stem.size() - 6);
  if (EndsWith(stem, " (" + filter.ProfileName + ")")) return true;
  const size_t open = stem.rfind(" (" + filter.ProfileName + " [");
  return open != std::string::npos && EndsWith(stem, "])");
}

bool SameFolder(const fs::path& a, const std::string& b) {
  if (b.empty()) return false;
  std::error_code error;
  return fs::equivalent(a, b, error);
}

void ExpandFolder(const std::string& root, const TFolderFilter& filter, TSourceList& list) {
  std::vector<fs::path> files;
  std::error_code error;
  fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    std::error_code kindError;
    if (walk->is_directory(kindError)) {
      if (SameFolder(walk->path(), filter.OutputFolder)) walk.disable_recursion_pending();
      continue;
    }
    if (walk->is_regular_file(kindError)) files.push_back(walk->path());
  }
  if (error) list.Errors.push_back({root, error.message()});
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    if (!IsMediaFileName(file.string()))
      list.Skipped.push_back({file.string(), "not a media file"});
    else if (IsOutputOfProfile(file, filter))
      list.Skipped.push_back({file.string(), "an output of this profile"});
    else
      list.Sources.push_back({file.string(), root});
  }
}
}  // namespace

bool IsMediaFileName(const std::string& path) {
  return MediaExtensions().contains(LowerCase(fs::path(path).extension().string()));
}

TSourceList ExpandSources(const std::vector<std::string>& names, const TFolderFilter& filter) {
  TSourceList list;
  for (const std::string& name : names) {
    std::error_code error;
    if (fs::is_directory(name, error))
      ExpandFolder(name, filter, list);
    else
      list.Sources.push_back({name, ""});
  }
  return list;
}

std::vector<TSource> ShardOf(const std::vector<TSource>& sources, int index, int count) {
  if (count <= 1) return sources;
  std::vector<TSource> shard;
  for (size_t position = index - 1; position < sources.size(); position += count)
    shard.push_back(sources[position]);
  return shard;
}

std::string MirroredSourcePath(const TSource& source, bool sameFolder,
                               const std::string& outputFolder) {
  if (sameFolder || source.Root.empty())
    return OutputSourcePath(source.Path, sameFolder, outputFolder);
  const fs::path relative = fs::path(source.Path).lexically_relative(source.Root);
  return (fs::path(outputFolder) / relative).string();
}

std::string PartialOutputName(const std::string& output) {
  const fs::path path(output);
  const std::string name = "." + path.stem().string() + ".part" + path.extension().string();
  return (path.parent_path() / name).string();
}

std::string FirstOutputName(const std::string& source, const std::string& extension,
                            const std::string& profileName) {
  const std::string base = source.substr(0, source.size() - ExtractFileExt(source).size());
  return base + " (" + profileName + ")" + extension;
}

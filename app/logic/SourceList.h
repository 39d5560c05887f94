#pragma once
// The sources of a batch: named files, and folders expanded into their
// media files; the shard of the list one machine converts; where each
// source's output goes.
#include <string>
#include <vector>

struct TSource {
  std::string Path;
  // The folder named on the command line that it was found in; empty for a
  // file named itself.
  std::string Root;
};

struct TSkippedFile {
  std::string Path;
  std::string Reason;
};

struct TSourceList {
  std::vector<TSource> Sources;
  std::vector<TSkippedFile> Skipped;  // found in a folder, not converted
  std::vector<TSkippedFile> Errors;   // folders that could not be read
};

// What a folder expansion leaves out besides files that are not media.
struct TFolderFilter {
  std::string OutputFolder;  // not entered (outputs written below a source folder)
  std::string ProfileName;   // files already named as this profile's outputs
  std::string Extension;
};

// By the name's extension, in any letter case.
bool IsMediaFileName(const std::string& path);

// Files as given; each folder replaced by its media files, recursively, in
// name order.
TSourceList ExpandSources(const std::vector<std::string>& names, const TFolderFilter& filter);

// The sources whose position modulo count is index - 1 (index 1 to count).
std::vector<TSource> ShardOf(const std::vector<TSource>& sources, int index, int count);

// The path an output name is built from: the source itself with sameFolder,
// else below the output folder, in the same sub-folder of it as the source
// is of its root.
std::string MirroredSourcePath(const TSource& source, bool sameFolder,
                               const std::string& outputFolder);

// The name a finished output is written under until it is complete, in the
// same folder and with the same extension: ".NAME.part.EXT".
std::string PartialOutputName(const std::string& output);

// The output name a source gets when nothing is in the way:
// "<source without extension> (<profile name>)<extension>".
std::string FirstOutputName(const std::string& source, const std::string& extension,
                            const std::string& profileName);

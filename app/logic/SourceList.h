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

// The outputs of one profile: "stem (NAME).EXT", "stem (NAME [n]).EXT".
struct TOutputNaming {
  std::string ProfileName;
  std::string Extension;
};

// What a folder expansion leaves out besides files that are not media.
struct TFolderFilter {
  std::string OutputFolder;            // not entered (outputs written below a source folder)
  std::vector<TOutputNaming> Outputs;  // files already named as these profiles' outputs
};

// The extensions of the media files the program takes (".avi", ...), for
// the window's file dialog and every folder expansion.
const std::vector<std::string>& VideoFileExtensions();
const std::vector<std::string>& AudioFileExtensions();

// By the name's extension, in any letter case.
bool IsMediaFileName(const std::string& path);

// Files as given; each folder replaced by its media files, recursively, in
// name order.
TSourceList ExpandSources(const std::vector<std::string>& names, const TFolderFilter& filter);

// The shard a source belongs to, 1 to count: by a stable hash of its path
// below the folder it was found in (or of the path as given), so that files
// added to or removed from the folder move no other file between shards.
int ShardOfSource(const TSource& source, int count);

// The path an output name is built from: the source itself with sameFolder,
// else below the output folder, in the same sub-folder of it as the source
// is of its root.
std::string MirroredSourcePath(const TSource& source, bool sameFolder,
                               const std::string& outputFolder);

#pragma once
// File queries, small path helpers, and the two steps of writing an output
// safely: a file of our own that nothing else can be standing at, and a
// publish that never replaces anything.
#include <cstdint>
#include <string>

bool FileExists(const std::string& fileName);

// Whether anything at all stands at the path: a file, a folder, a link
// (dangling ones included).
bool PathExists(const std::string& path);

// Size in bytes of an existing regular file; -1 when it does not exist or
// cannot be examined.
int64_t FileSizeOf(const std::string& fileName);

bool DeleteFile(const std::string& fileName);

// Whether this process may create files in the folder (it exists, and it is
// writable and searchable for us).
bool CanCreateFilesIn(const std::string& folder);

// Creates a new empty file "<prefix><random hex><suffix>" that did not
// exist before, never through a link (another process, or a link planted at
// the name, cannot make us write elsewhere). Returns its path, or empty with
// the system's reason in error.
std::string CreateUniqueFile(const std::string& prefix, const std::string& suffix,
                             std::string& error);

enum class TPublishResult { Published, NameTaken, Failed };

// Gives the file at from the name to, atomically, only when nothing stands
// at to; file systems without an atomic no-replace rename (NFS) get a hard
// link and the removal of the old name. error holds the reason of Failed.
TPublishResult PublishWithoutReplacing(const std::string& from, const std::string& to,
                                       std::string& error);

/*
 * POSIX file queries plus the two steps of publishing an output. CreateUniqueFile makes a fresh
 * file under a random name, and PublishWithoutReplacing later moves a file to its final name only
 * if that name is free.
 */
#include "Files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

bool FileExists(const std::string& fileName) {
  struct stat info {};
  return stat(fileName.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

int64_t FileSizeOf(const std::string& fileName) {
  struct stat info {};
  if (stat(fileName.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return static_cast<int64_t>(info.st_size);
}

bool CanCreateFilesIn(const std::string& folder) {
  struct stat info {};
  return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         access(folder.c_str(), W_OK | X_OK) == 0;
}

bool DeleteFile(const std::string& fileName) {
  return unlink(fileName.c_str()) == 0;
}

namespace {
std::string RandomHex() {
  uint64_t value = 0;
  if (getrandom(&value, sizeof value, 0) != sizeof value)  // no entropy yet: still unique enough
    value = static_cast<uint64_t>(getpid()) << 32 ^ static_cast<uint64_t>(time(nullptr));
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

constexpr int UniqueNameAttempts = 100;
}  // namespace

std::string CreateUniqueFile(const std::string& prefix, const std::string& suffix,
                             std::string& error) {
  for (int attempt = 0; attempt < UniqueNameAttempts; ++attempt) {
    std::string path = prefix;
    path += RandomHex();
    path += suffix;
    // O_EXCL makes creation fail with EEXIST when the name is taken, which leads to another random
    // name. O_NOFOLLOW refuses a link at the name. Any other error ends the search at once.
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file >= 0) {
      close(file);
      return path;
    }
    if (errno != EEXIST) {
      error = std::strerror(errno);
      return "";
    }
  }
  error = "no free file name";
  return "";
}

TPublishResult PublishWithoutReplacing(const std::string& from, const std::string& to,
                                       std::string& error) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return TPublishResult::Published;
  if (errno == EEXIST) return TPublishResult::NameTaken;
  // These errors mean the kernel or file system lacks the no-replace rename. A hard link is made
  // instead and the old name removed, so for a moment both names point at the same file.
  if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
    // link() fails when the name exists, atomically, on every file system.
    if (link(from.c_str(), to.c_str()) == 0) {
      unlink(from.c_str());
      return TPublishResult::Published;
    }
    if (errno == EEXIST) return TPublishResult::NameTaken;
  }
  // errno comes from whichever call failed last, renameat2 or link.
  error = std::strerror(errno);
  return TPublishResult::Failed;
}

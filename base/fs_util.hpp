#pragma once
// Small file-system helpers used across the system.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vorna {

// The working directory with "/" appended unless it already ends in "/"; "" when unknown.
std::string currentDir();

// True only when `path` names an existing entry that is not a directory.
bool fileExists(const std::string& path);

// Creates directory `path` and any missing parents with `mode` (less the umask), as
// `mkdir -p` does. True when it exists as a directory afterwards.
bool makeDirectories(const std::string& path, mode_t mode);

// One version of a file: a file replaced by a rename has another inode, one rewritten in place
// another size or modification time.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNanos = 0;
  bool operator==(const FileVersion&) const = default;
};

// The version of `path` (links followed) when it is a regular file; nullopt otherwise.
std::optional<FileVersion> regularFileVersion(const std::string& path);

}  // namespace vorna

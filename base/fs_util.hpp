#pragma once
// Small file-system helpers used across the system.
#include <sys/types.h>

#include <string>

namespace vorna {

// The working directory with "/" appended unless it already ends in "/"; "" when unknown.
std::string currentDir();

// True only when `path` names an existing entry that is not a directory.
bool fileExists(const std::string& path);

// Creates directory `path` and any missing parents with `mode` (less the umask), as
// `mkdir -p` does. True when it exists as a directory afterwards.
bool makeDirectories(const std::string& path, mode_t mode);

}  // namespace vorna

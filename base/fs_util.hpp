#pragma once
// Small file-system helpers used across the system.
#include <string>

namespace vorna {

// The working directory with "/" appended unless it already ends in "/"; "" when unknown.
std::string currentDir();

// True only when `path` names an existing entry that is not a directory.
bool fileExists(const std::string& path);

}  // namespace vorna

#pragma once
// Replacing files so that a crash leaves the old version or the new one, never half of either:
// the new content is staged beside its destination under a temporary name, flushed to disk,
// renamed over the destination, and the rename made durable by flushing the directory.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace vorna {

// A staged file: `path` on success; else the failed step ("open", "chmod", "write", "sync" or
// "close") and its errno, with nothing left behind.
struct StagedFile {
  std::string path;
  const char* failedStep = nullptr;
  int error = 0;
  bool ok() const { return failedStep == nullptr; }
};

// Writes `content` with permissions `mode` to a new file named `destination` + ".XXXXXX"
// (mkstemp's pattern, in the destination's own directory, so that the rename installing it stays
// on one file system) and flushes it with fsync. The file is never readable beyond `mode`.
StagedFile stageFile(const std::string& destination, std::string_view content, mode_t mode);

// Flushes the directory holding `path`, so that a rename into it survives a power cut.
// Returns 0 or the errno of the failure.
int syncParentDirectory(const std::string& path);

// True when `name` is `destinationName` + "." + six letters or digits: a file `stageFile` made
// for that destination.
bool isStagedName(std::string_view name, std::string_view destinationName);

// Removes the regular files staged for `destination` (as `isStagedName` tells) that a crash
// left in its directory. Only for a moment when no one stages files for that destination.
void removeStagedLeftovers(const std::string& destination);

}  // namespace vorna

/*
 * Covers the steps around an atomic replacement, except the rename itself. stageFile hands back
 * the path of a flushed temporary file; once that is renamed, syncParentDirectory flushes the
 * directory entry. removeStagedLeftovers recognises files that never got that far by their name,
 * through isStagedName.
 */
#include "base/durable_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_io.hpp"

namespace vorna {
namespace {

// The directory part of `path` with its trailing "/", or "./" for a bare name.
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

bool isLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

StagedFile stageFile(const std::string& destination, std::string_view content, mode_t mode) {
  StagedFile staged;
  std::string temporary = destination + ".XXXXXX";
  // mkstemp creates the file with mode 0600; a wider `mode` is applied before any byte is in.
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    staged.failedStep = "open";
    staged.error = errno;
    return staged;
  }
  // Copies errno before close and unlink, which may overwrite it.
  auto abandon = [&](const char* step) {
    staged.failedStep = step;
    staged.error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return staged;
  };
  // fchmod is not subject to the umask, so the file gets exactly these permission bits.
  if ((mode & 07777) != 0600 && ::fchmod(fd, mode & 07777) != 0) return abandon("chmod");
  if (!writeAll(fd, content)) return abandon("write");
  if (::fsync(fd) != 0) return abandon("sync");
  // A failed close is not sent through abandon, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    staged.failedStep = "close";
    staged.error = errno;
    ::unlink(temporary.c_str());
    return staged;
  }
  staged.path = std::move(temporary);
  return staged;
}

int syncParentDirectory(const std::string& path) {
  int fd = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

bool isStagedName(std::string_view name, std::string_view destinationName) {
  // The 7 is the dot plus six characters: for "a.conf" (6) only names of 13 characters, such as
  // "a.conf.Xy12Z9", go on to the character check.
  if (name.size() != destinationName.size() + 7 || !name.starts_with(destinationName) ||
      name[destinationName.size()] != '.') {
    return false;
  }
  for (char c : name.substr(destinationName.size() + 1)) {
    if (!isLetterOrDigit(c)) return false;
  }
  return true;
}

void removeStagedLeftovers(const std::string& destination) {
  const std::string dir = directoryOf(destination);
  // For a bare name rfind gives npos, and npos + 1 wraps to 0, so the whole string is the name.
  const std::string_view name = std::string_view(destination).substr(destination.rfind('/') + 1);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* entry = ::readdir(d)) {
    if (!isStagedName(entry->d_name, name)) continue;
    // Only regular files: a directory or link under such a name is not ours.
    struct stat st {};
    const std::string path = dir + entry->d_name;
    // lstat looks at the entry itself, where stat would follow a link and report its target.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
  ::closedir(d);
}

}  // namespace vorna

/*
 * Thin wrappers over stat, mkdir and getcwd that turn failures into an empty or false result.
 */
#include "base/fs_util.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace vorna {

std::string currentDir() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return {};
  std::string dir(buffer);
  if (dir.empty()) return {};
  if (dir.back() != '/') dir.push_back('/');
  return dir;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a dangling link counts as missing.
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

bool makeDirectories(const std::string& path, mode_t mode) {
  struct stat st {};
  if (path.empty()) return false;
  // The search starts at 1 to skip a leading slash: "/a/b/" makes "/a", then "/a/b", and stops at
  // the trailing slash.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    // EEXIST also covers a plain file of that name; the stat after the loop catches it as the last
    // component.
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (end == std::string::npos || end + 1 == path.size()) break;
  }
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<FileVersion> regularFileVersion(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileVersion{
      st.st_dev, st.st_ino, st.st_size,
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace vorna

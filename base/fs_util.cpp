#include "base/fs_util.hpp"

#include <sys/stat.h>
#include <unistd.h>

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
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

}  // namespace vorna

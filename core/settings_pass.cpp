#include "core/settings_pass.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/log.hpp"
#include "core/setting_defaults.hpp"

namespace vorna {
namespace {

// Opens and closes the directory: the pass only needs to know that it can be listed.
int listable(const std::string& dir) {
  if (dir.empty()) return ENOENT;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno;
  ::closedir(d);
  return 0;
}

std::int64_t fileStamp(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNanosPerSecond + st.st_mtim.tv_nsec;
}

}  // namespace

void updateSettings(Tables& tables, bool periodic) {
  auto [startDir, configName] = tables.read([](const Tables& t) {
    return std::pair{std::string(t.setting("A")), std::string(t.setting("N"))};
  });
  if (int err = listable(startDir); err != 0) {
    logLine("Start dir: " + startDir + " " + std::strerror(err));
    return;
  }
  std::int64_t stamp = fileStamp(startDir + configName);
  bool changed = tables.write([&](Tables& t) {
    if (stamp == t.configStamp) return false;
    t.configStamp = stamp;
    // Until the configuration document is read, a present file applies the defaults too.
    applyAllSettingDefaults(t);
    return true;
  });
  if (changed) logLine("Default settings applied.");
}

}  // namespace vorna

// Loads arbitrary bytes as vorna.config into fresh tables over a start directory holding a few
// sites, then checks that what was accepted saves as a document that parses and loads again.
// Any crash, sanitizer report or unreadable saved document stops the run.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "config/config_document.hpp"
#include "config/config_loading.hpp"
#include "core/setting_defaults.hpp"
#include "core/shared_tables.hpp"
#include "core/startup.hpp"

namespace {

std::string startDir;

void seed(vorna::Tables& tables) {
  vorna::initializeTables(
      tables, [](const char*) -> std::optional<std::string> { return std::nullopt; }, 0);
  vorna::applyAllSettingDefaults(tables);
  tables.settings.startDir = startDir;
}

void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/vorna-config-fuzz-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  startDir = std::string(pattern) + "/";
  std::atexit([] { std::filesystem::remove_all(startDir); });
  for (const char* d : {"a.com/@", "a.com/www/@", "#.b.org/@", "#.b.org/#/@", "c.net/@"}) {
    std::filesystem::create_directories(startDir + d);
  }
  // The loader prints its lines on standard output; keep the fuzzer's own report readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = startDir + "vorna.config";
  writeFile(path, data, size);
  const vorna::config::ConfigActions actions;

  vorna::SharedTables first;
  first.write(seed);
  vorna::config::readSiteConfigFrom(first, path, actions);
  const std::string saved =
      first.read([](const vorna::Tables& t) { return vorna::createDefaultConfig(t, true, false); });
  if (!nlohmann::json::accept(saved)) {
    std::fprintf(stderr, "saved document is not valid JSON:\n%s\n", saved.c_str());
    std::abort();
  }

  // The saved document loads again, and saving that gives the same settings object.
  writeFile(path, reinterpret_cast<const std::uint8_t*>(saved.data()), saved.size());
  vorna::SharedTables second;
  second.write(seed);
  const std::string firstDir =
      first.read([](const vorna::Tables& t) { return t.settings.startDir; });
  second.write([&firstDir](vorna::Tables& t) { t.settings.startDir = firstDir; });
  vorna::config::readSiteConfigFrom(second, path, actions);
  const std::string again = second.read(
      [](const vorna::Tables& t) { return vorna::createDefaultConfig(t, true, false); });
  const auto settingsOf = [](const std::string& document) {
    return nlohmann::json::parse(document).at(".").dump();
  };
  if (settingsOf(saved) != settingsOf(again)) {
    std::fprintf(stderr, "settings changed on the round trip:\n%s\n%s\n", saved.c_str(),
                 again.c_str());
    std::abort();
  }
  return 0;
}

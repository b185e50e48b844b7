#include "core/settings_pass.hpp"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "core/setting_defaults.hpp"

namespace vorna {
namespace {

std::int64_t fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNanosPerSecond + st.st_mtim.tv_nsec;
}

std::pair<std::string, std::string> settingPair(const SharedTables& tables,
                                                std::string Settings::*first,
                                                std::string Settings::*second) {
  return tables.read([first, second](const Tables& t) {
    return std::pair{t.settings.*first, t.settings.*second};
  });
}

// One pass; the caller holds the pass lock.
void runPass(SharedTables& tables, const SiteHooks& hooks, bool periodic) {
  if (periodic) checkSites(tables, hooks);

  auto [startDir, configName] = settingPair(tables, &Settings::startDir, &Settings::configFile);
  std::vector<std::string> names;
  if (int err = listDirectory(startDir, names); err != 0) {
    logLine("Start dir: " + startDir + " " + std::strerror(err));
    return;
  }

  const std::int64_t stamp = fileStamp(startDir + configName);
  bool changed = tables.write([stamp](Tables& t) {
    if (stamp == t.configStamp) return false;
    t.configStamp = stamp;
    return true;
  });
  if (changed) {
    if (hooks.readSiteConfigFrom) {
      hooks.readSiteConfigFrom(tables, startDir + configName);
    } else {
      tables.write([](Tables& t) { applyAllSettingDefaults(t); });
    }
    logLine(stamp != 1 ? "Config file updated, readed and settings applied."
                       : "Default settings applied.");
  }

  // Reading the file may have moved A: the names listed above are looked up under the new one.
  auto [siteDir, contentDir] = settingPair(tables, &Settings::startDir, &Settings::contentFolder);
  auto found = scanSiteDirectories(siteDir, contentDir, names);
  if (found.empty()) return;
  for (const auto& [site, subdomain] : found) {
    const bool added = tables.write([&](Tables& t) {
      if (siteRegistered(t, site, subdomain)) return false;
      constructSite(t, site, subdomain);
      return true;
    });
    if (!added) continue;
    // The option actions take the lock themselves, around their own steps.
    if (hooks.applyHostOptions) hooks.applyHostOptions(tables, site, subdomain);
    // Printed here, after the options, so that it follows whatever applying them printed.
    if (periodic) {
      logLine("Site \"" + hostKey(site, subdomain) +
              "\" added to filesystem and enabled on server.");
    }
  }
}

void clearRegistry(Tables& t) {
  t.siteTree.clear();
  t.hostOptions.clear();
  t.hostMimes.clear();
  t.hostHeaders.clear();
  t.hostPreprocessors.clear();
  t.hostIndexes.clear();
  t.aliasTable.clear();
}

// What the rebuilt tables take from the live ones when they are swapped in: what changed
// meanwhile without going through a pass. Sessions and the rate window are the live ones;
// denials made meanwhile are kept beside those the configuration file gave.
void keepLiveState(Tables& rebuilt, Tables& live) {
  rebuilt.rateWindow = live.rateWindow;
  rebuilt.rateWindows = std::move(live.rateWindows);
  rebuilt.consoleSessions = std::move(live.consoleSessions);
  for (auto& [address, until] : live.deniedIps) {
    auto [it, added] = rebuilt.deniedIps.emplace(address, until);
    if (!added && it->second < until) it->second = until;
  }
}

}  // namespace

void updateSettings(SharedTables& tables, const SiteHooks& hooks, bool periodic) {
  tables.exclusivePass([&] { runPass(tables, hooks, periodic); });
}

void rebuildSiteRegistry(SharedTables& tables, const SiteHooks& hooks) {
  tables.exclusivePass([&] {
    // The new registry is built in tables of its own, with every action the pass runs, while
    // requests go on reading the old one; then it replaces the old one in a single hold.
    SharedTables aside;
    Tables start = tables.read([](const Tables& t) { return t; });
    clearRegistry(start);
    aside.write([&start](Tables& t) { t = std::move(start); });
    if (hooks.holdCertificateRequests) hooks.holdCertificateRequests();
    if (hooks.clearCertificates) aside.write([&hooks](Tables& t) { hooks.clearCertificates(t); });
    runPass(aside, hooks, true);
    Tables rebuilt = aside.write([](Tables& t) { return std::move(t); });
    tables.write([&rebuilt](Tables& live) {
      keepLiveState(rebuilt, live);
      live = std::move(rebuilt);
    });
    // Certificate requests made for the new hosts start now that those hosts are in force.
    if (hooks.releaseCertificateRequests) hooks.releaseCertificateRequests();
  });
}

}  // namespace vorna

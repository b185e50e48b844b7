#include "core/settings_pass.hpp"

#include <sys/stat.h>

#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "core/host_names.hpp"
#include "core/setting_defaults.hpp"
#include "core/site_changes.hpp"

namespace vorna {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using SiteNames = std::set<std::string, std::less<>>;

std::int64_t fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNanosPerSecond + st.st_mtim.tv_nsec;
}

// The settings a pass works with, read in one hold.
struct PassSettings {
  std::string startDir;
  std::string configFile;
  std::string contentFolder;

  bool sameDirectories(const PassSettings& other) const {
    return startDir == other.startDir && contentFolder == other.contentFolder;
  }
};

PassSettings passSettings(const SharedTables& tables) {
  return tables.read([](const Tables& t) {
    return PassSettings{t.settings.startDir, t.settings.configFile, t.settings.contentFolder};
  });
}

// Step 3: reads the configuration file when its stamp changed.
void readChangedConfig(SharedTables& tables, const SiteHooks& hooks, const PassSettings& s) {
  const std::int64_t stamp = fileStamp(s.startDir + s.configFile);
  bool changed = tables.write([stamp](Tables& t) {
    if (stamp == t.configStamp) return false;
    t.configStamp = stamp;
    return true;
  });
  if (!changed) return;
  if (hooks.readSiteConfigFrom) {
    hooks.readSiteConfigFrom(tables, s.startDir + s.configFile);
  } else {
    tables.write([](Tables& t) { applyAllSettingDefaults(t); });
  }
  logLine(stamp != 1 ? "Config file updated, readed and settings applied."
                     : "Default settings applied.");
}

// Step 4: registers the pairs of `found` that are not registered yet, in order. With
// `rootsChecked`, discovery read each site directory after its watch was in place, listing it
// and opening its content folder, which is all the check of a root pair does: a root registered
// here needs no check at the next pass.
void registerFound(SharedTables& tables, const SiteHooks& hooks, bool periodic, const Pairs& found,
                   bool rootsChecked) {
  for (const auto& [site, subdomain] : found) {
    const bool added = tables.write([&](Tables& t) {
      if (siteRegistered(t, site, subdomain)) return false;
      const bool noted = t.registryChanges.contains(site);
      constructSite(t, site, subdomain);
      if (rootsChecked && subdomain.empty() && !noted) t.registryChanges.erase(site);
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

TextMap<RegistryChange> takeRegistryChanges(SharedTables& tables) {
  return tables.write([](Tables& t) { return std::exchange(t.registryChanges, {}); });
}

// The sites that lost pairs, which the discovery about to run accounts for; additions are left
// for the checks of the next pass.
SiteNames takeRemovals(SharedTables& tables) {
  return tables.write([](Tables& t) {
    SiteNames sites;
    for (auto it = t.registryChanges.begin(); it != t.registryChanges.end();) {
      if (!it->second.removed) {
        ++it;
        continue;
      }
      sites.insert(it->first);
      it->second.removed = false;
      it = it->second.added ? std::next(it) : t.registryChanges.erase(it);
    }
    return sites;
  });
}

// Every site examined: the registered pairs checked (periodic passes), the start directory
// listed and every directory in it looked at. With `changes`, watching starts afresh first, so
// that the following passes examine only what changed.
void runFullPass(SharedTables& tables, const SiteHooks& hooks, bool periodic,
                 SiteChanges* changes) {
  const PassSettings before = passSettings(tables);
  std::vector<std::string> names;
  int listed = -1;
  if (changes) {
    // The watches go in place before any directory is read, so that whatever changes after
    // the reads shows up at the next pass.
    listed = changes->start(before.startDir, before.contentFolder, names);
    if (changes->watching()) {
      for (const std::string& name : names) changes->watchSite(name);
      // Without the checks below, the pairs registered so far are checked at the next pass.
      if (!periodic) {
        tables.write([](Tables& t) {
          for (const auto& entry : t.siteTree) t.registryChanges[entry.first].added = true;
        });
      }
    }
  }
  if (periodic) {
    takeRegistryChanges(tables);  // every pair is checked and every site looked at below
    for (const std::string& site : checkSites(tables, hooks)) {
      if (changes) changes->keepPending(changeWildcards(site));
    }
  }
  if (listed != 0) {
    if (int err = listDirectory(before.startDir, names); err != 0) {
      logLine("Start dir: " + before.startDir + " " + std::strerror(err));
      return;
    }
  }
  readChangedConfig(tables, hooks, before);
  // Reading the file may have moved A: the names listed above are looked up under the new one.
  const PassSettings after = passSettings(tables);
  if (changes && !after.sameDirectories(before)) changes->stop();
  takeRemovals(tables);
  registerFound(tables, hooks, periodic,
                scanSiteDirectories(after.startDir, after.contentFolder, names),
                changes && changes->watching());
  if (changes) {
    for (const std::string& name : names) changes->examined(name);
  }
}

// Only what may have changed examined: the sites named by an event, those whose pairs were
// registered (checked) or removed (looked for again) since the last pass, and those that cannot
// be watched. Every other site was examined by an earlier pass, its directories watched since
// without an event and its pairs left alone, so the full pass would find each of its pairs in
// place and nothing new in its directories. The steps keep their order, and the sites examined
// keep theirs within each step, so the lines are those of the full pass.
void runWatchedPass(SharedTables& tables, const SiteHooks& hooks, SiteChanges& changes,
                    const PassSettings& before) {
  std::set<std::string> examine(changes.pending().begin(), changes.pending().end());
  for (const std::string& name : examine) changes.watchSite(name);
  SiteNames check;
  for (const std::string& name : examine) check.insert(putWildcards(name));
  for (const auto& [site, change] : takeRegistryChanges(tables)) {
    if (change.added) check.insert(site);
    if (change.removed) examine.insert(changeWildcards(site));
  }
  for (const std::string& site : checkSites(tables, hooks, check)) {
    changes.keepPending(changeWildcards(site));
  }
  // No listing of the start directory: it was listed when watching began, and its watch has
  // seen every change since.
  readChangedConfig(tables, hooks, before);
  const PassSettings after = passSettings(tables);
  std::vector<std::string> names;
  if (after.sameDirectories(before)) {
    for (const std::string& site : takeRemovals(tables)) examine.insert(changeWildcards(site));
    names.assign(examine.begin(), examine.end());
  } else {
    // The file moved A or changed the content folder: as in the full pass, every name of the
    // start directory is looked up under the new settings, and watching starts again next time.
    changes.stop();
    takeRemovals(tables);
    if (listDirectory(before.startDir, names) != 0) names.clear();
  }
  registerFound(tables, hooks, true,
                scanSiteDirectories(after.startDir, after.contentFolder, names),
                changes.watching());
  for (const std::string& name : examine) changes.examined(name);
}

// The sites removed are noted, since the old pairs go without `deleteSite`.
void clearRegistry(Tables& t) {
  for (const auto& entry : t.siteTree) t.registryChanges[entry.first].removed = true;
  t.siteTree.clear();
  t.hostOptions.clear();
  t.hostMimes.clear();
  t.hostHeaders.clear();
  t.hostPreprocessors.clear();
  t.hostIndexes.clear();
  t.aliasTable.clear();
}

// What the rebuilt tables take from the live ones when they are swapped in: what changed
// meanwhile without going through a pass. Sessions and the shared rate window are the live ones
// (the per-address windows live beside the tables and are not rebuilt); denials made meanwhile
// are kept beside those the configuration file gave, and registry changes noted meanwhile beside
// those of the rebuild.
void keepLiveState(Tables& rebuilt, Tables& live) {
  rebuilt.rateWindow = live.rateWindow;
  rebuilt.consoleSessions = std::move(live.consoleSessions);
  for (auto& [address, until] : live.deniedIps) {
    auto [it, added] = rebuilt.deniedIps.emplace(address, until);
    if (!added && it->second < until) it->second = until;
  }
  for (const auto& [site, change] : live.registryChanges) {
    RegistryChange& noted = rebuilt.registryChanges[site];
    noted.added = noted.added || change.added;
    noted.removed = noted.removed || change.removed;
  }
}

}  // namespace

void updateSettings(SharedTables& tables, const SiteHooks& hooks, bool periodic,
                    SiteChanges* changes) {
  tables.exclusivePass([&] {
    if (periodic && changes) {
      const PassSettings settings = passSettings(tables);
      if (changes->resume(settings.startDir, settings.contentFolder)) {
        return runWatchedPass(tables, hooks, *changes, settings);
      }
    }
    runFullPass(tables, hooks, periodic, changes);
  });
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
    runFullPass(aside, hooks, true, nullptr);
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

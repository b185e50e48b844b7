/*
 * Keeps the registry of sites in step with the directories on disk, where a site or subdomain
 * counts as present when its directory and the content folder inside it can be listed. Directory
 * names and host names are converted into each other through the wildcard helpers. File-system
 * work is done on values copied out of the tables, and the outcome is applied afterwards in a
 * write hold. Registration and removal update the site tree together with the per-host tables
 * keyed by `hostKey`, and record the site in `registryChanges`.
 */
#include "core/site_registry.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/log.hpp"
#include "core/host_names.hpp"

namespace vorna {
namespace {

// 0 when `dir` can be listed, else the errno of the failure (ENOENT for an empty path).
int listError(const std::string& dir) {
  if (dir.empty()) return ENOENT;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno;
  ::closedir(d);
  return 0;
}

bool listable(const std::string& dir) { return listError(dir) == 0; }

// Only these say that a directory is not there; anything else (too many open files, an I/O
// error, a permission lost for a moment) says nothing about whether the site still exists.
bool meansGone(int error) { return error == ENOENT || error == ENOTDIR; }

// `stat` follows symbolic links and needs no read permission on the directory itself, so this
// accepts a directory that `listError` refuses with EACCES.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Steps 1 to 3 of `siteDirectoryCheck`: the name and the directories, no table involved.
// `listFailure` receives the errno when a directory could not be listed.
ActionResult checkDirectories(const std::string& startDir, const std::string& contentDir,
                              const std::string& site, const std::string& subdomain,
                              int* listFailure = nullptr) {
  // A bad name returns before `listFailure` is touched, so a caller that set it to 0 can tell a
  // refused name from a directory that failed to list.
  if (!pairNameOk(site, subdomain)) {
    return {false, "Nombre incorrecto de directorio de sitio"};
  }
  std::string d = changeWildcards(site);
  if (!subdomain.empty()) d += "/" + changeWildcards(subdomain);
  // `d` is appended directly, so `startDir` has to end in a slash.
  if (int error = listError(startDir + d); error != 0) {
    if (listFailure) *listFailure = error;
    return {false, "Directorio de sitio inexistente: " + d};
  }
  if (int error = listError(startDir + d + "/" + contentDir); error != 0) {
    if (listFailure) *listFailure = error;
    return {false, "Directorio de contenido de sitio inexistente: " + d + "/" + contentDir};
  }
  return {true, "Directorio de sitio procesado"};
}

// Removes the per-host entries of one host; its certificate goes first, since removing it
// reads the host's S option.
void removeHost(Tables& t, const SiteHooks& hooks, const std::string& host) {
  if (hooks.deleteCertificate) hooks.deleteCertificate(t, host);
  t.hostPreprocessors.erase(host);
  t.hostIndexes.erase(host);
  t.hostOptions.erase(host);
  t.hostMimes.erase(host);
  t.hostHeaders.erase(host);
  // Aliases are keyed by the alias, not by its target, so the whole table is scanned for entries
  // pointing at this host.
  std::erase_if(t.aliasTable, [&host](const auto& alias) { return alias.second == host; });
}

using SiteNames = std::set<std::string, std::less<>>;

// `checkSites` over every pair, or over the pairs of `only`'s sites.
SiteNames checkPairs(SharedTables& tables, const SiteHooks& hooks, const SiteNames* only) {
  struct Snapshot {
    std::string startDir;
    std::string contentDir;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  // The pairs are copied so that the directory checks below run without the lock.
  Snapshot snap = tables.read([only](const Tables& t) {
    Snapshot s{std::string(t.settings.startDir), std::string(t.settings.contentFolder), {}};
    const auto addPairs = [&s](const std::string& site, const TextMap<RewriteTable>& subdomains) {
      for (const auto& entry : subdomains) s.pairs.emplace_back(site, entry.first);
    };
    if (only == nullptr) {
      for (const auto& [site, subdomains] : t.siteTree) addPairs(site, subdomains);
    } else {
      // Both sets are in the same order, so the pairs come in the order of the whole registry.
      for (const std::string& site : *only) {
        // A name in `only` that has no registered pairs is skipped, since there is nothing to
        // remove for it.
        if (auto it = t.siteTree.find(site); it != t.siteTree.end()) addPairs(site, it->second);
      }
    }
    return s;
  });
  // Every pair is checked on its own, so a subdomain of a site whose root fails gets its own
  // line when its own directories are gone too.
  std::vector<std::pair<std::string, std::string>> failed;
  // Sites with at least one undecided pair, returned so that the caller can tell them from sites
  // that were settled.
  SiteNames kept;
  int undecided = 0;  // the first error that left a pair in place
  for (const auto& [site, subdomain] : snap.pairs) {
    int listFailure = 0;
    if (checkDirectories(snap.startDir, snap.contentDir, site, subdomain, &listFailure).ok) {
      continue;
    }
    // A `listFailure` still at 0 means the name itself was refused, and such a pair is removed
    // like one whose directory has gone. An error such as EMFILE or EACCES leaves the pair
    // registered.
    if (listFailure != 0 && !meansGone(listFailure)) {
      if (undecided == 0) undecided = listFailure;
      kept.insert(site);
      continue;
    }
    failed.emplace_back(site, subdomain);
  }
  if (undecided != 0) {
    logErrorLine(std::string("Sites kept: their directories could not be listed: ") +
                 std::strerror(undecided));
  }
  if (failed.empty()) return kept;
  // The registry may have changed since the snapshot, which `deleteSite` tolerates: it skips what
  // is no longer in the tree. Within a site the empty subdomain sorts first, so a failed root
  // takes the whole site out before its failed subdomains are reached, and those still get their
  // own log line.
  tables.write([&](Tables& t) {
    for (const auto& [site, subdomain] : failed) {
      deleteSite(t, hooks, site, subdomain);
      logLine("Site \"" + hostKey(site, subdomain) +
              "\" deleted from filesystem and disabled on server.");
    }
  });
  return kept;
}

}  // namespace

// The name is judged as the complete host: subdomain "blog" of site "example.com" is checked as
// "blog.example.com".
bool pairNameOk(std::string_view site, std::string_view subdomain) {
  // A wildcard site inside a subdomain's host name is written with "x" so that the whole name
  // can pass `hostOk`.
  if (subdomain.empty()) return hostOk(site).ok;
  return hostOk(std::string(subdomain) + "." + changeWildcards(site, "x")).ok;
}

std::string hostKey(std::string_view site, std::string_view subdomain) {
  if (subdomain.empty()) return std::string(site);
  std::string key;
  key.reserve(subdomain.size() + 1 + site.size());
  key.append(subdomain).append(".").append(site);
  return key;
}

// The result ends in a slash, so a file name can be appended directly: start directory "/srv/",
// site "example.com" and subdomain "blog" give "/srv/example.com/blog/".
std::string hostDirectory(const Tables& tables, std::string_view site, std::string_view subdomain) {
  std::string dir(tables.settings.startDir);
  dir += changeWildcards(site);
  dir += '/';
  if (!subdomain.empty()) {
    dir += changeWildcards(subdomain);
    dir += '/';
  }
  return dir;
}

// The site's root is the entry with an empty subdomain, so a site present only through its
// subdomains is not registered under "".
bool siteRegistered(const Tables& tables, std::string_view site, std::string_view subdomain) {
  auto it = tables.siteTree.find(site);
  return it != tables.siteTree.end() && it->second.find(subdomain) != it->second.end();
}

// Assigns fresh values, so calling it for a registered pair would discard its rewrite table and
// host options. Callers check `siteRegistered` first, in the same hold.
void constructSite(Tables& t, const std::string& site, const std::string& subdomain) {
  t.siteTree[site][subdomain] = RewriteTable{};
  t.registryChanges[site].added = true;
  std::string host = hostKey(site, subdomain);
  t.hostPreprocessors[host] = {};
  t.hostIndexes[host] = {};
  t.hostMimes[host] = {};
  t.hostHeaders[host] = {};
  t.hostOptions[host] = HostOptions{};
}

// An empty subdomain removes the site with all its subdomains, any other value just that pair.
// `site` is read again after the tree entry is erased, so it must not refer to the key stored in
// the tree.
void deleteSite(Tables& t, const SiteHooks& hooks, const std::string& site,
                const std::string& subdomain) {
  auto it = t.siteTree.find(site);
  if (!subdomain.empty()) {
    if (it != t.siteTree.end() && it->second.erase(subdomain) != 0) {
      t.registryChanges[site].removed = true;
    }
    // Runs even when the pair was not in the tree, clearing any per-host entries left under that
    // name.
    removeHost(t, hooks, hostKey(site, subdomain));
    return;
  }
  if (it == t.siteTree.end()) return;
  // The subdomain names live in the tree entry, so the hosts are cleaned up before it is erased.
  for (const auto& entry : it->second) removeHost(t, hooks, hostKey(site, entry.first));
  t.siteTree.erase(it);
  t.registryChanges[site].removed = true;
}

ActionResult siteDirectoryCheck(SharedTables& tables, bool create, const std::string& site,
                                const std::string& subdomain) {
  auto [startDir, contentDir] = tables.read([](const Tables& t) {
    return std::pair{t.settings.startDir, t.settings.contentFolder};
  });
  ActionResult result = checkDirectories(startDir, contentDir, site, subdomain);
  if (result.ok && create) {
    tables.write([&](Tables& t) {
      // Looked up again under the write hold, because another thread may have registered the pair
      // while the directories were being checked.
      if (!siteRegistered(t, site, subdomain)) constructSite(t, site, subdomain);
    });
  }
  return result;
}

const TextMap<SiteCheck>& siteCheckers() {
  static const TextMap<SiteCheck> checkers{{"/", siteDirectoryCheck}};
  return checkers;
}

// Keyed by the same names as `siteCheckers`, which is how a failed check finds its action; a check
// without an entry here simply has none.
const TextMap<SiteCheckFailureAction>& siteCheckFailureActions() {
  static const TextMap<SiteCheckFailureAction> actions{
      {"/", [](SharedTables&, const std::string&, const std::string&) {}}};
  return actions;
}

// Runs the checks in key order and stops at the first failure, after running its action. Each
// check is called with `create` set, so success also registers the pair. The result returned is
// that of the last check passed.
ActionResult siteExistenceResult(SharedTables& t, const std::string& site,
                                 const std::string& subdomain) {
  ActionResult passed{true, ""};
  for (const auto& [name, check] : siteCheckers()) {
    ActionResult result = check(t, true, site, subdomain);
    if (result.ok) {
      passed = std::move(result);
      continue;
    }
    auto action = siteCheckFailureActions().find(name);
    if (action != siteCheckFailureActions().end()) action->second(t, site, subdomain);
    return result;
  }
  return passed;
}

bool siteExistenceCheck(SharedTables& t, const std::string& site, const std::string& subdomain) {
  return siteExistenceResult(t, site, subdomain).ok;
}

std::set<std::string, std::less<>> checkSites(SharedTables& tables, const SiteHooks& hooks) {
  return checkPairs(tables, hooks, nullptr);
}

std::set<std::string, std::less<>> checkSites(SharedTables& tables, const SiteHooks& hooks,
                                              const std::set<std::string, std::less<>>& sites) {
  return checkPairs(tables, hooks, &sites);
}

int listDirectory(const std::string& dir, std::vector<std::string>& names) {
  names.clear();
  if (dir.empty()) return ENOENT;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno;
  // `readdir` returns null both at the end and on an error, and only errno tells them apart, so it
  // has to be 0 beforehand.
  errno = 0;
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved before `closedir`, which may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) {
    // A partial listing is dropped, so that entries not yet read are not taken for missing ones.
    names.clear();
    return err;
  }
  std::sort(names.begin(), names.end());
  return 0;
}

// Gives each site's root pair followed by its subdomains, in the order of `startNames`. A site
// whose directory or content folder cannot be listed is left out along with its subdomains.
std::vector<std::pair<std::string, std::string>> scanSiteDirectories(
    const std::string& startDir, const std::string& contentDir,
    const std::vector<std::string>& startNames) {
  std::vector<std::pair<std::string, std::string>> found;
  std::vector<std::string> subdirs;
  for (const std::string& dir : startNames) {
    std::string site = putWildcards(dir);
    if (!hostOk(site).ok) continue;
    if (!listable(startDir + dir + "/" + contentDir)) continue;
    if (listDirectory(startDir + dir, subdirs) != 0) continue;
    found.emplace_back(site, "");
    for (const std::string& subdir : subdirs) {
      std::string sub = putWildcards(subdir);
      if (!pairNameOk(site, sub)) continue;
      // This also sorts out ordinary folders, the content folder among them: with content folder
      // "public", the entry "public" counts as a subdomain only if "public/public" is a directory.
      if (!isDirectory(startDir + dir + "/" + subdir + "/" + contentDir)) continue;
      found.emplace_back(site, sub);
    }
  }
  return found;
}

}  // namespace vorna

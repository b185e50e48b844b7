#pragma once
// The site registry kept in step with the start directory: registering and removing pairs
// (site, subdomain), the directory checks, and the hooks through which the configuration
// loader, the site option actions and the certificate list take part.
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/action_result.hpp"
#include "core/shared_tables.hpp"

namespace vorna {

// The calls the site registry makes into the subsystems built on top of it. main owns one
// instance and fills in what those subsystems provide; an empty function takes the default
// given with it.
struct SiteHooks {
  // `readSiteConfigFrom(path)`: reads and applies the configuration file.
  // Default: every setting goes back to its default.
  std::function<void(SharedTables& tables, const std::string& path)> readSiteConfigFrom;

  // Applies the current `hostOptions` of a newly discovered host through the "!" section action
  // with report off and loading on. Default: the host keeps its registration values.
  std::function<void(SharedTables& tables, const std::string& site, const std::string& subdomain)>
      applyHostOptions;

  // `deleteCertificate(host)`: removes the host's certificate from the TLS certificate list.
  // Called before the host's options are removed. Default: nothing to remove.
  std::function<void(Tables& tables, const std::string& host)> deleteCertificate;

  // Empties the HTTPS certificate list and the name-to-certificate map, when the sites
  // directory changes. Default: there is no certificate list.
  std::function<void(Tables& tables)> clearCertificates;

  // Bracket the rebuild of the registry aside: certificate requests made in between wait, and
  // start once the new registry is in force. Default: requests start at once.
  std::function<void()> holdCertificateRequests;
  std::function<void()> releaseCertificateRequests;
};

// The host key of a pair: the site for a root, else subdomain + "." + site.
std::string hostKey(std::string_view site, std::string_view subdomain);

// A pair's directory: start directory + site directory + "/" (+ subdomain directory + "/"),
// wildcards written "#".
std::string hostDirectory(const Tables& tables, std::string_view site, std::string_view subdomain);

// True when siteTree[site][subdomain] exists.
bool siteRegistered(const Tables& tables, std::string_view site, std::string_view subdomain);

// `constructSite`: registers the pair with an empty rewrite table, empty per-host tables and
// the registration values of the options; a registered pair gets all of them anew.
// `aliasTable` is not touched. The site is noted in `registryChanges` (added).
void constructSite(Tables& tables, const std::string& site, const std::string& subdomain);

// `deleteSite`: removes a subdomain's pair, or with subdomain "" the whole site: for each host
// removed, its certificate (through the hook), its per-host entries and every alias pointing to
// it. Prints nothing and touches no file. A site that lost a pair is noted in
// `registryChanges` (removed).
void deleteSite(Tables& tables, const SiteHooks& hooks, const std::string& site,
                const std::string& subdomain);

// The name check of a pair: `hostOk` of its host name, a wildcard site being written with "x"
// inside a subdomain's name.
bool pairNameOk(std::string_view site, std::string_view subdomain);

// `siteDirectoryCheck`: the name must pass `hostOk`, and the pair's directory under the start
// directory and its content folder must be listable; then, with `create`, an unregistered pair
// is registered. Succeeds with "Directorio de sitio procesado". The directories are examined
// outside the hold.
ActionResult siteDirectoryCheck(SharedTables& tables, bool create, const std::string& site,
                                const std::string& subdomain);

// `siteCheckers`: check name -> site check; its one entry "/" is `siteDirectoryCheck`.
using SiteCheck = std::function<ActionResult(SharedTables&, bool create, const std::string& site,
                                             const std::string& subdomain)>;
const TextMap<SiteCheck>& siteCheckers();

// `siteCheckFailureActions`: check name -> what runs when that check fails ("/": nothing).
using SiteCheckFailureAction =
    std::function<void(SharedTables&, const std::string& site, const std::string& subdomain)>;
const TextMap<SiteCheckFailureAction>& siteCheckFailureActions();

// `siteExistenceCheck`: runs every site check with create on, registering the pair when it
// passes; at the first failure runs that check's failure action and returns false.
bool siteExistenceCheck(SharedTables& tables, const std::string& site,
                        const std::string& subdomain);
// The same, answering with the failing check's result, or the last passing one.
ActionResult siteExistenceResult(SharedTables& tables, const std::string& site,
                                 const std::string& subdomain);

// `checkSites`: removes every registered pair whose directories fail `siteDirectoryCheck`,
// printing `Site "<host>" deleted from filesystem and disabled on server.` for each. Only a
// directory that is not there (ENOENT, ENOTDIR) removes a pair: when listing fails for another
// reason (too many open files, say) the pair stays for this pass and one line goes to standard
// error. The directories are checked outside the hold, the removals made in one. Returns the
// sites that kept a pair that way.
std::set<std::string, std::less<>> checkSites(SharedTables& tables, const SiteHooks& hooks);
// The same over the pairs of `sites` (`siteTree` keys) alone, in the same order.
std::set<std::string, std::less<>> checkSites(SharedTables& tables, const SiteHooks& hooks,
                                              const std::set<std::string, std::less<>>& sites);

// The names in directory `dir`, without "." and "..", in ascending byte order. Returns 0, or
// the errno of the failure (ENOENT for an empty path).
int listDirectory(const std::string& dir, std::vector<std::string>& names);

// Discovery over the start directory `startDir` (ending in "/"): for each name of
// `startNames` in order, the site it names when its directory and content directory
// `contentDir` can be listed and the name passes `hostOk`, followed by the subdomains found in
// that directory in ascending order of name. The pairs come in that order, roots with
// subdomain "". Touches no table.
std::vector<std::pair<std::string, std::string>> scanSiteDirectories(
    const std::string& startDir, const std::string& contentDir,
    const std::vector<std::string>& startNames);

}  // namespace vorna

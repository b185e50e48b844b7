#pragma once
// The console's site actions: create and delete sites and subdomains on disk and in the
// registry at once. Each checks the registry in one hold, works on the directories outside it
// and registers or removes in another hold, all under the pass lock, so a main-loop pass never
// sees half of it.
#include <string>

#include "base/action_result.hpp"
#include "core/shared_tables.hpp"
#include "core/site_registry.hpp"

namespace vorna::console {

// Directories the console creates get these permission bits (less the umask).
inline constexpr unsigned kConsoleDirectoryMode = 0766;

// `addSite`: creates startDir + dir(site) + "/@/" and registers the site with empty rules.
ActionResult addSite(SharedTables& tables, const std::string& site);

// `addSubdomain`: creates startDir + dir(site) + "/" + dir(subdomain) + "/@/" and registers it.
ActionResult addSubdomain(SharedTables& tables, const std::string& site,
                          const std::string& subdomain);

// `delSite`: removes the site's (subdomain "") or the subdomain's directory tree, then the
// registry entries with their certificates and aliases. A failed removal changes nothing in
// memory.
ActionResult delSite(SharedTables& tables, const SiteHooks& hooks, const std::string& site,
                     const std::string& subdomain);

// The content directory of a registered pair (startDir + dir(site) [+ "/" + dir(subdomain)] +
// "/@/"), or "" when the pair is not registered.
std::string registeredContentDirectory(const Tables& tables, const std::string& site,
                                       const std::string& subdomain);

}  // namespace vorna::console

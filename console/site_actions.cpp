/*
 * Adds and deletes sites and subdomains, keeping disk and registry in step. An add settles its
 * refusal or its target directory in one read hold, then passes the directory to
 * createAndRegister, which works on disk before it enters the pair. A delete likewise removes the
 * tree before the registry entries. Only copied strings leave a hold, so nothing refers into the
 * tables while the disk work runs unlocked.
 */
#include "console/site_actions.hpp"

#include <filesystem>
#include <optional>

#include "base/fs_util.hpp"
#include "core/host_names.hpp"
#include "serving/host_names.hpp"

namespace vorna::console {
namespace {

ActionResult done(std::string message) { return {true, std::move(message)}; }
ActionResult fail(std::string message) { return {false, std::move(message)}; }

// An empty subdomain stands for the site itself, here and in every function below.
std::string missingPairMessage(const std::string& subdomain) {
  return subdomain.empty() ? "Sitio inexistente" : "Subdominio inexistente";
}

// The content directory of a pair, registered or about to be.
std::string contentDirectory(const Tables& t, const std::string& site,
                             const std::string& subdomain) {
  // hostDirectory's result is joined without a separator, so it must end in "/"; the "/" added
  // here is the ending replaceContent requires.
  return hostDirectory(t, site, subdomain) + t.settings.contentFolder + "/";
}

// Creates `contentDir` and registers the pair unless it appeared meanwhile (`exists` gives
// the answer then).
ActionResult createAndRegister(SharedTables& tables, const std::string& contentDir,
                               const std::string& site, const std::string& subdomain,
                               const char* exists, const char* added) {
  // Disk comes first, so a failure here leaves the registry untouched. The pair is looked up again
  // in the write hold because the caller's check was made in a hold already released; when that
  // refuses, the directories just made stay.
  if (!makeDirectories(contentDir, kConsoleDirectoryMode)) return fail("Error al crear");
  return tables.write([&](Tables& t) {
    if (siteRegistered(t, site, subdomain)) return fail(exists);
    constructSite(t, site, subdomain);
    return done(added);
  });
}

}  // namespace

std::string registeredContentDirectory(const Tables& t, const std::string& site,
                                       const std::string& subdomain) {
  if (!siteRegistered(t, site, subdomain)) return {};
  return contentDirectory(t, site, subdomain);
}

ActionResult addSite(SharedTables& tables, const std::string& site) {
  return tables.exclusivePass([&] {
    struct Check {
      // Empty means the add may go on, and only then is contentDir filled.
      std::optional<ActionResult> refusal;
      std::string contentDir;
    };
    Check check = tables.read([&](const Tables& t) -> Check {
      if (siteRegistered(t, site, "")) return {fail("Sitio existente."), {}};
      if (ActionResult name = hostOk(site); !name.ok) return {name, {}};
      // A name some registered site already serves through one of its subdomains is taken.
      serving::WildcardMatch siteMatch = serving::detectWildcards(t, site, "");
      if (siteMatch.found) {
        // A match for the site part alone does not refuse the name; what that match left over must
        // also match under the site it found.
        serving::WildcardMatch subdomainMatch =
            serving::detectWildcards(t, siteMatch.left, siteMatch.key);
        if (subdomainMatch.found) {
          return {fail("Coincidencia con sitio: " + subdomainMatch.key + "." + siteMatch.key), {}};
        }
      }
      return {std::nullopt, contentDirectory(t, site, "")};
    });
    if (check.refusal) return *check.refusal;
    return createAndRegister(tables, check.contentDir, site, "", "Sitio existente.",
                             "Sitio agregado");
  });
}

ActionResult addSubdomain(SharedTables& tables, const std::string& site,
                          const std::string& subdomain) {
  return tables.exclusivePass([&] {
    struct Check {
      std::optional<ActionResult> refusal;
      std::string contentDir;
    };
    Check check = tables.read([&](const Tables& t) -> Check {
      if (!t.siteTree.contains(site)) return {fail("Sitio inexistente"), {}};
      // Wildcards of the site count as ordinary labels for the name check.
      std::string plainSite = site;
      for (char& c : plainSite) {
        if (c == '*') c = 'x';
      }
      // An empty subdomain gives a name starting with ".", which hostOk refuses, so this action
      // cannot register the site itself.
      if (ActionResult name = hostOk(subdomain + "." + plainSite); !name.ok) return {name, {}};
      if (siteRegistered(t, site, subdomain)) return {fail("Subdominio existente"), {}};
      serving::WildcardMatch match = serving::detectWildcards(t, subdomain + "." + site, "");
      // Matching the site being extended is expected; only a different key is a conflict.
      if (match.found && match.key != site) {
        return {fail("Coincidencia con sitio: " + match.key), {}};
      }
      return {std::nullopt, contentDirectory(t, site, subdomain)};
    });
    if (check.refusal) return *check.refusal;
    return createAndRegister(tables, check.contentDir, site, subdomain, "Subdominio existente",
                             "Subdominio agregado");
  });
}

ActionResult delSite(SharedTables& tables, const SiteHooks& hooks, const std::string& site,
                     const std::string& subdomain) {
  return tables.exclusivePass([&] {
    std::optional<std::string> dir =
        tables.read([&](const Tables& t) -> std::optional<std::string> {
          if (!siteRegistered(t, site, subdomain)) return std::nullopt;
          return hostDirectory(t, site, subdomain);
        });
    if (!dir) return fail(missingPairMessage(subdomain));
    std::error_code ec;
    // A directory that is already gone is not an error for remove_all, so its registry entries are
    // still removed below. Symbolic links in the tree are deleted, not followed.
    std::filesystem::remove_all(*dir, ec);
    if (ec) return fail("Error al borrar");
    tables.write([&](Tables& t) { deleteSite(t, hooks, site, subdomain); });
    return done(subdomain.empty() ? "Sitio borrado" : "Subdominio borrado");
  });
}

}  // namespace vorna::console

#pragma once
// The configuration and site pass run at start-up and on every main-loop tick.
#include "core/shared_tables.hpp"
#include "core/site_registry.hpp"

namespace vorna {

class SiteChanges;

// `updateSettings(periodic)`, one pass, under the pass lock:
// 1. periodic only: `checkSites`, removing pairs whose directories have gone;
// 2. lists the start directory A; when that fails, prints "Start dir: <A> <error>" and stops;
// 3. when the configuration file's stamp (its modification time in Unix ns, or 1 when it
//    cannot be inspected) differs from `configStamp`, stores it, reads the file through
//    `hooks.readSiteConfigFrom` and prints "Config file updated, readed and settings applied."
//    (or "Default settings applied." for stamp 1);
// 4. registers every site and subdomain directory of that listing that is not registered yet
//    (looked up under A as it is after step 3), in ascending order of name, applying each new
//    host's options through `hooks.applyHostOptions`; periodic passes print
//    `Site "<host>" added to filesystem and enabled on server.` for each.
// With `changes`, the directories are watched and a periodic pass examines only the sites whose
// directories or pairs changed since the last pass (see core/site_changes.hpp), with the same
// outcome and lines; a pass that cannot rely on the watches, and every pass at start-up,
// examines everything and sets the watches up again.
void updateSettings(SharedTables& tables, const SiteHooks& hooks, bool periodic,
                    SiteChanges* changes = nullptr);

// After the sites directory changed: builds a new registry aside, starting from empty
// `siteTree`, per-host tables, `aliasTable` and certificates (through the hook), with a
// reporting pass over the new directory, which reads its configuration file when that file's
// stamp differs; then swaps it in under one hold, so requests see the old registry or the new
// one, never a half-built one. The global lists (character replacements, response pages,
// denials) are kept, and so are sessions, denials and the rate window changed meanwhile.
// Certificate requests made during the pass wait (through the hooks) until the swap.
void rebuildSiteRegistry(SharedTables& tables, const SiteHooks& hooks);

}  // namespace vorna

#pragma once
// The configuration document vorna.config and the JSON views of the console built like it.
//
// The bytes are fixed: one JSON object, no white space, every value an object or a string,
// the members in a fixed order. The builders read the tables and change nothing; each walk runs
// inside one hold, so it sees one state.
#include <string>
#include <string_view>
#include <vector>

#include "core/shared_tables.hpp"

namespace vorna {

// `changeChars(forward, text, list)`: `list` holds n texts to find followed by their n
// replacements; forward, each text to find (in list order) is replaced everywhere, left to
// right. Only the forward direction exists.
std::string changeChars(bool forward, std::string_view text, const std::vector<std::string>& list);

// A text escaped for the document: `changeChars` with the escape list `jsonEscapes` (key 74),
// then every other control character below 0x20 as "\u00XX", so the file stays valid JSON.
std::string escapeJson(const Tables& tables, std::string_view text);

// `createDefaultConfig(full, markFixed)`: the whole document. full: each site's value is its
// site object; else an object holding only the root's "!" member. markFixed: the fixed
// character replacements and response pages are written as {"f": text}.
std::string createDefaultConfig(const Tables& tables, bool full, bool markFixed);

// `createSubdomainsList(full, site)`: the site object, one member per subdomain. full: each
// value is `createSubdomainData`; else {"!": ...}, the root's as {"&": ..., "!": ...}.
std::string createSubdomainsList(const Tables& tables, bool full, const std::string& site);

// `createSubdomainData(site, subdomain)`: the host's "=", "$", ".", "?", "-", "&", "!" members.
std::string createSubdomainData(const Tables& tables, const std::string& site,
                                const std::string& subdomain);

// `createSiteSettingsList(host)`: the text of one "!" member, name and colon included.
std::string createSiteSettingsList(const Tables& tables, const std::string& host);

// `saveDefaultConfig()`: writes `createDefaultConfig(true, false)` to the start directory's
// configuration file. The document is built in one hold and written after it. The file is
// written beside the old one (as vorna.config.XXXXXX), flushed, renamed over it and the
// directory flushed, so a crash never leaves a truncated configuration; a new file gets mode
// 0600, an existing one keeps its mode. On failure prints "Saving config file: <error>" and
// returns false.
bool saveDefaultConfig(SharedTables& tables);

// Removes the temporary files of a save that a crash interrupted (vorna.config.XXXXXX beside the
// configuration file). For start-up, before any save can run; the directory is listed outside
// the hold.
void removeConfigLeftovers(const SharedTables& tables);

}  // namespace vorna

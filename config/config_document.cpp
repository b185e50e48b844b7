/*
 * Writes the tables out as the JSON configuration document and saves it to disk. The JSON is
 * joined from text fragments: small helpers add quotes, commas and braces, and the functions above
 * them nest options into hosts, hosts into sites and sites into the document. The helpers do not
 * escape, so a text that may hold special characters goes through escapeJson or formEncode first.
 * Saving builds the whole document in one hold of the tables and does the file work after it.
 */
#include "config/config_document.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/durable_file.hpp"
#include "base/log.hpp"
#include "config/durations.hpp"
#include "config/setting_keys.hpp"

namespace vorna {
namespace {

// Selects the replacement list that escapeJson applies. When the table has no such entry, just the
// control characters are escaped.
constexpr int kJsonEscapesKey = 74;

// The form-URL encoding of option texts; kept here so that core needs nothing from net.
std::string formEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a two-byte UTF-8 character gives two escapes: é becomes %C3%A9. The
  // unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A real plus sign takes the branch below and becomes %2B, so the two stay distinct.
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The value must be finished JSON, such as a quoted string or an object with its braces; just the
// name gets quotes here.
std::string member(std::string_view name, std::string_view value) {
  return quoted(name) + ":" + std::string(value);
}

// Appends `item` to a comma-separated member list.
void append(std::string& list, const std::string& item) {
  // An item may hold several members already joined by commas, but must not be empty, or a stray
  // comma would remain.
  if (!list.empty()) list += ',';
  list += item;
}

std::string object(const std::string& members) { return "{" + members + "}"; }

// A per-host table as name (plain) -> escaped value.
template <class Map>
std::string plainNamedObject(const Tables& tables, const Map* map) {
  std::string members;
  // A host without such a table still gets its member, as {}.
  if (map != nullptr) {
    for (const auto& [name, value] : *map) {
      append(members, member(name, quoted(escapeJson(tables, value))));
    }
  }
  return object(members);
}

// Returns a pointer into the map, or null when the key is absent, so the result is usable just
// while the tables are held and the entry exists.
template <class Map>
const typename Map::mapped_type* find(const Map& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

std::string aliasesOf(const std::string& host, const Tables& tables) {
  std::string members;
  // The table runs from alias to host, so finding a host's aliases means scanning all of it.
  for (const auto& [alias, target] : tables.aliasTable) {
    if (target == host) append(members, member(alias, "\"\""));
  }
  return object(members);
}

std::string rewritesObject(const Tables& tables, const RewriteTable& rules) {
  std::string members;
  for (const auto& [from, stored] : rules) {
    std::string_view rest = stored;
    std::string scheme;
    if (!rest.empty()) {
      if (rest[0] == 'H') scheme = "http://";
      if (rest[0] == 'S') scheme = "https://";
      rest.remove_prefix(1);
    }
    append(members, member(escapeJson(tables, from), quoted(scheme + escapeJson(tables, rest))));
  }
  return object(members);
}

std::string settingsObject(const Tables& tables) {
  std::string members;
  append(members, member("M", quoted(escapeJson(tables, tables.settings.startDir))));
  // The key table pairs a name with a pointer to its field, so a timeout added there is saved
  // without a change here.
  for (const config::TimeoutKey& timeout : config::kTimeoutKeys) {
    const std::string text = durationText(timeoutNanos(tables.timeouts.*timeout.field));
    append(members, member(std::string(timeout.key), quoted(text)));
  }
  append(members, member("MUB", quoted(std::to_string(tables.maxUriBytes))));
  append(members, member("MHB", quoted(std::to_string(tables.maxHeaderBytes))));
  append(members, member("MBB", quoted(std::to_string(tables.maxBodyBytes))));
  // The file counts CIL and CIS in units of 10 ms.
  append(members, member("CIL", quoted(std::to_string(tables.rateLimits.windowLife / 10'000'000))));
  // An interval of 500'000'000 ns is written as "50".
  append(members, member("CIS", quoted(std::to_string(tables.rateLimits.interval / 10'000'000))));
  append(members, member("CII", quoted(std::to_string(tables.rateLimits.eventsPerInterval))));
  return object(members);
}

// Returns three members without outer braces, so the caller can place them beside the sites. With
// markFixed, a fixed replacement or page is wrapped as {"f":"text"}; denials have no fixed form.
std::string listsMembers(const Tables& tables, bool markFixed) {
  auto entry = [&](bool fixed, const std::string& text) {
    std::string value = quoted(escapeJson(tables, text));
    return markFixed && fixed ? object(member("f", value)) : value;
  };
  std::string replacements;
  for (const auto& [chars, replacement] : tables.charReplacements) {
    append(replacements, member(escapeJson(tables, chars),
                                entry(tables.fixedCharReplacements.contains(chars), replacement)));
  }
  std::string denials;
  for (const auto& [address, until] : tables.deniedIps) {
    append(denials,
           member(escapeJson(tables, address), quoted(escapeJson(tables, std::to_string(until)))));
  }
  std::string pages;
  for (const auto& [code, page] : tables.responsePages) {
    append(pages, member(escapeJson(tables, std::to_string(code)),
                         entry(tables.fixedResponsePages.contains(code), page)));
  }
  return member("_", object(replacements)) + "," + member("@", object(denials)) + "," +
         member("#", object(pages));
}

}  // namespace

// The first half of the list holds the search texts and the second half their replacements:
// {"a","b","1","2"} turns "ab" into "12". Pairs run in order, each over the result of the one
// before, so a pair that escapes backslashes must precede pairs that insert them. With an odd size
// the last element is ignored.
std::string changeChars(bool forward, std::string_view text, const std::vector<std::string>& list) {
  std::string out(text);
  if (!forward) return out;
  const std::size_t n = list.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& from = list[i];
    const std::string& to = list[n + i];
    // An empty search text would match without moving the position forward, and the loop below
    // would not end.
    if (from.empty()) continue;
    std::string next;
    std::size_t pos = 0;
    // The search resumes behind the match in the old text, so a replacement containing its own
    // search text is not replaced again by the same pair.
    for (std::size_t hit; (hit = out.find(from, pos)) != std::string::npos;
         pos = hit + from.size()) {
      next.append(out, pos, hit - pos);
      next += to;
    }
    next.append(out, pos);
    out = std::move(next);
  }
  return out;
}

std::string escapeJson(const Tables& tables, std::string_view text) {
  static const std::vector<std::string> kNone;
  auto it = tables.jsonEscapes.find(kJsonEscapesKey);
  std::string escaped =
      changeChars(true, text, it == tables.jsonEscapes.end() ? kNone : it->second);
  // The list leaves the other control characters as they are, which JSON does not allow raw.
  std::string out;
  out.reserve(escaped.size());
  for (unsigned char c : escaped) {
    if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Returns the member "!" rather than an object, so callers add the braces or more members. A host
// without options gets "!":{}.
std::string createSiteSettingsList(const Tables& tables, const std::string& host) {
  std::string members;
  if (const HostOptions* options = find(tables.hostOptions, host)) {
    // The number itself is written; the HTTPS option action takes any non-zero integer as on, so
    // "3" reads the same as "1".
    append(members, member("S", quoted(std::to_string(options->httpsCertificate))));
    // The state is either a flag or the stored text of a request's outcome. The encoded text needs
    // no JSON escaping, since formEncode emits neither quotes, backslashes nor control characters.
    if (const bool* certified = std::get_if<bool>(&options->certificateState)) {
      append(members, member("C", *certified ? "\"1\"" : "\"0\""));
    } else {
      append(members,
             member("C", quoted(formEncode(std::get<std::string>(options->certificateState)))));
    }
    append(members, member("R", options->redirectWwwToBare ? "\"1\"" : "\"0\""));
    append(members, member("W", options->redirectBareToWww ? "\"1\"" : "\"0\""));
    append(members, member("E", quoted(formEncode(options->certificateEmail))));
    append(members, member("A", quoted(formEncode(options->certificateAdapter))));
  }
  return member("!", object(members));
}

std::string createSubdomainData(const Tables& tables, const std::string& site,
                                const std::string& subdomain) {
  // Rewrites are looked up by site and then subdomain, the other tables by this joined name: "a"
  // under "b.c" is "a.b.c".
  const std::string host = subdomain.empty() ? site : subdomain + "." + site;
  std::string members;
  const RewriteTable* rules = nullptr;
  if (const auto* subdomains = find(tables.siteTree, site)) rules = find(*subdomains, subdomain);
  append(members, member("=", rules ? rewritesObject(tables, *rules) : "{}"));
  append(members, member("$", plainNamedObject(tables, find(tables.hostMimes, host))));
  append(members, member(".", plainNamedObject(tables, find(tables.hostHeaders, host))));
  append(members, member("?", plainNamedObject(tables, find(tables.hostPreprocessors, host))));
  std::string indexes;
  if (const auto* names = find(tables.hostIndexes, host)) {
    for (const auto& name : *names) append(indexes, member(escapeJson(tables, name), "\"\""));
  }
  append(members, member("-", object(indexes)));
  append(members, member("&", aliasesOf(host, tables)));
  append(members, createSiteSettingsList(tables, host));
  return object(members);
}

// The short form carries options alone, plus aliases for the bare site. An unknown site gives {}.
std::string createSubdomainsList(const Tables& tables, bool full, const std::string& site) {
  std::string members;
  if (const auto* subdomains = find(tables.siteTree, site)) {
    for (const auto& [subdomain, rules] : *subdomains) {
      const std::string host = subdomain.empty() ? site : subdomain + "." + site;
      std::string value;
      if (full) {
        value = createSubdomainData(tables, site, subdomain);
      } else if (subdomain.empty()) {
        value = object(member("&", aliasesOf(host, tables)) + "," +
                       createSiteSettingsList(tables, host));
      } else {
        value = object(createSiteSettingsList(tables, host));
      }
      append(members, member(subdomain, value));
    }
  }
  return object(members);
}

// Sites share the top level with the keys "_", "@", "#" and ".". The short form shows just the
// options of the bare site, because the site name itself serves as the host key.
std::string createDefaultConfig(const Tables& tables, bool full, bool markFixed) {
  std::string members;
  for (const auto& [site, subdomains] : tables.siteTree) {
    append(members, member(site, full ? createSubdomainsList(tables, true, site)
                                      : object(createSiteSettingsList(tables, site))));
  }
  append(members, listsMembers(tables, markFixed));
  append(members, member(".", settingsObject(tables)));
  return object(members);
}

// Path and document are copied out together, so they match each other and no lock is held during
// disk work. A failed step is logged and gives false; if that step is the final directory flush,
// the new file is already in place.
bool saveDefaultConfig(SharedTables& tables) {
  const auto [path, document] = tables.write([](Tables& t) {
    return std::pair{std::string(t.settings.startDir) + std::string(t.settings.configFile),
                     createDefaultConfig(t, true, false)};
  });

  auto fail = [&path = path](const char* step, int err) {
    logLine("Saving config file: " + std::string(step) + " " + path + ": " + std::strerror(err));
    return false;
  };

  // A new file is the operator's only: mode 0600. An existing one keeps the mode it was given.
  mode_t mode = 0600;
  struct stat old {};
  // The mask drops the file type bits: 0100640 gives 0640. Anything but a regular file leaves the
  // default mode.
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  const StagedFile staged = stageFile(path, document, mode);
  if (!staged.ok()) return fail(staged.failedStep, staged.error);
  // The rename swaps the complete file in at once, so a reader finds the old document or the new
  // one, not a partial mix.
  if (::rename(staged.path.c_str(), path.c_str()) != 0) {
    // Kept before unlink, which may overwrite errno.
    int err = errno;
    ::unlink(staged.path.c_str());
    return fail("rename", err);
  }
  // Until the directory is flushed, a power cut may bring back the old file, or none. EINVAL:
  // the file system has no directory flush, and nothing more can be done.
  if (int err = syncParentDirectory(path); err != 0 && err != EINVAL) return fail("sync", err);
  return true;
}

void removeConfigLeftovers(const SharedTables& tables) {
  // The path is copied out under the lock, which is released before the directory is touched.
  removeStagedLeftovers(tables.read([](const Tables& t) {
    return std::string(t.settings.startDir) + std::string(t.settings.configFile);
  }));
}

}  // namespace vorna

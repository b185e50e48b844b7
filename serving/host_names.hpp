#pragma once
// Host names matched against the registered sites, file-extension form and the console's
// character replacements. With core/host_names.hpp (the grammar and the wildcard markers) and
// net/peer_address.hpp (`ipAddr`) this is the whole host-name toolkit of request serving.
//
// Every function reads the tables it is given, inside the caller's hold, and changes nothing.
#include <string>
#include <string_view>

#include "core/host_names.hpp"
#include "core/shared_tables.hpp"

namespace vorna::serving {

// Result of `detectWildcards`.
struct WildcardMatch {
  bool found = false;
  std::string left;          // labels left of the matched part, joined by "."
  std::string wildcardName;  // for a wildcard key: the part of the name the key covers
  std::string key;           // the key that matched
};

// Result of `hostExist` and `host`.
struct HostMatch {
  bool found = false;
  std::string wildcardKey;  // the wildcard site name that matched, else ""
  std::string subdomain;    // labels left of the site part
  std::string site;         // the part of the name the site covers (actual labels)
};

// `detectWildcards`: the most specific key covering `name`, exact before wildcard at each
// level. The keys are the site names of `siteTree` when `site` is empty, else the subdomain
// names of siteTree[site]. For 'a.b.example.com' the keys tried are 'a.b.example.com',
// '*.b.example.com', 'b.example.com', '*.example.com', 'example.com', '*.com', 'com', '*'.
WildcardMatch detectWildcards(const Tables& tables, std::string_view name, std::string_view site);

// `hostExist`: the registered site covering `name`. When none does, `found` is false and the
// name is split as (leading + third-to-last labels, last two labels) in subdomain and site.
HostMatch hostExist(const Tables& tables, std::string_view name);

// `host`: `hostExist` of a Host header value cut at its first ":"; an ill-formed name
// (`hostDisposition`) matches nothing and leaves every field empty.
HostMatch host(const Tables& tables, std::string_view hostHeader);

// `extChars`: true when `extension` (one leading "." allowed) is a non-empty run of letters,
// digits, "." and "-" that neither starts with "-" nor ends with "." or "-", and holds neither
// ".." nor "--".
bool extChars(std::string_view extension);

// `replaceURIChars`: every replacement text of `charReplacements` turned back into its
// character(s), the entries applied one after another in key order.
std::string replaceURIChars(const Tables& tables, std::string_view text);

}  // namespace vorna::serving

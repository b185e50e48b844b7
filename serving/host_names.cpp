/*
 * Finds the registered site that covers a host name by dropping labels from the left and probing
 * an exact key, then a wildcard key, at each step. A Host header value is first cut at its colon
 * and checked for form, then walked, and the hit is turned into site and subdomain. Extension
 * checking and character replacement stand apart from that path.
 */
#include "serving/host_names.hpp"

namespace vorna::serving {
namespace {

std::string joinLabels(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a).append(".").append(b);
  return out;
}

WildcardMatch matched(std::string left, std::string wildcardName, std::string key) {
  return WildcardMatch{true, std::move(left), std::move(wildcardName), std::move(key)};
}

bool asciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

WildcardMatch detectWildcards(const Tables& tables, std::string_view name, std::string_view site) {
  // An empty name with a site given goes on: the loop is skipped and the empty subdomain key is
  // tried, then "*".
  if (name.empty() && site.empty()) return {};
  static const TextMap<RewriteTable> kNoSubdomains;
  const TextMap<RewriteTable>* subdomains = nullptr;
  if (!site.empty()) {
    auto it = tables.siteTree.find(site);
    // An unregistered site gets an empty table, since a null pointer would make isKey search the
    // site names instead.
    subdomains = it == tables.siteTree.end() ? &kNoSubdomains : &it->second;
  }
  auto isKey = [&](std::string_view key) {
    return subdomains ? subdomains->find(key) != subdomains->end()
                      : tables.siteTree.find(key) != tables.siteTree.end();
  };

  std::string_view rest = name;
  std::string left;
  std::string wildcard;
  for (std::size_t dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
    std::string_view label = rest.substr(0, dot);
    std::string_view tail = rest.substr(dot + 1);
    if (isKey(rest)) return matched(left, "", std::string(rest));
    wildcard.assign("*.").append(tail);
    if (isKey(wildcard)) return matched(left, std::string(rest), wildcard);
    // Only labels that failed both probes move to left. With just "*.example.com" registered,
    // "a.b.example.com" fails once, then matches with left "a" and wildcardName "b.example.com".
    if (!left.empty()) left.push_back('.');
    left.append(label);
    rest = tail;
  }
  if (isKey(rest)) return matched(left, "", std::string(rest));
  if (isKey("*")) return matched(left, std::string(rest), "*");
  return {};
}

HostMatch hostExist(const Tables& tables, std::string_view name) {
  WildcardMatch m = detectWildcards(tables, name, "");
  // A non-empty wildcardName tells a wildcard hit from an exact one; the site then holds the
  // actual labels, and the key is reported separately.
  if (m.found && !m.wildcardName.empty()) {
    return HostMatch{true, std::move(m.key), std::move(m.left), std::move(m.wildcardName)};
  }
  if (m.found) return HostMatch{true, "", std::move(m.left), std::move(m.key)};
  HostParts parts = hostParts(name);
  return HostMatch{false, "", joinLabels(parts.leading, parts.third),
                   joinLabels(parts.second, parts.last)};
}

HostMatch host(const Tables& tables, std::string_view hostHeader) {
  std::string_view name = hostHeader.substr(0, hostHeader.find(':'));
  if (hostDisposition(name)) return {};
  return hostExist(tables, name);
}

bool extChars(std::string_view extension) {
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  if (extension.empty()) return false;
  if (extension.front() == '-' || extension.back() == '.' || extension.back() == '-') return false;
  if (extension.find("..") != std::string_view::npos) return false;
  if (extension.find("--") != std::string_view::npos) return false;
  for (char c : extension) {
    if (!asciiAlnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

std::string replaceURIChars(const Tables& tables, std::string_view text) {
  std::string out(text);
  // Each entry works on the output of the one before, so text produced by an earlier entry can be
  // matched by a later one.
  for (const auto& [characters, replacement] : tables.charReplacements) {
    // An empty replacement text stands for nothing and would match everywhere.
    if (replacement.empty()) continue;
    std::string next;
    next.reserve(out.size());
    std::size_t pos = 0;
    // The search resumes in the old string behind each hit, so inserted characters are not
    // rescanned for the same entry.
    for (std::size_t hit = out.find(replacement); hit != std::string::npos;
         hit = out.find(replacement, pos)) {
      next.append(out, pos, hit - pos).append(characters);
      pos = hit + replacement.size();
    }
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

}  // namespace vorna::serving

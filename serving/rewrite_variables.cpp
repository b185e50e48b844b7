#include "serving/rewrite_variables.hpp"

#include <vector>

#include "http/forms.hpp"

namespace vorna::serving {
namespace {

// Query-component escaping: A-Z a-z 0-9 - _ . ~ kept, space as "+", the rest as "%XX".
std::string queryEscape(std::string_view text) { return net::formUrlEncode(text); }

// `left` + "." + `right`, or `right` alone when `left` is empty.
std::string dotted(std::string_view left, std::string_view right) {
  std::string out;
  if (!left.empty()) {
    out.reserve(left.size() + 1 + right.size());
    out.append(left).push_back('.');
  }
  out.append(right);
  return out;
}

// The request target up to its first "?".
std::string_view requestPath(const net::Request& r) {
  std::string_view target = r.target;
  return target.substr(0, target.find('?'));
}

// Lexical cleaning of a "/"-separated path: repeated slashes folded, "." elements dropped,
// ".." resolved against the element before it (above the root it is dropped; a relative path
// keeps its leading ".."), no trailing slash. An empty result is "/" for a rooted path, else
// ".".
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t fixedParents = 0;  // leading ".." of a relative path, never resolved
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (kept.size() > fixedParents) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
        fixedParents = kept.size();
      }
      continue;
    }
    kept.push_back(element);
  }
  if (kept.empty()) return std::string(rooted ? "/" : ".");
  std::string out;
  for (std::string_view element : kept) {
    if (rooted || !out.empty()) out.push_back('/');
    out.append(element);
  }
  return out;
}

std::string wildcardSite(const net::Request&, const RewriteContext& c) {
  return dotted(c[kContextMatchedSubdomain], c[kContextSiteName]);
}
std::string wildcardDomain(const net::Request&, const RewriteContext& c) {
  return std::string(c[kContextSiteName]);
}
std::string wildcardSubdomain(const net::Request&, const RewriteContext& c) {
  return std::string(c[kContextMatchedSubdomain]);
}
std::string domain(const net::Request&, const RewriteContext& c) {
  return std::string(c[kContextDomain]);
}
std::string subdomain(const net::Request&, const RewriteContext& c) {
  return std::string(c[kContextSubdomain]);
}
std::string site(const net::Request&, const RewriteContext& c) {
  return dotted(c[kContextSubdomain], c[kContextDomain]);
}
std::string firstDomain(const net::Request&, const RewriteContext& c) {
  return std::string(c[kContextFirstSite]);
}
std::string firstSubdomain(const net::Request&, const RewriteContext& c) {
  return std::string(c[kContextFirstSubdomain]);
}
std::string firstSite(const net::Request&, const RewriteContext& c) {
  return dotted(c[kContextFirstSubdomain], c[kContextFirstSite]);
}

std::string firstRequest(const net::Request& r, const RewriteContext&) {
  return queryEscape(r.target);
}

std::string firstQuery(const net::Request& r, const RewriteContext&) {
  std::size_t mark = r.target.find('?');
  if (mark == std::string::npos) return {};
  return queryEscape(std::string_view(r.target).substr(mark + 1));
}

std::string dir(const net::Request& r, const RewriteContext&) {
  std::string_view p = requestPath(r);
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return {};
  // Cutting after the last "/" leaves the directory itself when p ends with "/".
  std::string directory = cleanPath(p.substr(0, slash + 1));
  if (directory == "/") return {};
  return queryEscape(directory);
}

std::string file(const net::Request& r, const RewriteContext&) {
  std::string_view p = requestPath(r);
  if (!p.empty() && p.back() == '/') return {};
  return queryEscape(serverFuncBase(p));
}

std::string ext(const net::Request& r, const RewriteContext&) {
  return std::string(pathExtension(requestPath(r)));
}

std::string rewriteKey(const net::Request&, const RewriteContext& c) {
  return queryEscape(c[kContextRuleKey]);
}

std::string rewriteComplement(const net::Request& r, const RewriteContext& c) {
  const std::size_t n = c[kContextRuleKey].size();
  if (r.target.size() <= n) return {};
  return queryEscape(std::string_view(r.target).substr(n));
}

}  // namespace

const TextMap<RewriteVariable>& rewriteVariables() {
  static const TextMap<RewriteVariable> table{
      {"WILDCARD_SITE", wildcardSite},
      {"WILDCARD_DOMAIN", wildcardDomain},
      {"WILDCARD_SUBDOMAIN", wildcardSubdomain},
      {"DOMAIN", domain},
      {"SUBDOMAIN", subdomain},
      {"SITE", site},
      {"FIRST_DOMAIN", firstDomain},
      {"FIRST_SUBDOMAIN", firstSubdomain},
      {"FIRST_SITE", firstSite},
      {"FIRST_REQUEST", firstRequest},
      {"FIRST_QUERY", firstQuery},
      {"DIR", dir},
      {"FILE", file},
      {"EXT", ext},
      {"REWRITE", rewriteKey},
      {"REWRITE_COMPLEMENT", rewriteComplement},
  };
  return table;
}

namespace {

// The variables whose values are form-encoded already (they hold arbitrary request text).
bool escapedAlready(std::string_view name) {
  for (std::string_view n :
       {"FIRST_REQUEST", "FIRST_QUERY", "DIR", "FILE", "REWRITE", "REWRITE_COMPLEMENT"}) {
    if (name == n) return true;
  }
  return false;
}

// A value put into the query part of a target: the characters that would add, split or end a
// parameter, or start an escape, are percent-encoded, so "/a.x&admin=1" or a Host holding "&"
// cannot add parameters to the program's query.
void appendQueryValue(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : value) {
    if (c == '&' || c == '=' || c == '#' || c == '+' || c == '%' || c == ' ') {
      out.push_back('%');
      out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
      out.push_back(kHex[static_cast<unsigned char>(c) & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

std::string shortcutWords(const net::Request& request, std::string_view text,
                          const RewriteContext& context) {
  const TextMap<RewriteVariable>& variables = rewriteVariables();
  std::string out;
  std::string_view rest = text;
  bool inQuery = false;  // the rule's own text has opened the query
  for (;;) {
    const std::size_t open = rest.find('{');
    const std::size_t close = rest.find('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) break;
    const std::string_view literal = rest.substr(0, open);
    if (literal.find('?') != std::string_view::npos) inQuery = true;
    out.append(literal);
    const std::string_view name = rest.substr(open + 1, close - open - 1);
    auto variable = variables.find(name);
    if (variable != variables.end()) {
      const std::string value = variable->second(request, context);
      if (inQuery && !escapedAlready(name)) {
        appendQueryValue(out, value);
      } else {
        out.append(value);
      }
    }
    rest.remove_prefix(close + 1);
  }
  out.append(rest);
  return out;
}

std::string serverFuncBase(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path == ".") return {};
  return std::string(path);
}

std::string_view pathExtension(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') return {};
    if (c == '.') return path.substr(i);
  }
  return {};
}

}  // namespace vorna::serving

#pragma once
// The rewrite rules of a host: which rule applies to a request path, and what content serving
// does with it (serve the request's own path, serve an internal path, or redirect with 302).
#include <optional>
#include <string>
#include <string_view>

#include "core/shared_tables.hpp"
#include "net/http/awaitable.hpp"
#include "net/http/http_message.hpp"
#include "serving/content_serving.hpp"

namespace vorna::serving {

// Result of `rewrite`: the stored target (kind letter + text) and the key that matched; both
// empty when no rule applies.
struct RewriteMatch {
  std::string target;
  std::string key;
};

// `rewrite`: the rule of siteTree[siteName][subdomain] for `path`: the path itself, then
// (unless the path is "/") each prefix ending just after a "/" from the longest down, the
// path's first byte not counting as one, then "/". An absent table has no rules.
RewriteMatch rewrite(const Tables& tables, std::string_view path, std::string_view siteName,
                     std::string_view subdomain);

// What a request's rules make of it.
struct RewriteOutcome {
  enum class Kind { Serve, Redirect };
  Kind kind = Kind::Serve;
  std::string path;        // Serve: the path to serve
  std::string extraQuery;  // Serve: query text added by the rule ("" without one)
  std::string location;    // Redirect: the absolute address to answer 302 with
};

// The decision of `choose` without answering: rewrite, expand the target with the host's
// context, split it at its first "?", then act on the kind letter (H: "http://", S:
// "https://", each followed by the rest, the query text and the request target; anything
// else: an internal path).
RewriteOutcome applyRewrites(const SharedTables& tables, const net::Request& request,
                             const ServedHost& host, std::string_view matchedSubdomain);

// Result of `choose`.
struct Choice {
  std::string path;
  std::string extraQuery;
  bool proceed = true;  // false: a redirect answers the request, and serving stops
  // With proceed false: the redirect's answer, to be awaited before the request ends.
  std::optional<Awaitable<void>> redirect;
};

// `choose`: `applyRewrites`, a redirect answered through `Redirect` with 302 (by awaiting the
// choice's `redirect`). Takes no coroutine of its own, so a request its rules let through pays
// for none.
Choice choose(const SharedTables& tables, net::ResponseWriter& w, const net::Request& r,
              const ServedHost& host, std::string_view matchedSubdomain);

}  // namespace vorna::serving

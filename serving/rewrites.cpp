#include "serving/rewrites.hpp"

#include "core/tables_memo.hpp"
#include "serving/redirect.hpp"
#include "serving/rewrite_variables.hpp"

namespace vorna::serving {
namespace {

// The host's rules, or null when the site or subdomain is not registered.
const RewriteTable* hostRules(const Tables& tables, std::string_view siteName,
                              std::string_view subdomain) {
  auto site = tables.siteTree.find(siteName);
  if (site == tables.siteTree.end()) return nullptr;
  auto host = site->second.find(subdomain);
  return host == site->second.end() ? nullptr : &host->second;
}

// Whether the host has any rewrite rule. Most hosts have none: kept per thread until the tables
// change, so that their requests look at no table.
bool hasRewriteRules(const SharedTables& tables, std::string_view siteName,
                     std::string_view subdomain) {
  thread_local TablesMemo<bool> kept;
  return kept.get(tables, siteName, subdomain, [&](const Tables& t) {
    const RewriteTable* rules = hostRules(t, siteName, subdomain);
    return rules != nullptr && !rules->empty();
  });
}

}  // namespace

RewriteMatch rewrite(const Tables& tables, std::string_view path, std::string_view siteName,
                     std::string_view subdomain) {
  const RewriteTable* host = hostRules(tables, siteName, subdomain);
  if (host == nullptr) return {};
  const RewriteTable& rules = *host;
  auto found = [](const auto& hit) { return RewriteMatch{hit->second, hit->first}; };

  if (auto hit = rules.find(path); hit != rules.end()) return found(hit);
  if (path == "/") return {};
  // Prefixes ending just after a "/", longest first; a "/" at index 0 is left to the
  // final "/" lookup.
  for (std::size_t end = path.size(); end > 1; --end) {
    if (path[end - 1] != '/') continue;
    if (auto hit = rules.find(path.substr(0, end)); hit != rules.end()) return found(hit);
  }
  if (auto hit = rules.find(std::string_view("/")); hit != rules.end()) return found(hit);
  return {};
}

RewriteOutcome applyRewrites(const SharedTables& tables, const net::Request& request,
                             const ServedHost& host, std::string_view matchedSubdomain) {
  const std::string_view target = request.target;
  const std::string_view p = target.substr(0, target.find('?'));
  RewriteMatch match;
  if (hasRewriteRules(tables, host.siteName, matchedSubdomain)) {
    match = tables.read(
        [&](const Tables& t) { return rewrite(t, p, host.siteName, matchedSubdomain); });
  }
  RewriteOutcome outcome;
  if (match.target.empty()) {
    outcome.path.assign(p);
    return outcome;
  }

  const RewriteContext context{host.siteName,  matchedSubdomain,    host.domain, host.subdomain,
                               host.firstSite, host.firstSubdomain, match.key};
  const std::string t = shortcutWords(request, match.target, context);
  const std::size_t mark = t.find('?');
  std::string_view m = std::string_view(t).substr(0, mark);
  const std::string_view q =
      mark == std::string::npos ? std::string_view{} : std::string_view(t).substr(mark + 1);
  const char kind = m.empty() ? 'N' : m.front();
  if (!m.empty()) m.remove_prefix(1);

  if (kind == 'H' || kind == 'S') {
    // The request target is appended whole; a "?" of the rule's own text is not kept.
    outcome.kind = RewriteOutcome::Kind::Redirect;
    outcome.location.assign(kind == 'H' ? "http://" : "https://");
    outcome.location.append(m).append(q).append(target);
    return outcome;
  }
  outcome.path.assign(m);
  outcome.extraQuery.assign(q);
  return outcome;
}

Choice choose(const SharedTables& tables, net::ResponseWriter& w, const net::Request& r,
              const ServedHost& host, std::string_view matchedSubdomain) {
  RewriteOutcome outcome = applyRewrites(tables, r, host, matchedSubdomain);
  if (outcome.kind == RewriteOutcome::Kind::Redirect) {
    return Choice{{}, {}, false, Redirect(w, r, std::move(outcome.location), 302)};
  }
  return Choice{std::move(outcome.path), std::move(outcome.extraQuery), true, std::nullopt};
}

}  // namespace vorna::serving

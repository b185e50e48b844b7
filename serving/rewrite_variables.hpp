#pragma once
// The variables of rewrite targets (`{DOMAIN}`, `{REWRITE_COMPLEMENT}`, ...) and their
// expansion. Pure functions of the request and the host match: no table of `Tables` is read.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/shared_tables.hpp"
#include "net/http/http_message.hpp"

namespace vorna::serving {

// What a variable is computed from besides the request, in this order.
enum RewriteContextEntry : std::size_t {
  kContextSiteName = 0,      // the `siteTree` key, wildcards kept
  kContextMatchedSubdomain,  // the matched subdomain name, "" for the site root
  kContextDomain,            // D: site part of the served host name
  kContextSubdomain,         // S: subdomain part of the served host name
  kContextFirstSite,         // first site and first subdomain of the dispatch
  kContextFirstSubdomain,
  kContextRuleKey,  // the rule key that matched
  kContextEntries
};
// The views must outlive the call they are passed to.
using RewriteContext = std::array<std::string_view, kContextEntries>;

using RewriteVariable = std::string (*)(const net::Request& request, const RewriteContext& context);

// `rewriteVariables`: the sixteen variables by name (WILDCARD_SITE ... REWRITE_COMPLEMENT).
// Built on first use and never changed afterwards; safe to read from any thread.
const TextMap<RewriteVariable>& rewriteVariables();

// `shortcutWords`: `text` with every "{NAME}" of a registered variable replaced by its value,
// computed once per occurrence; an unregistered "{name}" is dropped. Expansion stops at the
// first point where no "{" ... "}" pair follows (a "}" before the next "{" included), the rest
// being kept as it is. Values are never expanded again. After a "?" of the text itself, the
// values not form-encoded already (the host names and EXT) have "&", "=", "#", "+", "%" and
// space percent-encoded, so request text cannot add parameters to the query.
std::string shortcutWords(const net::Request& request, std::string_view text,
                          const RewriteContext& context);

// `serverFuncBase`: the last element of `path` after its trailing slashes are dropped; "" when
// that is "." or nothing is left.
std::string serverFuncBase(std::string_view path);

// The extension of a path: the text after the last "." of its last "/"-separated segment, ""
// when that segment has no "." (or ends in one). Byte for byte, no case folding.
std::string_view pathExtension(std::string_view path);

}  // namespace vorna::serving

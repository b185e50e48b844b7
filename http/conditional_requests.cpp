#include "http/conditional_requests.hpp"

#include <algorithm>
#include <string>

#include "base/text.hpp"
#include "net/http/http_date.hpp"

namespace vorna::net {
namespace {

bool isOws(char c) { return c == ' ' || c == '\t'; }

// entity-tag = [ "W/" ] DQUOTE *etagc DQUOTE, etagc = %x21 / %x23-7E / obs-text.
// Splits the tag at the front of `s`; returns its length, 0 when there is none.
std::size_t scanEtag(std::string_view s, bool& weak, std::string_view& opaque) {
  std::size_t i = 0;
  weak = false;
  if (s.size() >= 2 && s[0] == 'W' && s[1] == '/') {
    weak = true;
    i = 2;
  }
  if (i >= s.size() || s[i] != '"') return 0;
  std::size_t start = ++i;
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      opaque = s.substr(start, i - start);
      return i + 1;
    }
    if (c < 0x21 || c == 0x7f) return 0;
  }
  return 0;
}

bool parseWholeEtag(std::string_view s, bool& weak, std::string_view& opaque) {
  std::size_t n = scanEtag(s, weak, opaque);
  return n != 0 && n == s.size();
}

// Every value of a list-valued field, joined as one list (RFC 9110 section 5.3). Nothing when
// the field is absent or holds only white space and commas, which counts as absent.
std::optional<std::string> listField(const HeaderTable& headers, std::string_view name) {
  std::string out;
  for (const auto& [fieldName, value] : headers) {
    if (!equalsIgnoreCase(fieldName, name)) continue;
    if (!out.empty()) out.push_back(',');
    out.append(value);
  }
  if (out.find_first_not_of(" \t,") == std::string::npos) return std::nullopt;
  return out;
}

bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

bool weakEtagMatch(std::string_view a, std::string_view b) {
  bool weakA = false, weakB = false;
  std::string_view opaqueA, opaqueB;
  return parseWholeEtag(a, weakA, opaqueA) && parseWholeEtag(b, weakB, opaqueB) &&
         opaqueA == opaqueB;
}

bool strongEtagMatch(std::string_view a, std::string_view b) {
  bool weakA = false, weakB = false;
  std::string_view opaqueA, opaqueB;
  return parseWholeEtag(a, weakA, opaqueA) && parseWholeEtag(b, weakB, opaqueB) && !weakA &&
         !weakB && opaqueA == opaqueB;
}

bool etagListMatches(std::string_view list, std::string_view etag, bool strong) {
  std::string_view rest = list;
  for (;;) {
    while (!rest.empty() && (isOws(rest.front()) || rest.front() == ',')) rest.remove_prefix(1);
    if (rest.empty()) return false;
    if (rest.front() == '*') return true;
    bool weak = false;
    std::string_view opaque;
    std::size_t n = scanEtag(rest, weak, opaque);
    if (n == 0) return false;
    std::string_view member = rest.substr(0, n);
    if (!etag.empty() && (strong ? strongEtagMatch(member, etag) : weakEtagMatch(member, etag))) {
      return true;
    }
    rest.remove_prefix(n);
  }
}

ConditionalOutcome evaluateConditionals(std::string_view method, const HeaderTable& headers,
                                        const Validators& validators) {
  using Kind = ConditionalOutcome::Kind;
  // Nearly no request carries a condition: one look at the names settles those.
  const bool anyCondition = std::any_of(headers.begin(), headers.end(), [](const auto& field) {
    const std::string_view name = field.first;
    return name.size() > 3 && equalsIgnoreCase(name.substr(0, 3), "If-");
  });
  if (!anyCondition) return {};
  const std::optional<std::int64_t>& modified = validators.lastModified;

  // Steps 1 and 2: If-Match, or when it is absent If-Unmodified-Since.
  if (std::optional<std::string> ifMatch = listField(headers, "If-Match")) {
    if (!etagListMatches(*ifMatch, validators.etag, true)) {
      return {Kind::Failed, false};
    }
  } else if (const std::string* since = headers.find("If-Unmodified-Since"); since && modified) {
    std::optional<std::int64_t> date = parseHttpDate(*since);
    if (date && *modified > *date) return {Kind::Failed, false};
  }

  // Steps 3 and 4: If-None-Match, or when it is absent If-Modified-Since on GET and HEAD.
  if (std::optional<std::string> ifNoneMatch = listField(headers, "If-None-Match")) {
    if (etagListMatches(*ifNoneMatch, validators.etag, false)) {
      return {isGetOrHead(method) ? Kind::NotModified : Kind::Failed, false};
    }
  } else if (const std::string* since = headers.find("If-Modified-Since");
             since && modified && isGetOrHead(method)) {
    std::optional<std::int64_t> date = parseHttpDate(*since);
    if (date && *modified <= *date) return {Kind::NotModified, false};
  }

  // Step 5: If-Range decides whether a Range field is honoured.
  ConditionalOutcome outcome;
  const std::string* ifRange = headers.find("If-Range");
  if (ifRange == nullptr || !headers.has("Range") || !isGetOrHead(method)) return outcome;
  std::string_view value = *ifRange;
  // An entity tag begins with DQUOTE (or W/, which never matches strongly); else an HTTP-date.
  if (!value.empty() && (value.front() == '"' || value.starts_with("W/"))) {
    outcome.honourRange = !validators.etag.empty() && strongEtagMatch(value, validators.etag);
  } else {
    std::optional<std::int64_t> date = parseHttpDate(value);
    outcome.honourRange = date && modified && *date == *modified;
  }
  return outcome;
}

}  // namespace vorna::net

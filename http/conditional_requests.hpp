#pragma once
// Conditional requests (RFC 9110 section 13): the preconditions If-Match, If-Unmodified-Since,
// If-None-Match and If-Modified-Since evaluated in the order of section 13.2.2, then If-Range,
// against the validators of the selected representation.
#include <cstdint>
#include <optional>
#include <string_view>

#include "net/http/http_message.hpp"

namespace vorna::net {

// The validators a response carries. Files have a modification time and no entity tag unless
// the handler set an ETag header; in-memory content has neither a time nor, usually, a tag.
struct Validators {
  std::optional<std::int64_t> lastModified;  // Unix seconds; absent when unknown
  std::string_view etag;                     // the ETag field value, "" for none
};

struct ConditionalOutcome {
  enum class Kind {
    Proceed,      // answer normally
    NotModified,  // 304
    Failed,       // 412
  };
  Kind kind = Kind::Proceed;
  // For Proceed: false when an If-Range did not match, so that the Range field is ignored and
  // the whole representation is sent.
  bool honourRange = true;
};

// Weak comparison of two entity tags (RFC 9110 section 8.8.3.2): equal opaque tags, whether or
// not either is marked W/. Malformed tags never match.
bool weakEtagMatch(std::string_view a, std::string_view b);
// Strong comparison: neither is weak and the opaque tags are equal.
bool strongEtagMatch(std::string_view a, std::string_view b);

// True when the If-Match / If-None-Match list `list` is "*" or holds a tag that matches `etag`
// (strongly when `strong`). A malformed member ends the list: members after it are not read.
bool etagListMatches(std::string_view list, std::string_view etag, bool strong);

// Evaluates the request's conditional header fields for `method` on a representation with
// `validators`. Date conditions are skipped when the modification time is unknown; an invalid
// HTTP-date makes its field count as absent (If-Range: as not matching).
ConditionalOutcome evaluateConditionals(std::string_view method, const HeaderTable& headers,
                                        const Validators& validators);

}  // namespace vorna::net

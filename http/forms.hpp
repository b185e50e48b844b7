#pragma once
// Form values from the query string and from application/x-www-form-urlencoded bodies, and the
// URL encoding both use.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/awaitable.hpp"
#include "net/http/http_message.hpp"

namespace vorna::net {

// Every value of a key, in the order received.
using FormValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// The first value of `key`, or "" when it has none.
std::string_view firstValue(const FormValues& values, std::string_view key);

// '+' becomes a space and "%XX" (hex digits of either case) the byte XX; other bytes are kept.
// Fails on a '%' not followed by two hex digits.
std::optional<std::string> formUrlDecode(std::string_view text);

// Keeps A-Z a-z 0-9 '-' '_' '.' '~', writes a space as '+' and any other byte as "%XX" in
// upper-case hex.
std::string formUrlEncode(std::string_view text);

// Adds the pairs of `key[=value]&...` to `out`, values appended in order. Empty pieces are
// skipped; so is a piece holding ';' or a bad escape, with an error, and parsing goes on.
// Returns the first error, or nothing when every piece was good.
std::optional<std::string> parseQueryInto(std::string_view text, FormValues& out);

struct FormResult {
  FormValues values;
  std::string error;  // "" when everything parsed
};

// For POST, PUT and PATCH with an application/x-www-form-urlencoded body (a missing
// Content-Type counts as application/octet-stream), reads the body (at most maxBodyBytes,
// else the error "http: POST too large" without reading further) and parses it. Multipart
// bodies are left unread. Then adds the values of `request.rawQuery`, so for each key the body
// values come before the query values. Parsing goes on after an error; `values` holds what
// parsed and `error` the first error.
Awaitable<FormResult> parseForm(Request& request, std::int64_t maxBodyBytes);

}  // namespace vorna::net

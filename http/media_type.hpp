#pragma once
// Parsing of Content-Type and Content-Disposition values: a type, then `; name=value`
// parameters whose value is a token or a quoted-string. Whitespace is allowed around ';' and
// '=' and at both ends; a stray ';' with nothing after it is tolerated, as clients send it.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::net {

struct MediaType {
  std::string type;  // lower case: "type/subtype", or the disposition ("form-data")
  // Names lower case; values as sent, quoted-strings unescaped.
  std::map<std::string, std::string, std::less<>> params;
};

// "text/html; charset=UTF-8" -> {"text/html", {{"charset", "UTF-8"}}}.
// Fails on a missing or invalid token, a missing '/', '=' or value, an unterminated
// quoted-string or a parameter name given twice. On failure a short reason is stored in
// `*error` when `error` is not null.
//
// Extended parameters (`name*=charset'lang'%xx..`, charset utf-8 or us-ascii) are
// percent-decoded and stored under the plain name, replacing a plain value of that name. One
// with another charset or a bad escape is dropped and the plain value, if any, stays.
std::optional<MediaType> parseMediaType(std::string_view text, std::string* error = nullptr);

// The same grammar with a single token as the type: `form-data; name="x"; filename="a.txt"`.
std::optional<MediaType> parseDisposition(std::string_view text, std::string* error = nullptr);

}  // namespace vorna::net

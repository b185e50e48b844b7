#pragma once
// Character classes of the HTTP grammar (RFC 9110 section 5), shared by the request parsers,
// the header table and the response writers.
#include <algorithm>
#include <string_view>

namespace vorna::net {

// tchar: the bytes of a token (field names, methods, media types, parameter names).
constexpr bool isTokenByte(char c) {
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kSpecials.find(c) != std::string_view::npos;
}

// A non-empty run of tchar.
constexpr bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenByte);
}

// Field values: visible bytes, obs-text, SP and HTAB (RFC 9110 section 5.5).
constexpr bool isFieldValue(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

// A field name a response writer puts on the wire: visible ASCII other than ':'. Wider than a
// token on purpose: only a name that would break the field's framing is dropped.
constexpr bool isWritableFieldName(std::string_view name) {
  return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u >= 0x7f || c == ':';
  });
}

}  // namespace vorna::net

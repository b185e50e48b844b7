#pragma once
// Character classes of the HTTP grammar (RFC 9110 section 5), shared by the request parsers,
// the header table and the response writers.
#include <algorithm>
#include <array>
#include <string_view>

namespace vorna::net {

namespace grammar_detail {

// One flag per byte value: every header name of every request is checked byte by byte.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

}  // namespace grammar_detail

// tchar: the bytes of a token (field names, methods, media types, parameter names).
constexpr bool isTokenByte(char c) {
  return grammar_detail::kTokenBytes[static_cast<unsigned char>(c)];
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

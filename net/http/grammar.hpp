#pragma once
// Character classes of the HTTP grammar (RFC 9110 section 5), shared by the request parsers,
// the header table and the response writers.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "base/byte_words.hpp"

namespace vorna::net {

// One flag per byte value, set for letters, digits and the bytes of `others`: a byte is then
// checked with one look instead of a search.
constexpr std::array<bool, 256> alphanumericsAnd(std::string_view others) {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : others) table[static_cast<unsigned char>(c)] = true;
  return table;
}

namespace grammar_detail {
constexpr std::array<bool, 256> kTokenBytes = alphanumericsAnd("!#$%&'*+-.^_`|~");
}  // namespace grammar_detail

// tchar: the bytes of a token (field names, methods, media types, parameter names).
constexpr bool isTokenByte(char c) {
  return grammar_detail::kTokenBytes[static_cast<unsigned char>(c)];
}

// A non-empty run of tchar.
constexpr bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenByte);
}

namespace grammar_detail {

constexpr bool isFieldValueByte(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}
constexpr bool isWritableNameByte(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return c > 0x20 && c < 0x7f && ch != ':';
}

}  // namespace grammar_detail

// Field values: visible bytes, obs-text, SP and HTAB (RFC 9110 section 5.5).
constexpr bool isFieldValue(std::string_view s) {
  using namespace grammar_detail;
  using namespace byte_words;
  std::size_t i = 0;
  if (!std::is_constant_evaluated()) {
    // A word with no control byte and no DEL passes whole; one with a tab (or a fault) is
    // looked at byte by byte.
    for (; i + 8 <= s.size(); i += 8) {
      const std::uint64_t x = load(s.data() + i);
      if ((bytesBelow(x, 0x20) | bytesEqual(x, 0x7f)) == 0) continue;
      if (!std::all_of(s.begin() + i, s.begin() + i + 8, isFieldValueByte)) return false;
    }
  }
  return std::all_of(s.begin() + i, s.end(), isFieldValueByte);
}

// A field name a response writer puts on the wire: visible ASCII other than ':'. Wider than a
// token on purpose: only a name that would break the field's framing is dropped.
constexpr bool isWritableFieldName(std::string_view name) {
  using namespace grammar_detail;
  using namespace byte_words;
  if (name.empty()) return false;
  std::size_t i = 0;
  if (!std::is_constant_evaluated()) {
    for (; i + 8 <= name.size(); i += 8) {
      const std::uint64_t x = load(name.data() + i);
      if ((bytesBelow(x, 0x21) | bytesAbove(x, 0x7e) | bytesEqual(x, ':')) != 0) return false;
    }
  }
  return std::all_of(name.begin() + i, name.end(), isWritableNameByte);
}

}  // namespace vorna::net

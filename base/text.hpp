#pragma once
// ASCII text helpers for protocol and file-format text: case folding and hex digits never
// depend on the locale, and bytes outside ASCII are left alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/byte_words.hpp"

namespace vorna {

// 'A'..'Z' to 'a'..'z'; every other byte unchanged.
constexpr char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

namespace text_detail {

// Eight bytes with their ASCII capitals lowered, all at once: a byte gets 0x20 added when it
// is below 0x80, at least 'A' and at most 'Z' (each test done on the low seven bits, where no
// sum carries into the next byte).
inline std::uint64_t lowerAsciiWord(std::uint64_t x) {
  using byte_words::kEveryByte;
  const std::uint64_t low7 = x & (0x7f * kEveryByte);
  const std::uint64_t aboveZ = low7 + (0x7f - 'Z') * kEveryByte;
  const std::uint64_t fromA = low7 + (0x80 - 'A') * kEveryByte;
  const std::uint64_t capitals = fromA & ~aboveZ & ~x & byte_words::kHighBits;
  return x | (capitals >> 2);
}

}  // namespace text_detail

// Lower-cases `text` in place, ASCII letters only; a word at a time (every header name of an
// HTTP/2 answer goes through here).
inline void toLowerAscii(std::string& text) {
  char* bytes = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    byte_words::store(bytes + i, text_detail::lowerAsciiWord(byte_words::load(bytes + i)));
  }
  for (; i < n; ++i) bytes[i] = lowerAscii(bytes[i]);
}

// A lower-cased copy of `text`, ASCII letters only.
inline std::string lowerCaseAscii(std::string_view text) {
  std::string out(text);
  toLowerAscii(out);
  return out;
}

// True when `a` and `b` are equal ignoring ASCII case. Header lookups call this for every
// field they pass, so texts of eight bytes or more are compared a word at a time (the last
// word overlapping the one before).
constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const std::size_t n = a.size();
  if (std::is_constant_evaluated() || n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
  }
  const auto sameWord = [](const char* x, const char* y) {
    const std::uint64_t wx = byte_words::load(x);
    const std::uint64_t wy = byte_words::load(y);
    return wx == wy || text_detail::lowerAsciiWord(wx) == text_detail::lowerAsciiWord(wy);
  };
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    if (!sameWord(a.data() + i, b.data() + i)) return false;
  }
  return sameWord(a.data() + n - 8, b.data() + n - 8);
}

// The value of a hex digit (either case), or -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when `given` equals `secret`, compared in a time that depends on the length of `given`
// only, not on where the texts differ (passwords, user names).
inline bool sameSecret(std::string_view given, std::string_view secret) {
  unsigned char diff = given.size() == secret.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ (i < secret.size() ? secret[i] : 0));
  }
  return diff == 0;
}

}  // namespace vorna

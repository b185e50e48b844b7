#pragma once
// ASCII text helpers for protocol and file-format text: case folding and hex digits never
// depend on the locale, and bytes outside ASCII are left alone.
#include <cstddef>
#include <string>
#include <string_view>

namespace vorna {

// 'A'..'Z' to 'a'..'z'; every other byte unchanged.
constexpr char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Lower-cases `text` in place, ASCII letters only.
inline void toLowerAscii(std::string& text) {
  for (char& c : text) c = lowerAscii(c);
}

// A lower-cased copy of `text`, ASCII letters only.
inline std::string lowerCaseAscii(std::string_view text) {
  std::string out(text);
  toLowerAscii(out);
  return out;
}

// True when `a` and `b` are equal ignoring ASCII case.
constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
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

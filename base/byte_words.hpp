#pragma once
// Eight bytes of text looked at as one 64-bit word, for the byte-class tests that every header
// name and value goes through: one load and a few operations instead of a loop per byte. Each
// test gives a nonzero word exactly when some byte of `x` is in the class (its own byte's high
// bit set; bits above a byte in the class may be set too).
#include <cstdint>
#include <cstring>

namespace vorna::byte_words {

inline constexpr std::uint64_t kEveryByte = 0x0101010101010101;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080;

inline std::uint64_t load(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

inline void store(char* bytes, std::uint64_t word) { std::memcpy(bytes, &word, sizeof word); }

// Bytes below `n` (at most 128).
inline std::uint64_t bytesBelow(std::uint64_t x, std::uint64_t n) {
  return (x - kEveryByte * n) & ~x & kHighBits;
}

// Bytes above `n` (at most 127).
inline std::uint64_t bytesAbove(std::uint64_t x, std::uint64_t n) {
  return ((x + kEveryByte * (127 - n)) | x) & kHighBits;
}

inline std::uint64_t bytesEqual(std::uint64_t x, std::uint64_t c) {
  return bytesBelow(x ^ (kEveryByte * c), 1);
}

}  // namespace vorna::byte_words

/*
 * Turns a signed 64-bit integer into a zig-zag varint and back.
 */
#include "base/varint.hpp"

namespace vorna {

std::size_t putSignedVarint(std::span<std::uint8_t> out, std::int64_t value) {
  // 0, -1, 1, -2 become 0, 1, 2, 3, so small negatives stay short: -65 becomes 129, written as
  // 0x81 0x01.
  auto u = (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
  std::size_t i = 0;
  while (u >= 0x80) {
    if (i >= out.size()) return 0;
    out[i++] = static_cast<std::uint8_t>(u) | 0x80;
    u >>= 7;
  }
  if (i >= out.size()) return 0;
  out[i++] = static_cast<std::uint8_t>(u);
  return i;
}

std::optional<std::int64_t> readSignedVarint(std::span<const std::uint8_t> in) {
  std::uint64_t u = 0;
  unsigned shift = 0;
  // The tenth byte has shift 63; an eleventh is not read.
  for (std::size_t i = 0; i < in.size() && shift < 64; ++i, shift += 7) {
    std::uint8_t b = in[i];
    u |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) {
      return static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
    }
  }
  return std::nullopt;
}

}  // namespace vorna

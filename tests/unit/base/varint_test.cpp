/*
 * Checks the signed varint writer and reader against fixed byte strings, a nine-byte size limit
 * and input that must be refused.
 */
#include "base/varint.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

namespace vorna {
namespace {

TEST(SignedVarint, KnownEncodings) {
  struct Case {
    std::int64_t value;
    std::vector<std::uint8_t> bytes;
  };
  // Zigzag puts the sign into the lowest bit before the seven-bit groups go out, low group first:
  // 300 becomes 600, which gives 0x58 with the continuation bit (0xd8) and then 4.
  const Case cases[] = {
      {0, {0x00}},
      {-1, {0x01}},
      {1, {0x02}},
      {-64, {0x7f}},
      {64, {0x80, 0x01}},
      {300, {0xd8, 0x04}},
      {std::numeric_limits<std::int64_t>::min(),
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 10> out{};
    std::size_t n = putSignedVarint(out, c.value);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + n), c.bytes) << c.value;
    EXPECT_EQ(readSignedVarint(std::span<const std::uint8_t>(out.data(), n)), c.value);
  }
}

TEST(SignedVarint, UnixNanosecondsFitNineBytes) {
  // Times up to 2^62 ns (year 2116) stay within the nine bytes the window start may use.
  std::array<std::uint8_t, 9> out{};
  EXPECT_GT(putSignedVarint(out, (std::int64_t{1} << 62) - 1), 0u);
  EXPECT_EQ(readSignedVarint(out), (std::int64_t{1} << 62) - 1);
}

TEST(SignedVarint, TooSmallOrTruncated) {
  std::array<std::uint8_t, 1> small{};
  EXPECT_EQ(putSignedVarint(small, 300), 0u);
  // Both bytes announce another one, so the number never ends.
  const std::uint8_t truncated[] = {0x80, 0x80};
  EXPECT_EQ(readSignedVarint(truncated), std::nullopt);
}

}  // namespace
}  // namespace vorna

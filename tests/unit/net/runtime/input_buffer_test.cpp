#include "net/runtime/input_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vorna::net {
namespace {

// Bytes survive every move the buffer makes: compaction after a consumed prefix, growth past
// the first block (several times), and reuse after it ran empty.
TEST(InputBuffer, KeepsItsBytesThroughCompactionAndGrowth) {
  InputBuffer buffer;
  std::string expected;
  auto put = [&](std::size_t n, char first) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(first + i % 23));
    buffer.append(bytes);
    expected += bytes;
  };
  auto take = [&](std::size_t n) {
    buffer.consume(n);
    expected.erase(0, n);
  };

  put(3000, 'a');
  take(2500);      // most of the first block consumed: the next prepare compacts
  put(3000, 'b');  // fits in 4 KiB only after compaction
  EXPECT_EQ(buffer.data(), expected);
  put(70000, 'c');  // grows far past the first block
  take(1);
  EXPECT_EQ(buffer.data(), expected);
  EXPECT_GE(buffer.prepare(1).size(), 1u);

  take(expected.size());
  EXPECT_EQ(buffer.size(), 0u);
  buffer.releaseIfEmpty();
  put(10, 'd');
  EXPECT_EQ(buffer.data(), expected);
}

// Offsets are 32-bit: a request for more than 4 GiB in all is refused before anything is
// allocated, never wrapped around.
TEST(InputBuffer, RefusesToGrowPastFourGiB) {
  InputBuffer buffer;
  buffer.append("held");
  EXPECT_THROW(buffer.prepare(std::size_t{UINT32_MAX}), std::length_error);
  EXPECT_THROW(buffer.prepare(std::size_t{1} << 33), std::length_error);
  EXPECT_EQ(buffer.data(), "held");
}

}  // namespace
}  // namespace vorna::net

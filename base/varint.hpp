#pragma once
// Signed varints as the rate window stores them: zig-zag mapping, then seven bits at a time,
// lowest group first, every byte but the last with its top bit set.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vorna {

// Writes `value` at the start of `out`; returns the bytes used, or 0 when `out` is too small.
std::size_t putSignedVarint(std::span<std::uint8_t> out, std::int64_t value);

// Reads a value from the start of `in`, looking at no more than `in.size()` bytes.
// Returns nothing when the bytes end before the value does.
std::optional<std::int64_t> readSignedVarint(std::span<const std::uint8_t> in);

}  // namespace vorna

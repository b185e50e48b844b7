#pragma once
// Whole-buffer file I/O on descriptors: the read and write loops every caller would otherwise
// repeat, retrying interrupted calls and short transfers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>

namespace vorna {

// Reads from `fd` at `offset` until `buffer` is full or the file ends, without moving the
// file position. Returns the bytes read; on a failure sets `ec` (else clears it) and returns
// what was read before it.
std::size_t readAt(int fd, std::span<char> buffer, std::int64_t offset, std::error_code& ec);

// Writes all of `data` to `fd`. False when a write fails, with errno saying why (EIO when a
// write takes nothing).
bool writeAll(int fd, std::string_view data);

}  // namespace vorna

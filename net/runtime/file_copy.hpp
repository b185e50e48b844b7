#pragma once
// Copying a file range through user space, for bodies sendfile(2) cannot carry: TLS, chunked
// coding, HTTP/2 DATA frames.
#include <algorithm>
#include <asio/error.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include "base/file_io.hpp"
#include "net/http/awaitable.hpp"

namespace vorna::net {

// The most a copy reads at once, and so the most one piece handed on holds.
inline constexpr std::size_t kFileChunk = 64 * 1024;

// Reads `length` bytes of `fd` from `offset` in pieces of kFileChunk at most and hands each to
// `sink`, a callable taking std::string_view and returning Awaitable<std::error_code>.
// Stops at the first error of the sink or of the read (after handing on the bytes read before
// it); a file that ends early gives asio::error::eof.
template <class Sink>
Awaitable<std::error_code> copyFileRange(int fd, std::int64_t offset, std::int64_t length,
                                         Sink sink) {
  // Small files need no full-sized buffer.
  auto chunk = std::make_unique_for_overwrite<char[]>(
      static_cast<std::size_t>(std::clamp<std::int64_t>(length, 0, kFileChunk)));
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length, kFileChunk));
    std::error_code ec;
    const std::size_t n = readAt(fd, std::span(chunk.get(), want), offset, ec);
    if (n > 0) {
      if (std::error_code sent = co_await sink(std::string_view(chunk.get(), n))) co_return sent;
    }
    if (ec) co_return ec;
    if (n < want) co_return asio::error::eof;
    offset += static_cast<std::int64_t>(n);
    length -= static_cast<std::int64_t>(n);
  }
  co_return std::error_code{};
}

}  // namespace vorna::net

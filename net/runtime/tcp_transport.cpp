#include "net/runtime/tcp_transport.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <asio/write.hpp>
#include <cerrno>

#include "net/runtime/asio_util.hpp"

namespace vorna::net {

namespace {

// The unsent part of `buffers` after `sent` bytes, at most std::size(rest) pieces of it; returns
// the number of pieces.
std::size_t unsentPart(std::span<const asio::const_buffer> buffers, std::size_t sent,
                       asio::const_buffer (&rest)[8]) {
  std::size_t count = 0;
  for (const asio::const_buffer& b : buffers) {
    if (sent >= b.size()) {
      sent -= b.size();
      continue;
    }
    if (count == std::size(rest)) break;
    rest[count++] = asio::const_buffer(static_cast<const char*>(b.data()) + sent, b.size() - sent);
    sent = 0;
  }
  return count;
}

}  // namespace

Awaitable<std::tuple<std::error_code, std::size_t>> TcpTransport::readSome(std::span<char> buffer) {
  if (socket_.non_blocking()) {
    std::error_code ec;
    const std::size_t n = readNow(buffer, ec);
    if (ec != asio::error::would_block) co_return std::tuple(ec, n);
  }
  co_return co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                             useNoThrow);
}

Awaitable<std::tuple<std::error_code, std::size_t>> TcpTransport::writeAll(
    std::span<const asio::const_buffer> buffers, int flags, std::size_t alreadySent) {
  const std::size_t total = asio::buffer_size(buffers);
  std::size_t done = alreadySent;
  std::error_code ec;
  while (done < total) {
    // A send may take only part of the sequence: the rest is what was not sent yet.
    asio::const_buffer rest[8];
    const std::span<const asio::const_buffer> pieces(rest, unsentPart(buffers, done, rest));
    std::size_t n = 0;
    if (socket_.non_blocking()) n = socket_.send(pieces, flags, ec);
    if (!socket_.non_blocking() || ec == asio::error::would_block) {
      std::tie(ec, n) = co_await socket_.async_send(pieces, flags, useNoThrow);
    }
    if (ec) break;
    done += n;
  }
  co_return std::tuple(ec, done);
}

Awaitable<void> TcpTransport::sendFile(int fd, std::int64_t offset, std::int64_t length,
                                       std::error_code& ec) {
  ec.clear();
  // Made non-blocking with the transport; tried again here only if that failed.
  if (!socket_.non_blocking()) {
    socket_.non_blocking(true, ec);
    if (ec) co_return;
  }
  off_t position = static_cast<off_t>(offset);
  while (length > 0) {
    constexpr std::int64_t kMaxStep = 1 << 30;
    ssize_t n = ::sendfile(socket_.native_handle(), fd, &position,
                           static_cast<std::size_t>(std::min(length, kMaxStep)));
    if (n > 0) {
      length -= n;
      continue;
    }
    if (n == 0) {  // the file is shorter than announced
      ec = asio::error::eof;
      co_return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      ec = std::error_code(errno, std::system_category());
      co_return;
    }
    auto [error] = co_await socket_.async_wait(asio::socket_base::wait_write, useNoThrow);
    if (error) {
      ec = error;
      co_return;
    }
  }
}

}  // namespace vorna::net

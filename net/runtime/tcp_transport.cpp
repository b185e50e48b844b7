#include "net/runtime/tcp_transport.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <asio/write.hpp>
#include <cerrno>

#include "net/runtime/asio_util.hpp"

namespace vorna::net {

asio::awaitable<void> TcpTransport::writeAllMore(std::span<const asio::const_buffer> buffers,
                                                 std::error_code& ec) {
  ec.clear();
  std::size_t total = asio::buffer_size(buffers);
  std::size_t done = 0;
  while (done < total) {
    // Skip what was already sent; async_send may take only part of the sequence.
    asio::const_buffer rest[8];
    std::size_t count = 0;
    std::size_t skip = done;
    for (const asio::const_buffer& b : buffers) {
      if (skip >= b.size()) {
        skip -= b.size();
        continue;
      }
      if (count == std::size(rest)) break;
      rest[count++] =
          asio::const_buffer(static_cast<const char*>(b.data()) + skip, b.size() - skip);
      skip = 0;
    }
    auto [error, n] = co_await socket_.async_send(std::span(rest, count), MSG_MORE, useNoThrow);
    if (error) {
      ec = error;
      co_return;
    }
    done += n;
  }
}

asio::awaitable<void> TcpTransport::sendFile(int fd, std::int64_t offset, std::int64_t length,
                                             std::error_code& ec) {
  ec.clear();
  // The flag stays set once made (asio's own operations ignore it); setting it is a syscall.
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
    auto [error] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, useNoThrow);
    if (error) {
      ec = error;
      co_return;
    }
  }
}

}  // namespace vorna::net

#pragma once
// Plain TCP transport of a connection: byte reads and writes, sendfile(2), cancellation.
// Thread: used only on the io_context thread the socket belongs to.
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <span>
#include <system_error>

namespace vorna::net {

class TcpTransport {
 public:
  static constexpr bool kTls = false;

  explicit TcpTransport(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::ip::tcp::socket& socket() { return socket_; }

  asio::awaitable<std::size_t> readSome(std::span<char> buffer, std::error_code& ec);
  asio::awaitable<void> writeAll(std::span<const asio::const_buffer> buffers, std::error_code& ec);
  // As writeAll, with MSG_MORE: the bytes wait for what follows (a sendfile body), so a head
  // and a small file leave in one segment.
  asio::awaitable<void> writeAllMore(std::span<const asio::const_buffer> buffers,
                                     std::error_code& ec);
  // Sends `length` bytes of `fd` from `offset` with sendfile(2), waiting for writability when
  // the socket buffer is full.
  asio::awaitable<void> sendFile(int fd, std::int64_t offset, std::int64_t length,
                                 std::error_code& ec);
  // Waits until the peer has sent something (or closed) without reading it.
  asio::awaitable<void> waitReadable(std::error_code& ec);

  // Aborts pending operations; they complete with operation_aborted.
  void cancel() {
    std::error_code ignored;
    socket_.cancel(ignored);
  }
  void shutdownSend() {
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  asio::awaitable<void> close() {
    std::error_code ignored;
    socket_.close(ignored);
    co_return;
  }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace vorna::net

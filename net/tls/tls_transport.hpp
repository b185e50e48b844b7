#pragma once
// TLS transport of a connection on port 443. Same operations as TcpTransport; file bodies go
// through user space in bounded chunks (no kernel TLS here).
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>
#include <tuple>

#include "net/runtime/asio_util.hpp"

namespace vorna::net {

class TlsTransport {
 public:
  static constexpr bool kTls = true;
  using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

  TlsTransport(asio::ip::tcp::socket socket, asio::ssl::context& context)
      : stream_(std::move(socket), context) {}

  Stream& stream() { return stream_; }
  asio::ip::tcp::socket& socket() { return stream_.next_layer(); }

  // `alreadyRead`: the connection's first bytes, read from the socket before the handshake.
  asio::awaitable<void> handshake(std::error_code& ec, std::span<const char> alreadyRead);
  // The protocol ALPN selected, or "" when none.
  std::string_view alpn() const;

  asio::awaitable<std::tuple<std::error_code, std::size_t>> readSome(std::span<char> buffer) {
    return stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()), useNoThrow);
  }
  asio::awaitable<std::tuple<std::error_code, std::size_t>> writeAll(
      std::span<const asio::const_buffer> buffers) {
    return asio::async_write(stream_, buffers, useNoThrow);
  }
  asio::awaitable<void> sendFile(int fd, std::int64_t offset, std::int64_t length,
                                 std::error_code& ec);
  asio::awaitable<std::tuple<std::error_code>> waitReadable();

  void cancel() {
    std::error_code ignored;
    stream_.next_layer().cancel(ignored);
  }
  void shutdownSend() {
    std::error_code ignored;
    stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  // Sends close_notify, waiting briefly for the peer's, then closes the socket.
  asio::awaitable<void> close();

 private:
  Stream stream_;
};

}  // namespace vorna::net

#include "net/tls/tls_transport.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "net/runtime/asio_util.hpp"
#include "net/runtime/file_copy.hpp"

namespace vorna::net {

asio::awaitable<void> TlsTransport::handshake(std::error_code& ec,
                                              std::span<const char> alreadyRead) {
  auto [error, used] = co_await stream_.async_handshake(
      asio::ssl::stream_base::server, asio::buffer(alreadyRead.data(), alreadyRead.size()),
      useNoThrow);
  ec = error;
}

std::string_view TlsTransport::alpn() const {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(const_cast<Stream&>(stream_).native_handle(), &data, &len);
  return data == nullptr ? std::string_view{}
                         : std::string_view(reinterpret_cast<const char*>(data), len);
}

asio::awaitable<void> TlsTransport::sendFile(int fd, std::int64_t offset, std::int64_t length,
                                             std::error_code& ec) {
  ec = co_await copyFileRange(fd, offset, length,
                              [this](std::string_view piece) -> asio::awaitable<std::error_code> {
                                auto [error, written] = co_await asio::async_write(
                                    stream_, asio::buffer(piece.data(), piece.size()), useNoThrow);
                                co_return error;
                              });
}

asio::awaitable<std::tuple<std::error_code>> TlsTransport::waitReadable() {
  // Bytes already inside the TLS layer would never wake the socket.
  if (SSL_has_pending(stream_.native_handle()) == 1) co_return std::tuple<std::error_code>{};
  co_return co_await stream_.next_layer().async_wait(asio::ip::tcp::socket::wait_read,
                                                     useNoThrowExact());
}

asio::awaitable<void> TlsTransport::close() {
  using namespace asio::experimental::awaitable_operators;
  // A peer that never answers close_notify must not hold the connection open.
  asio::steady_timer limit(co_await asio::this_coro::executor);
  limit.expires_after(std::chrono::milliseconds(200));
  co_await (stream_.async_shutdown(useNoThrow) || limit.async_wait(useNoThrow));
  std::error_code ignored;
  stream_.next_layer().close(ignored);
}

}  // namespace vorna::net

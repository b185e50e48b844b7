#pragma once
// Plain TCP transport of a connection: byte reads and writes, sendfile(2), cancellation.
// Thread: used only on the io_context thread the socket belongs to.
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <span>
#include <system_error>
#include <tuple>

#include "net/http/awaitable.hpp"
#include "net/runtime/asio_util.hpp"
#include "net/runtime/socket_readiness.hpp"
#include "net/runtime/tcp_socket.hpp"

namespace vorna::net {

class TcpTransport {
 public:
  static constexpr bool kTls = false;

  // The socket is made non-blocking at once (Asio would do it at the first asynchronous
  // operation anyway), so that reads and writes can be tried synchronously first.
  explicit TcpTransport(TcpSocket socket) : socket_(std::move(socket)) {
    std::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  TcpSocket& socket() { return socket_; }

  // Reads and writes are tried at once and wait for readiness only when the socket cannot take
  // or give bytes: an asynchronous operation that completes at once still hands its result
  // over through the thread's queue, a turn of the event loop for every request.
  Awaitable<std::tuple<std::error_code, std::size_t>> readSome(std::span<char> buffer);
  // As readSome, with only what is at hand: would_block when nothing is. A socket that could
  // not be made non-blocking is not read (no bytes, no error): readSome is left to wait.
  std::size_t readNow(std::span<char> buffer, std::error_code& ec) {
    ec.clear();
    if (!socket_.non_blocking()) return 0;
    const std::size_t n = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    // Nothing more is there: the next wait for bytes needs no re-arm (socket_readiness.hpp).
    if (ec == asio::error::would_block || (!ec && n < buffer.size())) markDrained(socket_);
    return n;
  }
  // `flags` for send(2): MSG_MORE when a sendfile body follows, so that a head and a small
  // file leave in one segment. The first `alreadySent` bytes went out before (by writeNow).
  Awaitable<std::tuple<std::error_code, std::size_t>> writeAll(
      std::span<const asio::const_buffer> buffers, int flags = 0, std::size_t alreadySent = 0);
  // As much of `buffers` as the socket takes at once, without waiting: would_block when it
  // takes nothing (or could not be made non-blocking). A small answer usually goes out whole
  // here, with no coroutine and no turn of the event loop.
  std::size_t writeNow(std::span<const asio::const_buffer> buffers, int flags,
                       std::error_code& ec) {
    ec.clear();
    if (!socket_.non_blocking()) {
      ec = asio::error::would_block;
      return 0;
    }
    return socket_.send(buffers, flags, ec);
  }
  // Sends `length` bytes of `fd` from `offset` with sendfile(2), waiting for writability when
  // the socket buffer is full.
  Awaitable<void> sendFile(int fd, std::int64_t offset, std::int64_t length, std::error_code& ec);
  // Waits until the peer has sent something (or closed) without reading it.
  // A report may be left over from bytes read synchronously meanwhile: the socket may turn out
  // to hold nothing.
  Awaitable<std::tuple<std::error_code>> waitReadable() {
    return asyncWaitReadable(socket_, useNoThrowExact());
  }
  // Plain TCP keeps no bytes and no buffers of its own.
  bool holdsInput() const { return false; }
  void releaseIdleBuffers() {}

  // Aborts pending operations; they complete with operation_aborted.
  void cancel() {
    std::error_code ignored;
    socket_.cancel(ignored);
  }
  void shutdownSend() {
    std::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  }
  Awaitable<void> close() {
    std::error_code ignored;
    socket_.close(ignored);
    co_return;
  }

 private:
  TcpSocket socket_;
};

}  // namespace vorna::net

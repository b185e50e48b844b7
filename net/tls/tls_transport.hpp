#pragma once
// TLS transport of a connection on port 443. Same operations as TcpTransport.
//
// OpenSSL works on memory here: its records go into a buffer of ours and leave the socket in
// as few writes as possible (a file body, up to kSendBatch at a time), and what the socket
// gives is handed to it from another buffer. Both buffers are let go while the connection
// waits idle. Thread: used only on the io_context thread the socket belongs to; at most one
// read and one write (or file send) at a time, as with an Asio stream.
//
// Bytes OpenSSL produces while reading (the answer to a peer's key update, an alert) wait for
// the next write or the close; TLS 1.3 session tickets likewise leave with the first answer.
// Renegotiation, which would need them sent at once, is refused by the server's contexts.
#include <openssl/ssl.h>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include "net/http/awaitable.hpp"
#include "net/runtime/input_buffer.hpp"
#include "net/runtime/tcp_socket.hpp"

namespace vorna::net {

class TlsTransport {
 public:
  static constexpr bool kTls = true;
  // The most ciphertext a file send gathers before it goes to the socket.
  static constexpr std::size_t kSendBatch = 256 * 1024;

  TlsTransport(TcpSocket socket, asio::ssl::context& context);
  TlsTransport(TlsTransport&&) noexcept;
  TlsTransport& operator=(TlsTransport&&) noexcept;
  ~TlsTransport();

  TcpSocket& socket() { return socket_; }

  // Reads the connection's first bytes, which stay in the transport for the handshake, and
  // shows them so that a plain HTTP request can be told from a ClientHello; empty when the
  // read failed or the peer closed.
  Awaitable<std::string_view> readFirstBytes();
  // Completes the handshake from the bytes read so far.
  Awaitable<void> handshake(std::error_code& ec);
  // The protocol ALPN selected, or "" when none.
  std::string_view alpn() const;

  // As a socket's read: eof after the peer's close_notify, ssl::error::stream_truncated when
  // the connection ends without one.
  Awaitable<std::tuple<std::error_code, std::size_t>> readSome(std::span<char> buffer);
  // As readSome, with only what is at hand: would_block when no plaintext can be had without
  // waiting (holdsInput tells whether part of a record came). A socket that could not be made
  // non-blocking is not read (no bytes, no error): readSome is left to wait.
  std::size_t readNow(std::span<char> buffer, std::error_code& ec);
  // Small buffers are gathered into records of up to 16 KiB; everything leaves in one write.
  Awaitable<std::tuple<std::error_code, std::size_t>> writeAll(
      std::span<const asio::const_buffer> buffers);
  Awaitable<void> sendFile(int fd, std::int64_t offset, std::int64_t length, std::error_code& ec);
  // Completes at once when bytes are already in hand; otherwise lets go of the buffers and
  // waits until the peer sends something (or closes).
  Awaitable<std::tuple<std::error_code>> waitReadable();
  // Lets go of the buffers an idle connection does not need (waitReadable does it itself).
  void releaseIdleBuffers();
  // Bytes already in hand (received, or decrypted inside OpenSSL) that the socket no longer shows.
  bool holdsInput() const;

  // Lets go of the outgoing side's buffers that hold more than `keep` bytes of memory, when
  // nothing is queued or being sent.
  void releaseWriteBuffers(std::size_t keep = 0);

  // Aborts pending operations; they complete with operation_aborted.
  void cancel() {
    std::error_code ignored;
    socket_.cancel(ignored);
  }
  void shutdownSend() {
    std::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  }
  // Sends what is still queued and close_notify, waiting briefly for the peer's, then closes
  // the socket.
  Awaitable<void> close();

  // OpenSSL's side of the connection, with the buffers its memory BIO reads and writes. Kept
  // on the heap so that the BIO's pointer to it survives moves of the transport.
  struct Session;

 private:
  // Encrypts `data` into the outgoing buffer (never short: the BIO takes everything).
  std::error_code encrypt(std::string_view data);
  // Writes the outgoing ciphertext to the socket, including what arrives meanwhile.
  Awaitable<std::error_code> sendQueued();
  // Reads more ciphertext from the socket for OpenSSL.
  Awaitable<std::error_code> receiveMore();
  // As receiveMore, with only what is at hand: would_block when nothing is. Only on a
  // non-blocking socket.
  std::error_code receiveNow();

  TcpSocket socket_;
  std::unique_ptr<Session> session_;
};

}  // namespace vorna::net

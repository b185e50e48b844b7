#include "net/tls/tls_transport.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <stdexcept>

#include "net/runtime/asio_util.hpp"
#include "net/runtime/file_copy.hpp"

namespace vorna::net {

struct TlsTransport::Session {
  SSL* ssl = nullptr;    // owns the BIO
  InputBuffer received;  // ciphertext from the socket, not yet taken by OpenSSL
  std::string outgoing;  // ciphertext made by OpenSSL, not yet handed to the socket
  std::string sending;   // ciphertext being written to the socket
  bool sendInFlight = false;
  bool failed = false;  // OpenSSL reported a fatal error: no close_notify may follow

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (ssl != nullptr) SSL_free(ssl);
  }
};

namespace {

using Session = TlsTransport::Session;

// Room for one whole record (16 KiB of payload plus header and tag) per socket read.
constexpr std::size_t kReceiveRoom = 16 * 1024 + 512;
// The largest plaintext of one record: smaller pieces of a write are gathered up to it.
constexpr std::size_t kRecordPayload = 16 * 1024;

Session& sessionOf(BIO* bio) { return *static_cast<Session*>(BIO_get_data(bio)); }

int queueWrite(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
  sessionOf(bio).outgoing.append(data, length);
  *written = length;
  return 1;
}

int queueRead(BIO* bio, char* data, std::size_t length, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  InputBuffer& received = sessionOf(bio).received;
  const std::size_t n = std::min(length, received.size());
  if (n == 0) {
    // Not the end: the transport reads the socket and OpenSSL is called again.
    BIO_set_retry_read(bio);
    *read = 0;
    return 0;
  }
  std::memcpy(data, received.data().data(), n);
  received.consume(n);
  *read = n;
  return 1;
}

long queueControl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(sessionOf(bio).received.size());
    case BIO_CTRL_WPENDING:
      return static_cast<long>(sessionOf(bio).outgoing.size());
    default:
      return 0;
  }
}

int queueCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The BIO between OpenSSL and a session's buffers. Made once, kept for the process's life.
const BIO_METHOD* queueMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls queue");
    if (m == nullptr || BIO_meth_set_write_ex(m, queueWrite) != 1 ||
        BIO_meth_set_read_ex(m, queueRead) != 1 || BIO_meth_set_ctrl(m, queueControl) != 1 ||
        BIO_meth_set_create(m, queueCreate) != 1) {
      throw std::runtime_error("TLS: cannot make the BIO method");
    }
    return m;
  }();
  return method;
}

// What a failed OpenSSL call (its SSL_get_error kind) means for the caller. Taken before any
// suspension: the error queue belongs to the thread, not to the connection.
std::error_code failureOf(Session& s, int kind) {
  if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  s.failed = true;
  if (const unsigned long e = ERR_get_error(); e != 0) {
    return {static_cast<int>(e), asio::error::get_ssl_category()};
  }
  return asio::ssl::error::unspecified_system_error;
}

// Plaintext OpenSSL can give from what was received: true when the read is settled (`n` bytes,
// or a failure in `ec`), false when it needs more ciphertext first.
bool decryptInto(Session& s, std::span<char> buffer, std::size_t& n, std::error_code& ec) {
  ERR_clear_error();
  n = 0;
  const int result = SSL_read_ex(s.ssl, buffer.data(), buffer.size(), &n);
  if (result == 1) {
    ec.clear();
    return true;
  }
  const int kind = SSL_get_error(s.ssl, result);
  if (kind == SSL_ERROR_WANT_READ) return false;
  ec = failureOf(s, kind);
  return true;
}

// Keeps the `n` bytes a socket read put into the received buffer's room; the peer closing
// without close_notify is a truncation.
std::error_code keepReceived(Session& s, const std::error_code& error, std::size_t n) {
  if (error == asio::error::eof) return asio::ssl::error::stream_truncated;
  if (error) return error;
  s.received.commit(n);
  return {};
}

}  // namespace

TlsTransport::TlsTransport(TcpSocket socket, asio::ssl::context& context)
    : socket_(std::move(socket)), session_(std::make_unique<Session>()) {
  // Non-blocking at once (Asio would make it so at the first asynchronous operation), so that
  // records can be written synchronously first.
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
  SSL* ssl = SSL_new(context.native_handle());
  BIO* bio = ssl == nullptr ? nullptr : BIO_new(queueMethod());
  if (bio == nullptr) {
    if (ssl != nullptr) SSL_free(ssl);
    throw std::runtime_error("TLS: cannot start a session");
  }
  BIO_set_data(bio, session_.get());
  SSL_set_bio(ssl, bio, bio);  // one reference, taken by the SSL for both directions
  SSL_set_accept_state(ssl);
  session_->ssl = ssl;
}

TlsTransport::TlsTransport(TlsTransport&&) noexcept = default;
TlsTransport& TlsTransport::operator=(TlsTransport&&) noexcept = default;
TlsTransport::~TlsTransport() = default;

std::string_view TlsTransport::alpn() const {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(session_->ssl, &data, &len);
  return data == nullptr ? std::string_view{}
                         : std::string_view(reinterpret_cast<const char*>(data), len);
}

std::error_code TlsTransport::encrypt(std::string_view data) {
  if (data.empty()) return {};
  ERR_clear_error();
  std::size_t written = 0;
  if (SSL_write_ex(session_->ssl, data.data(), data.size(), &written) == 1) return {};
  return failureOf(*session_, SSL_get_error(session_->ssl, 0));
}

Awaitable<std::error_code> TlsTransport::sendQueued() {
  Session& s = *session_;
  // A send already under way takes what was queued meanwhile when it comes round again.
  if (s.sendInFlight) co_return std::error_code{};
  s.sendInFlight = true;
  std::error_code ec;
  while (!ec && !s.outgoing.empty()) {
    std::swap(s.outgoing, s.sending);
    // Written at once where the socket takes it: an asynchronous write that completes at once
    // still hands its result over through the thread's queue, a turn of the event loop.
    std::size_t sent = 0;
    if (socket_.non_blocking()) {
      sent = socket_.write_some(asio::buffer(s.sending), ec);
      if (ec == asio::error::would_block) ec.clear();
    }
    if (!ec && sent < s.sending.size()) {
      auto [error, n] =
          co_await asio::async_write(socket_, asio::buffer(s.sending) + sent, useNoThrow);
      ec = error;
    }
    s.sending.clear();
  }
  s.sendInFlight = false;
  co_return ec;
}

Awaitable<std::error_code> TlsTransport::receiveMore() {
  Session& s = *session_;
  const std::span<char> room = s.received.prepare(kReceiveRoom);
  auto [error, n] =
      co_await socket_.async_read_some(asio::buffer(room.data(), room.size()), useNoThrow);
  co_return keepReceived(s, error, n);
}

std::error_code TlsTransport::receiveNow() {
  Session& s = *session_;
  const std::span<char> room = s.received.prepare(kReceiveRoom);
  std::error_code error;
  const std::size_t n = socket_.read_some(asio::buffer(room.data(), room.size()), error);
  return keepReceived(s, error, n);
}

Awaitable<std::string_view> TlsTransport::readFirstBytes() {
  const std::error_code failed = co_await receiveMore();
  co_return failed ? std::string_view{} : session_->received.data();
}

Awaitable<void> TlsTransport::handshake(std::error_code& ec) {
  Session& s = *session_;
  ec.clear();
  for (;;) {
    ERR_clear_error();
    const int result = SSL_do_handshake(s.ssl);
    const int kind = result == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, result);
    const std::error_code failure = kind == SSL_ERROR_NONE || kind == SSL_ERROR_WANT_READ
                                        ? std::error_code{}
                                        : failureOf(s, kind);
    // Once a TLS 1.3 handshake is done only the session tickets are left to send: they go
    // with the first answer. Everything else (our flights, a TLS 1.2 Finished the client waits
    // for, an alert) goes now.
    const bool ticketsOnly = result == 1 && SSL_version(s.ssl) == TLS1_3_VERSION;
    if (!s.outgoing.empty() && !ticketsOnly) {
      if (std::error_code sent = co_await sendQueued()) {
        ec = failure ? failure : sent;
        co_return;
      }
    }
    if (result == 1) co_return;
    if (failure) {
      ec = failure;
      co_return;
    }
    if (std::error_code received = co_await receiveMore()) {
      ec = received;
      co_return;
    }
  }
}

Awaitable<std::tuple<std::error_code, std::size_t>> TlsTransport::readSome(std::span<char> buffer) {
  std::size_t n = 0;
  std::error_code ec;
  while (!decryptInto(*session_, buffer, n, ec)) {
    // A statement of its own: g++ 12 mishandles a co_await inside a condition.
    ec = co_await receiveMore();
    if (ec) break;
  }
  co_return std::tuple{ec, n};
}

std::size_t TlsTransport::readNow(std::span<char> buffer, std::error_code& ec) {
  ec.clear();
  if (!socket_.non_blocking()) return 0;  // not read here: readSome is left to wait
  std::size_t n = 0;
  while (!decryptInto(*session_, buffer, n, ec)) {
    if ((ec = receiveNow())) break;
  }
  return n;
}

Awaitable<std::tuple<std::error_code, std::size_t>> TlsTransport::writeAll(
    std::span<const asio::const_buffer> buffers) {
  // Pieces smaller than a record are gathered, so that a head and a small body share one.
  thread_local std::string gathered;
  gathered.clear();
  std::size_t total = 0;
  std::error_code ec;
  for (const asio::const_buffer& b : buffers) {
    const std::string_view piece(static_cast<const char*>(b.data()), b.size());
    total += piece.size();
    if (gathered.size() + piece.size() <= kRecordPayload) {
      gathered.append(piece);
      continue;
    }
    ec = encrypt(gathered);
    gathered.clear();
    if (ec) break;
    if (piece.size() < kRecordPayload) {
      gathered.append(piece);
    } else if ((ec = encrypt(piece))) {
      break;
    }
  }
  if (!ec) ec = encrypt(gathered);
  gathered.clear();
  if (!ec) ec = co_await sendQueued();
  co_return std::tuple{ec, ec ? std::size_t{0} : total};
}

Awaitable<void> TlsTransport::sendFile(int fd, std::int64_t offset, std::int64_t length,
                                       std::error_code& ec) {
  Session& s = *session_;
  if (length > static_cast<std::int64_t>(kFileChunk)) s.outgoing.reserve(kSendBatch + kFileChunk);
  ec = co_await copyFileRange(fd, offset, length,
                              [this, &s](std::string_view piece) -> Awaitable<std::error_code> {
                                if (std::error_code failed = encrypt(piece)) co_return failed;
                                if (s.outgoing.size() < kSendBatch) co_return std::error_code{};
                                co_return co_await sendQueued();
                              });
  if (!ec) ec = co_await sendQueued();
}

void TlsTransport::releaseWriteBuffers(std::size_t keep) {
  Session& s = *session_;
  if (s.sendInFlight || !s.outgoing.empty()) return;
  if (s.outgoing.capacity() > keep) std::string().swap(s.outgoing);
  if (s.sending.capacity() > keep) std::string().swap(s.sending);
}

void TlsTransport::releaseIdleBuffers() {
  session_->received.releaseIfEmpty();
  releaseWriteBuffers();
}

bool TlsTransport::holdsInput() const {
  return SSL_has_pending(session_->ssl) == 1 || session_->received.size() > 0;
}

Awaitable<std::tuple<std::error_code>> TlsTransport::waitReadable() {
  // Bytes already inside OpenSSL or in our buffer would never wake the socket.
  if (holdsInput()) co_return std::tuple<std::error_code>{};
  releaseIdleBuffers();
  co_return co_await socket_.async_wait(asio::socket_base::wait_read, useNoThrowExact());
}

Awaitable<void> TlsTransport::close() {
  using namespace asio::experimental::awaitable_operators;
  Session& s = *session_;
  auto closeNotify = [this, &s]() -> Awaitable<void> {
    ERR_clear_error();
    int result = SSL_shutdown(s.ssl);  // queues close_notify
    if (co_await sendQueued()) co_return;
    // Then the peer's close_notify, which the second call reads.
    while (result == 0) {
      ERR_clear_error();
      result = SSL_shutdown(s.ssl);
      if (result != 0 && SSL_get_error(s.ssl, result) != SSL_ERROR_WANT_READ) co_return;
      if (result == 1 || co_await receiveMore()) co_return;
      result = 0;
    }
  };
  // A peer that never answers close_notify must not hold the connection open.
  if (SSL_is_init_finished(s.ssl) == 1 && !s.failed) {
    asio::steady_timer limit(co_await asio::this_coro::executor);
    limit.expires_after(std::chrono::milliseconds(200));
    co_await (closeNotify() || limit.async_wait(useNoThrow));
  }
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace vorna::net

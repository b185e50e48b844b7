#include "net/server/tls_connection.hpp"

#include <asio/write.hpp>

#include "net/http/live_limits.hpp"
#include "net/http1/http1_connection_impl.hpp"
#include "net/runtime/asio_util.hpp"
#include "net/runtime/socket_deadline.hpp"
#include "net/tls/tls_transport.hpp"

namespace vorna::net {
namespace {

// A TLS connection opens with a handshake record (0x16). These five bytes are what an HTTP/1.x
// request begins with instead.
bool looksLikeHttp(std::string_view head) {
  for (std::string_view start : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"}) {
    if (head == start) return true;
  }
  return false;
}

std::int64_t handshakeTimeout(const LiveLimits& limits) {
  std::int64_t smallest = 0;
  for (std::int64_t t : {limits.readHeaderTimeout, limits.readTimeout, limits.writeTimeout}) {
    if (t > 0 && (smallest == 0 || t < smallest)) smallest = t;
  }
  return smallest;
}

}  // namespace

Awaitable<void> serveTls(TcpSocket socket, std::string remoteAddr, ServerContext& server,
                         TlsConfig& tls, DeadlineSweeper& sweeper, Http2Settings settings,
                         OpenConnection open) {
  TlsTransport transport(std::move(socket), tls.context());
  bool handshakeDone = false;
  {
    SocketDeadline deadline(transport.socket());
    deadline.attach(sweeper);
    // Handshake deadline: the smallest non-zero of RHT, RT and WT; none when all are zero.
    deadline.set(deadlineAfter(Clock::now(), handshakeTimeout(server.app.liveLimits())));

    // The first bytes are read, not peeked at: they stay in the transport for the handshake,
    // and the socket needs no readiness wait of its own. They carry the handshake only, never
    // a request (no early data is accepted), so this read is not one that ClientReads counts:
    // the engine's reads of the decrypted stream are.
    std::error_code ec;
    Awaitable<std::string_view> reading = transport.readFirstBytes();
    const std::string_view head = co_await std::move(reading);
    if (head.size() >= 5 && looksLikeHttp(head.substr(0, 5))) {
      co_await asio::async_write(transport.socket(), asio::buffer(kHttpOnTlsAnswer), useNoThrow);
    } else if (!head.empty()) {
      co_await transport.handshake(ec);
      handshakeDone = !ec && !deadline.expired;
    }
    deadline.detach();
  }
  if (!handshakeDone) {
    std::error_code ignored;
    transport.socket().close(ignored);
    server.app.connState(remoteAddr, ConnState::Closed);
    co_return;
  }
  if (transport.alpn() == "h2") {
    co_await serveHttp2(std::move(transport), std::move(remoteAddr), server, sweeper, settings);
  } else {
    co_await serveHttp1Connection(std::move(transport), std::move(remoteAddr), server, sweeper,
                                  std::move(open));
  }
}

}  // namespace vorna::net

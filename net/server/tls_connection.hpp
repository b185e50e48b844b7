#pragma once
// Connections on the HTTPS listener: the TLS handshake under its deadline, then HTTP/2 when
// ALPN selected "h2" and HTTP/1.x otherwise.
#include <asio/ip/tcp.hpp>
#include <string>

#include "net/http/awaitable.hpp"
#include "net/http/server_context.hpp"
#include "net/http2/http2_connection.hpp"
#include "net/runtime/deadline_sweeper.hpp"
#include "net/runtime/engine.hpp"
#include "net/runtime/tcp_socket.hpp"
#include "net/tls/tls_config.hpp"

namespace vorna::net {

// The fixed answer to a plain-HTTP request sent to the TLS port.
inline constexpr std::string_view kHttpOnTlsAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

Awaitable<void> serveTls(TcpSocket socket, std::string remoteAddr, ServerContext& server,
                         TlsConfig& tls, DeadlineSweeper& sweeper, Http2Settings settings,
                         OpenConnection open);

}  // namespace vorna::net

#pragma once
// Receiving the PROXY protocol header that a trusted load balancer sends before the client's
// bytes. Thread: the socket's own io_context thread.
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "net/http/awaitable.hpp"
#include "net/runtime/deadline_sweeper.hpp"
#include "net/runtime/tcp_socket.hpp"

namespace vorna::net {

// Reads the header within `timeoutNanos` (none when 0), taking from the socket only the
// header's own bytes, so the request or TLS ClientHello after it stays there to be read.
// Returns the client the header names ("ip:port", "[v6]:port"), `remote` itself when it names
// none (LOCAL, UNKNOWN), or nullopt when the connection must close without an answer: a
// malformed or over-long header, a peer that stops before its end, or the time running out.
Awaitable<std::optional<std::string>> receiveProxyHeader(TcpSocket& socket,
                                                         const std::string& remote,
                                                         DeadlineSweeper& sweeper,
                                                         std::int64_t timeoutNanos);

}  // namespace vorna::net

#pragma once
// Serving HTTP/1.x connections.
#include <string>

#include "net/http/awaitable.hpp"
#include "net/http/server_context.hpp"
#include "net/runtime/deadline_sweeper.hpp"
#include "net/runtime/engine.hpp"
#include "net/runtime/tcp_transport.hpp"

namespace vorna::net {

// Serves one accepted plain-TCP connection until it closes; `open` counts it open until then.
Awaitable<void> serveHttp1(TcpTransport transport, std::string remoteAddr, ServerContext& server,
                           DeadlineSweeper& sweeper, OpenConnection open);

}  // namespace vorna::net

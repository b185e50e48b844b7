#pragma once
// Serving HTTP/2 on a TLS connection that selected "h2".
#include <string>

#include "net/http/awaitable.hpp"
#include "net/http/server_context.hpp"
#include "net/runtime/deadline_sweeper.hpp"
#include "net/tls/tls_transport.hpp"

namespace vorna::net {

// HTTP/2 settings the server announces first.
struct Http2Settings {
  std::uint32_t maxFrameSize = 1048576;
  std::uint32_t maxConcurrentStreams = 250;
  std::uint32_t headerTableSize = 4096;
  std::uint32_t initialWindowSize = 1048576;
  std::uint32_t maxHeaderListSize = 0;  // the server's header limit + 320
};

// Serves the connection until it closes, then reports it closed to the hook. Each stream's
// handler runs on a task of its own on the connection's thread.
Awaitable<void> serveHttp2(TlsTransport transport, std::string remoteAddr, ServerContext& server,
                           DeadlineSweeper& sweeper, Http2Settings settings);

}  // namespace vorna::net

#include "net/http1/http1_connection.hpp"

#include "net/http1/http1_connection_impl.hpp"

namespace vorna::net {

// A parked connection is the whole cost of an idle client: keep it within one 208-byte block
// of malloc (it was 240 before its flags moved into the buffer's last word).
static_assert(sizeof(Http1Connection<TcpTransport>) <= 200);

Awaitable<void> serveHttp1(TcpTransport transport, std::string remoteAddr, ServerContext& server,
                           DeadlineSweeper& sweeper, OpenConnection open) {
  return serveHttp1Connection(std::move(transport), std::move(remoteAddr), server, sweeper,
                              std::move(open));
}

}  // namespace vorna::net

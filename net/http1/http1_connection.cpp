#include "net/http1/http1_connection.hpp"

#include "net/http1/http1_connection_impl.hpp"

namespace vorna::net {

asio::awaitable<void> serveHttp1(TcpTransport transport, std::string remoteAddr,
                                 ServerContext& server, DeadlineSweeper& sweeper,
                                 OpenConnection open) {
  return serveHttp1Connection(std::move(transport), std::move(remoteAddr), server, sweeper,
                              std::move(open));
}

}  // namespace vorna::net

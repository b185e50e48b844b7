#pragma once
// Listening sockets and the accept loop shared by both servers.
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "net/http/awaitable.hpp"
#include "net/http/server_context.hpp"
#include "net/runtime/engine.hpp"
#include "net/runtime/tcp_socket.hpp"

namespace vorna::net {

struct ListenResult {
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;  // null on failure
  std::string error;                                  // one line, e.g. "listen tcp :80: ..."
};

// Opens a listener on every interface: IPv6 with IPv4 mapped in, or IPv4 alone where the
// host has no IPv6. One socket per port, without SO_REUSEPORT, so a port in use fails.
ListenResult openListener(asio::io_context& context, std::uint16_t port);

// "ip:port", or "[v6]:port"; IPv4-mapped IPv6 peers are written as IPv4.
std::string formatPeer(const asio::ip::tcp::endpoint& endpoint);

// Starts serving an accepted socket on the thread it was accepted for.
using ConnectionStarter =
    std::function<void(TcpSocket socket, std::string remoteAddr, EngineThread& thread)>;

// Accepts connections until a failure that is not transient, which it returns. Each
// connection goes to the next engine thread; the hook (`app.connState`) hears of it as new
// before it is served, and a connection the hook refuses is closed and reported closed.
// With `app.trustedProxies` set, a connection from a trusted source is first read for its
// PROXY protocol header on its own thread, and the hook and the server see the client the
// header names; a connection the header fails on closes unreported. One from any other source
// is reported new and closed at once.
Awaitable<std::error_code> acceptLoop(asio::ip::tcp::acceptor& acceptor, Engine& engine,
                                      const EngineContext& app, const ConnectionStarter& start);

}  // namespace vorna::net

/*
 * Opens the listening socket and turns accepted sockets into served connections. acceptLoop admits
 * a connection directly or, when trusted proxies are configured, spawns admitProxied to read the
 * proxy header first. Direct connections are admitted from the accept loop's coroutine, proxied
 * ones on the connection's own thread, so the hook and start may be called from several threads.
 */
#include "net/runtime/listener.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>

#include "net/http/live_limits.hpp"
#include "net/runtime/asio_util.hpp"
#include "net/runtime/proxy_reception.hpp"

namespace vorna::net {
namespace {

// These errors concern a single connection or a passing shortage, so acceptLoop retries after
// them; any other, such as operation_aborted from a closed acceptor, ends the loop.
bool isTransientAcceptError(const std::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == std::errc::too_many_files_open_in_system || ec == std::errc::protocol_error ||
         ec == std::errc::permission_denied || ec == asio::error::connection_reset ||
         ec == asio::error::interrupted || ec == asio::error::would_block;
}

// step names the call in progress, so after a failure it tells openListener which one failed and
// goes into the error text.
std::unique_ptr<asio::ip::tcp::acceptor> tryOpen(asio::io_context& context,
                                                 const asio::ip::tcp::endpoint& endpoint,
                                                 std::string& step, std::error_code& ec) {
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(context);
  step = "socket";
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return nullptr;
  // With v6_only off, the one IPv6 socket takes IPv4 clients too; they show up as v4-mapped
  // addresses, which formatPeer unwraps.
  if (endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(false), ec);
  // Rebinding right after a restart must not wait for old connections in TIME_WAIT.
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  step = "bind";
  acceptor->bind(endpoint, ec);
  if (ec) return nullptr;
  step = "listen";
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return nullptr;
  return acceptor;
}

// Hands a connection to the hook and, unless the hook refuses it, to its protocol.
void admit(TcpSocket socket, std::string remote, EngineThread& thread, const ConnStateHook& hook,
           const ConnectionStarter& start) {
  std::error_code ignored;
  // A refused connection reports Closed right here, since no protocol is started that could report
  // it later.
  if (!hook(remote, ConnState::New)) {
    socket.close(ignored);
    hook(remote, ConnState::Closed);
    return;
  }
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  start(std::move(socket), std::move(remote), thread);
}

// A trusted balancer's connection: admitted under the client its header names. `start` is a
// copy, as the accept loop holding the original may end first.
Awaitable<void> admitProxied(TcpSocket socket, std::string remote, EngineThread& thread,
                             const EngineContext& app, ConnectionStarter start) {
  const std::int64_t headTimeout = app.liveLimits().readHeaderTimeout;
  std::optional<std::string> client =
      co_await receiveProxyHeader(socket, remote, thread.sweeper, headTimeout);
  if (!client) {
    std::error_code ignored;
    socket.close(ignored);
    co_return;
  }
  admit(std::move(socket), std::move(*client), thread, app.connState, start);
}

}  // namespace

ListenResult openListener(asio::io_context& context, std::uint16_t port) {
  std::string step;
  std::error_code ec;
  auto acceptor = tryOpen(context, {asio::ip::address_v6::any(), port}, step, ec);
  // Only a failure to create the socket, as on a host without IPv6, leads to the IPv4 try. A
  // failed bind, such as a port in use, is reported as it is.
  if (!acceptor && step == "socket") {
    acceptor = tryOpen(context, {asio::ip::address_v4::any(), port}, step, ec);
  }
  if (acceptor) return {std::move(acceptor), {}};
  return {nullptr, "listen tcp :" + std::to_string(port) + ": " + step + ": " + ec.message()};
}

std::string formatPeer(const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string port = std::to_string(endpoint.port());
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

Awaitable<std::error_code> acceptLoop(asio::ip::tcp::acceptor& acceptor, Engine& engine,
                                      const EngineContext& app, const ConnectionStarter& start) {
  // Doubles with each failure in a row: 5, 10, 20 and so on to 640, then 1000 ms; a successful
  // accept sets it back to 0.
  std::chrono::milliseconds backoff{0};
  for (;;) {
    // Chosen before the accept, because the new socket is tied to this thread's context from the
    // start. A failed accept uses up a turn as well, which merely shifts the round robin.
    EngineThread& thread = engine.next();
    // The peer's address as accept(2) gives it: no getpeername(2) per connection.
    asio::ip::tcp::endpoint peer;
    auto [ec, socket] = co_await acceptor.async_accept(thread.context, peer, useNoThrow);
    if (ec) {
      if (!isTransientAcceptError(ec)) co_return ec;
      // Out of descriptors or memory: wait a little, growing up to a second, and retry.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      asio::steady_timer wait(co_await asio::this_coro::executor);
      wait.expires_after(backoff);
      co_await wait.async_wait(useNoThrow);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    std::string remote = formatPeer(peer);
    if (app.trustedProxies) {
      if (app.trustedProxies->contains(peer.address())) {
        // Spawned, not awaited: a balancer slow to send its header must not hold up the accepts
        // after it.
        asio::co_spawn(thread.context,
                       admitProxied(std::move(socket), std::move(remote), thread, app, start),
                       asio::detached);
        continue;
      }
      // Only a balancer may speak here: anyone else could name any client in a header.
      app.connState(remote, ConnState::New);
      std::error_code ignored;
      socket.close(ignored);
      app.connState(remote, ConnState::Closed);
      continue;
    }
    admit(std::move(socket), std::move(remote), thread, app.connState, start);
  }
}

}  // namespace vorna::net

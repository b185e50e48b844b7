/*
 * Builds server records over the shared tables and runs an accept loop for each one that listens.
 * A start binds the port under listenerMutex, marks the record as serving and spawns serveListener
 * on the accepting thread. From there each accepted socket is spawned as its own coroutine on the
 * engine thread it was given, as plain HTTP/1 or TLS depending on server.tls. When acceptLoop
 * returns, the listener is closed and the record may be started again.
 */
#include "net/servers.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/log.hpp"
#include "net/http1_connection.hpp"
#include "net/tls_connection.hpp"
#include "net/listener.hpp"
#include "net/live_limits.hpp"

namespace vorna::net {

// In the initialisers, port and tls name the parameters, so the last context field tests the
// argument and not the member. The product name is copied into a string inside the read callback,
// so the context owns its text.
ServerRecord::ServerRecord(Tables& tables, Handler handler, ConnStateHook hook, TlsConfig* tls,
                           std::uint16_t port)
    : port(port),
      context{tables, std::move(handler), std::move(hook),
              tables.read([](const Tables& t) { return std::string(t.setting("T")); }),
              tls != nullptr},
      tls(tls) {
  LiveLimits limits = readLiveLimits(tables);
  readHeaderTimeout = limits.readHeaderTimeout;
  readTimeout = limits.readTimeout;
  writeTimeout = limits.writeTimeout;
  idleTimeout = limits.idleTimeout;
  maxHeaderBytes = limits.maxHeaderBytes;
}

namespace {

asio::awaitable<void> serveListener(ServerRecord& server, Engine& engine,
                                    std::unique_ptr<asio::ip::tcp::acceptor> acceptor) {
  ConnectionStarter start;
  if (server.tls == nullptr) {
    start = [&server](asio::ip::tcp::socket socket, std::string remote, EngineThread& thread) {
      asio::co_spawn(thread.context,
                     serveHttp1(TcpTransport(std::move(socket)), std::move(remote), server.context,
                                thread.sweeper),
                     asio::detached);
    };
  } else {
    // The header list size announced to HTTP/2 clients comes from the record's snapshot, or
    // from the live limit when the snapshot is not positive.
    Http2Settings settings;
    std::int64_t headerLimit = server.maxHeaderBytes > 0
                                   ? server.maxHeaderBytes
                                   : readLiveLimits(server.context.tables).maxHeaderBytes;
    // With a snapshot of 0 and a live limit of 8192 the announced size is 8512. A negative live
    // limit counts as 0 and gives 320, where a direct cast could wrap to a huge unsigned value.
    settings.maxHeaderListSize = static_cast<std::uint32_t>(std::max<std::int64_t>(headerLimit, 0) + 320);
    start = [&server, settings](asio::ip::tcp::socket socket, std::string remote, EngineThread& thread) {
      asio::co_spawn(thread.context,
                     serveTls(std::move(socket), std::move(remote), server.context, *server.tls,
                              thread.sweeper, settings),
                     asio::detached);
    };
  }
  std::error_code ec = co_await acceptLoop(*acceptor, engine, server.context.hook, start);
  logLine(ec.message());
  std::error_code ignored;
  acceptor->close(ignored);
  // The port is closed before serving turns false, so whoever sees false under the lock does not
  // find this listener still holding the port.
  std::lock_guard lock(server.listenerMutex);
  server.serving = false;
}

}  // namespace

namespace {

void startListening(ServerRecord& server, Engine& engine) {
  // Held across the bind and the spawn, so two starts of one record take turns. If the second
  // cannot bind, it returns before touching the first one's state.
  std::lock_guard lock(server.listenerMutex);
  // A record built for "any port" (tests) keeps the port it got the first time.
  std::uint16_t port = server.boundPort != 0 ? server.boundPort : server.port;
  ListenResult result = openListener(engine.acceptThread().context, port);
  if (!result.acceptor) {
    logLine(result.error);
    return;
  }
  server.serving = true;
  std::error_code ignored;
  // A record asked for port 0 that was given 40001 asks for 40001 on its next start. If the
  // endpoint cannot be read, Asio returns a default one with port 0, and the next start uses
  // server.port again.
  server.boundPort = result.acceptor->local_endpoint(ignored).port();
  asio::co_spawn(engine.acceptThread().context,
                 serveListener(server, engine, std::move(result.acceptor)), asio::detached);
}

}  // namespace

void httpServerStart(ServerRecord& server, Engine& engine) { startListening(server, engine); }

void safeServerStart(ServerRecord& server, Engine& engine) { startListening(server, engine); }

std::unique_ptr<ServerRecord> createHttpServer(Tables& tables, Engine& engine, Handler handler,
                                               ConnStateHook hook, std::uint16_t port) {
  auto server = std::make_unique<ServerRecord>(tables, std::move(handler), std::move(hook),
                                               nullptr, port);
  httpServerStart(*server, engine);
  return server;
}

std::unique_ptr<ServerRecord> createSafeServer(Tables& tables, Engine& engine, TlsConfig& tls,
                                               Handler handler, ConnStateHook hook,
                                               std::uint16_t port) {
  auto server = std::make_unique<ServerRecord>(tables, std::move(handler), std::move(hook), &tls,
                                               port);
  // Only the count is taken inside the read callback; the listener is opened after it has
  // returned.
  bool haveCertificate = tables.read([&tls](const Tables&) { return tls.size() > 0; });
  if (haveCertificate) safeServerStart(*server, engine);
  return server;
}

}  // namespace vorna::net

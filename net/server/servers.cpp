/*
 * Opens the listeners of the HTTP and HTTPS records and hands each accepted socket to a connection
 * coroutine. Both kinds go through startListening, which binds the port and spawns serveListener
 * on the accepting thread; that coroutine picks plain or TLS connections by the record's tls
 * pointer and runs until acceptLoop returns. Starting, serving and stopping share the record's
 * listener fields under listenerMutex. The stopped flag is never cleared here, so a stop is final.
 */
#include "net/server/servers.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <future>

#include "base/log.hpp"
#include "net/http/live_limits.hpp"
#include "net/http1/http1_connection.hpp"
#include "net/runtime/listener.hpp"
#include "net/server/tls_connection.hpp"

namespace vorna::net {

ServerRecord::ServerRecord(const EngineContext& app, Handler handler, TlsConfig* tls,
                           std::uint16_t port)
    : port(port), context{app, std::move(handler), tls != nullptr}, tls(tls) {
  LiveLimits limits = app.liveLimits();
  readHeaderTimeout = limits.readHeaderTimeout;
  readTimeout = limits.readTimeout;
  writeTimeout = limits.writeTimeout;
  idleTimeout = limits.idleTimeout;
  maxHeaderBytes = limits.maxHeaderBytes;
}

namespace {

// Owns the acceptor while it serves; the record holds only a raw pointer, cleared here before the
// coroutine ends and destroys the acceptor. The starters keep the record by reference and
// connections use its context, so the record must outlive them.
Awaitable<void> serveListener(ServerRecord& server, Engine& engine,
                              std::unique_ptr<asio::ip::tcp::acceptor> acceptor) {
  ConnectionStarter start;
  if (server.tls == nullptr) {
    start = [&server, &engine](TcpSocket socket, std::string remote, EngineThread& thread) {
      asio::co_spawn(thread.context,
                     serveHttp1(TcpTransport(std::move(socket)), std::move(remote), server.context,
                                thread.sweeper, OpenConnection(engine)),
                     asio::detached);
    };
  } else {
    // The header list size announced to HTTP/2 clients comes from the record's snapshot, or
    // from the live limit when the snapshot is not positive.
    Http2Settings settings;
    std::int64_t headerLimit = server.maxHeaderBytes > 0
                                   ? server.maxHeaderBytes
                                   : server.context.app.liveLimits().maxHeaderBytes;
    // A snapshot of 4096 announces 4416; when both limits are negative the result is 320. The sum
    // is made in 64 bits, so the largest 32-bit snapshot, 2147483647, gives 2147483967, which
    // still fits the unsigned type.
    settings.maxHeaderListSize =
        static_cast<std::uint32_t>(std::max<std::int64_t>(headerLimit, 0) + 320);
    start = [&server, &engine, settings](TcpSocket socket, std::string remote,
                                         EngineThread& thread) {
      asio::co_spawn(thread.context,
                     serveTls(std::move(socket), std::move(remote), server.context, *server.tls,
                              thread.sweeper, settings, OpenConnection(engine)),
                     asio::detached);
    };
  }
  std::error_code ec = co_await acceptLoop(*acceptor, engine, server.context.app, start);
  // Taken only after the co_await, with no suspension below: a std::mutex must be unlocked by the
  // thread that locked it. Closing and clearing under one lock lets stopListening find either a
  // usable pointer or null.
  std::lock_guard lock(server.listenerMutex);
  // A listener closed for the stop ended as asked: nothing to report.
  if (!server.stopped) logLine(ec.message());
  std::error_code ignored;
  acceptor->close(ignored);
  server.acceptor = nullptr;
  server.serving = false;
}

}  // namespace

namespace {

void startListening(ServerRecord& server, Engine& engine) {
  std::lock_guard lock(server.listenerMutex);
  if (server.stopped) return;
  // A record built for "any port" (tests) keeps the port it got the first time.
  std::uint16_t port = server.boundPort != 0 ? server.boundPort : server.port;
  ListenResult result = openListener(engine.acceptThread().context, port);
  // A failed attempt leaves serving, boundPort and acceptor as they were, so a listener already
  // running for this record is not disturbed.
  if (!result.acceptor) {
    logLine(result.error);
    return;
  }
  server.serving = true;
  std::error_code ignored;
  server.boundPort = result.acceptor->local_endpoint(ignored).port();
  server.acceptor = result.acceptor.get();
  asio::co_spawn(engine.acceptThread().context,
                 serveListener(server, engine, std::move(result.acceptor)), asio::detached);
}

}  // namespace

void httpServerStart(ServerRecord& server, Engine& engine) { startListening(server, engine); }

void safeServerStart(ServerRecord& server, Engine& engine) { startListening(server, engine); }

std::unique_ptr<ServerRecord> createHttpServer(const EngineContext& app, Engine& engine,
                                               Handler handler, std::uint16_t port) {
  auto server = std::make_unique<ServerRecord>(app, std::move(handler), nullptr, port);
  httpServerStart(*server, engine);
  return server;
}

std::unique_ptr<ServerRecord> createSafeServer(const EngineContext& app, Engine& engine,
                                               TlsConfig& tls, Handler handler,
                                               std::uint16_t port) {
  auto server = std::make_unique<ServerRecord>(app, std::move(handler), &tls, port);
  if (tls.size() > 0) safeServerStart(*server, engine);
  return server;
}

void postSafeServerStart(Servers& servers, Engine& engine) {
  ServerRecord* https = servers.slots[Servers::kHttps].get();
  if (https == nullptr) return;
  asio::post(engine.acceptThread().context, [https, &engine] { safeServerStart(*https, engine); });
}

// Must not be called on the accepting thread, which would then wait for a task only it can run.
// The wait also keeps the captured references valid until the lambda is done.
void stopListening(Servers& servers, Engine& engine) {
  std::promise<void> closed;
  asio::post(engine.acceptThread().context, [&servers, &closed] {
    for (auto& server : servers.slots) {
      if (server == nullptr) continue;
      std::lock_guard lock(server->listenerMutex);
      server->stopped = true;
      std::error_code ignored;
      // Closing aborts the pending accept. serveListener cleans up in a later turn, so acceptor
      // and serving may still be set when stopListening returns.
      if (server->acceptor != nullptr) server->acceptor->close(ignored);
    }
    closed.set_value();
  });
  closed.get_future().wait();
}

}  // namespace vorna::net

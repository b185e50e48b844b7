#include "net/servers.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/log.hpp"
#include "net/http1_connection.hpp"
#include "net/listener.hpp"
#include "net/live_limits.hpp"

namespace vorna::net {

ServerRecord::ServerRecord(Tables& tables, Handler handler, ConnStateHook hook, bool tls,
                           std::uint16_t port)
    : port(port),
      context{tables, std::move(handler), std::move(hook),
              tables.read([](const Tables& t) { return std::string(t.setting("T")); }), tls} {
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
  ConnectionStarter start = [&server](asio::ip::tcp::socket socket, std::string remote,
                                      EngineThread& thread) {
    asio::co_spawn(thread.context,
                   serveHttp1(TcpTransport(std::move(socket)), std::move(remote), server.context,
                              thread.sweeper),
                   asio::detached);
  };
  std::error_code ec = co_await acceptLoop(*acceptor, engine, server.context.hook, start);
  logLine(ec.message());
  std::error_code ignored;
  acceptor->close(ignored);
  std::lock_guard lock(server.listenerMutex);
  server.serving = false;
}

}  // namespace

void httpServerStart(ServerRecord& server, Engine& engine) {
  std::lock_guard lock(server.listenerMutex);
  ListenResult result = openListener(engine.acceptThread().context, server.port);
  if (!result.acceptor) {
    logLine(result.error);
    return;
  }
  server.serving = true;
  std::error_code ignored;
  server.boundPort = result.acceptor->local_endpoint(ignored).port();
  asio::co_spawn(engine.acceptThread().context,
                 serveListener(server, engine, std::move(result.acceptor)), asio::detached);
}

std::unique_ptr<ServerRecord> createHttpServer(Tables& tables, Engine& engine, Handler handler,
                                               ConnStateHook hook, std::uint16_t port) {
  auto server = std::make_unique<ServerRecord>(tables, std::move(handler), std::move(hook),
                                               false, port);
  httpServerStart(*server, engine);
  return server;
}

std::unique_ptr<ServerRecord> createSafeServer(Tables& tables, Engine& engine, Handler handler,
                                               ConnStateHook hook, std::uint16_t port) {
  return std::make_unique<ServerRecord>(tables, std::move(handler), std::move(hook), true, port);
}

}  // namespace vorna::net

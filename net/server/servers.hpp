#pragma once
// The two server records: slot 0 HTTPS (port 443), slot 1 HTTP (port 80). Each is built once
// at start-up and lives for the whole process; a record keeps the values it was built with,
// while its connections read the live limits and timeouts at each use.
#include <array>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <mutex>

#include "net/http/server_context.hpp"
#include "net/runtime/engine.hpp"
#include "net/tls/tls_config.hpp"

namespace vorna::net {

struct ServerRecord {
  ServerRecord(const EngineContext& app, Handler handler, TlsConfig* tls, std::uint16_t port);

  // Snapshot at build time. Only the header limit is used again (HTTP/2 SETTINGS).
  std::int64_t readHeaderTimeout = 0;
  std::int64_t readTimeout = 0;
  std::int64_t writeTimeout = 0;
  std::int64_t idleTimeout = 0;
  std::int32_t maxHeaderBytes = 0;
  std::uint16_t port = 0;

  ServerContext context;
  TlsConfig* tls = nullptr;  // the shared tlsConfig for HTTPS, null for HTTP

  std::mutex listenerMutex;
  bool serving = false;         // a serving task runs; guarded by listenerMutex
  std::uint16_t boundPort = 0;  // the port actually bound (port 0 asks for any); guarded too
  // The listener while a serving task runs; used on the accepting thread only. Guarded too.
  asio::ip::tcp::acceptor* acceptor = nullptr;
  bool stopped = false;  // the server stops: no listener opens again; guarded too
};

struct Servers {
  static constexpr std::size_t kHttps = 0;
  static constexpr std::size_t kHttp = 1;
  std::array<std::unique_ptr<ServerRecord>, 2> slots;
};

// Builds the HTTP server record and starts listening on `port`.
std::unique_ptr<ServerRecord> createHttpServer(const EngineContext& app, Engine& engine,
                                               Handler handler, std::uint16_t port);

// Opens the plain TCP listener and starts its serving task. A failure to listen is printed as
// one line and changes nothing else.
void httpServerStart(ServerRecord& server, Engine& engine);

// Builds the HTTPS server record over the shared TLS configuration, and starts it when a
// certificate is already loaded.
std::unique_ptr<ServerRecord> createSafeServer(const EngineContext& app, Engine& engine,
                                               TlsConfig& tls, Handler handler, std::uint16_t port);

// Opens the TLS listener and starts its serving task. While a listener serves, a new attempt
// fails with the platform's address-in-use error, printed as one line; after the serving task
// ended, it opens a fresh listener for the same record.
void safeServerStart(ServerRecord& server, Engine& engine);

// Asks the accepting thread to run `safeServerStart` for the HTTPS slot, when that slot holds a
// server by then. Returns at once, so it may be called while holding any lock.
void postSafeServerStart(Servers& servers, Engine& engine);

// For the server's stop: closes both listeners, so new connections are refused, and keeps them
// from opening again (a certificate loaded later starts no HTTPS listener). Returns once the
// accepting thread has closed them.
void stopListening(Servers& servers, Engine& engine);

}  // namespace vorna::net

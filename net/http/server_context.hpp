#pragma once
// What the engine receives from the application, and what a connection needs from the server
// that accepted it.
#include <functional>
#include <optional>
#include <string>

#include "net/http/error_pages.hpp"
#include "net/http/http_message.hpp"
#include "net/http/live_limits.hpp"
#include "net/http/trusted_proxies.hpp"

namespace vorna::net {

// The application's side of the engine: the only state the engine reads. Every member is safe
// to call from any engine thread. Created once by the program and outlives every server.
struct EngineContext {
  std::function<LiveLimits()> liveLimits;  // read at each use, so changes apply at once
  ErrorPageRenderer errorPage;             // the operator's page for a status code
  std::string productName;                 // the Server header; fixed at start-up
  ConnStateHook connState;                 // every connection state change is reported here
  // Set behind a load balancer: connections from these sources open with a PROXY protocol
  // header naming the client, and every other source is closed at once. Fixed at start-up.
  std::optional<TrustedProxies> trustedProxies = std::nullopt;
};

// Owned by the server record, which lives for the whole process; connections hold a reference.
struct ServerContext {
  const EngineContext& app;
  Handler handler;
  bool tls = false;
};

}  // namespace vorna::net

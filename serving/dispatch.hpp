#pragma once
// The dispatch entry both servers hand every request to.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/shared_tables.hpp"
#include "net/http/awaitable.hpp"
#include "net/http/http_message.hpp"
#include "serving/content_serving.hpp"

namespace vorna::serving {

// The console entry: nothing, without touching the response, for a request that is not the
// console's; otherwise an awaitable that gives true once it has answered the request (false
// when the request turns out not to be the console's after all, the response untouched).
// Telling most requests apart takes no coroutine, so those the console leaves alone pay for
// none.
using ConsoleEntry = std::function<std::optional<Awaitable<bool>>(
    SharedTables&, net::ResponseWriter&, net::Request&)>;

// What the dispatch hands requests on to. main fills them in; an empty function takes the
// default given with it.
struct DispatchHooks {
  ConsoleEntry console;  // default: declines every request
  ContentServer serve;   // default: answers 404 (content serving is not part of dispatch)
};

// The decision for a request that reached the host steps: 404, a 301 redirect, or serving.
struct HostRoute {
  enum class Kind { UnknownHost, Redirect, Serve };
  Kind kind = Kind::UnknownHost;
  std::string location;  // Redirect: the absolute target
  ServedHost served;     // Serve: the arguments of content serving
};

// The host steps of the dispatch for a Host header value and a request target: host match,
// one level of alias, unknown host, then the "www.", bare-domain and HTTPS redirects.
HostRoute routeHost(const Tables& tables, std::string_view schemeFlag, std::string_view hostHeader,
                    std::string_view requestUri);

// `serverHandlerFn`: the request handler bound to a scheme flag ("s" for HTTPS, "" for plain
// HTTP). Per request: console, denied address (429, denial extended a second), host steps,
// content serving. The hooks are copied.
net::Handler serverHandlerFn(SharedTables& tables, std::string schemeFlag,
                             DispatchHooks hooks = {});

}  // namespace vorna::serving

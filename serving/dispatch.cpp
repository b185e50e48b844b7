#include "serving/dispatch.hpp"

#include "core/site_registry.hpp"
#include "core/tables_memo.hpp"
#include "guard/denials.hpp"
#include "net/http/client_reads.hpp"
#include "net/http/error_pages.hpp"
#include "net/http/peer_address.hpp"
#include "serving/engine_context.hpp"
#include "serving/host_names.hpp"
#include "serving/redirect.hpp"

namespace vorna::serving {
namespace {

const HostOptions* optionsOf(const Tables& t, std::string_view host) {
  auto it = t.hostOptions.find(host);
  return it == t.hostOptions.end() ? nullptr : &it->second;
}

HostRoute redirectTo(std::string location) {
  HostRoute route;
  route.kind = HostRoute::Kind::Redirect;
  route.location = std::move(location);
  return route;
}

Awaitable<void> dispatch(SharedTables& tables, const std::string& flag, const DispatchHooks& hooks,
                         net::ResponseWriter& w, net::Request& r) {
  // The console comes first, so it answers on every host name and to denied addresses too.
  if (hooks.console) {
    if (std::optional<Awaitable<bool>> answering = hooks.console(tables, w, r)) {
      const bool answered = co_await std::move(*answering);
      if (answered) {
        // A console action may have written files (an upload, the configuration): requests
        // this thread reads after it, a pipelined one included, must not see a file status
        // kept from before.
        net::ClientReads::fileWorkEnded();
        co_return;
      }
    }
  }

  if (guard::extendDenial(tables, net::ipAddr(r.remoteAddr))) {
    co_await net::Error(errorPages(tables), w, "denied address", 429);
    co_return;
  }

  // The host steps' answer for a scheme and Host pair depends on the tables alone: it is kept
  // while they keep their version. A redirect, which carries the target, is worked out each
  // time.
  thread_local TablesMemo<HostRoute> routes;
  HostRoute route = routes.get(
      tables, flag, r.host, [&](const Tables& t) { return routeHost(t, flag, r.host, r.target); },
      [](const HostRoute& fresh) { return fresh.kind != HostRoute::Kind::Redirect; });
  switch (route.kind) {
    case HostRoute::Kind::UnknownHost:
      co_await net::Error(errorPages(tables), w, "unknown host", 404);
      break;
    case HostRoute::Kind::Redirect:
      co_await Redirect(w, r, std::move(route.location), 301);
      break;
    case HostRoute::Kind::Serve:
      if (hooks.serve) {
        co_await hooks.serve(tables, route.served, w, r);
      } else {
        // Content serving is the one piece of the road not built yet: until main installs
        // it, a registered host has nothing to serve.
        co_await net::Error(errorPages(tables), w, "no content serving", 404);
      }
      break;
  }
}

struct Dispatcher {
  SharedTables* tables;
  std::string schemeFlag;
  DispatchHooks hooks;
  Awaitable<void> operator()(net::ResponseWriter& w, net::Request& r) const {
    return dispatch(*tables, schemeFlag, hooks, w, r);
  }
};

}  // namespace

HostRoute routeHost(const Tables& t, std::string_view flag, std::string_view hostHeader,
                    std::string_view requestUri) {
  HostMatch m = host(t, hostHeader);
  HostMatch served;
  std::string firstSite;
  std::string firstSubdomain;
  auto alias = t.aliasTable.find(hostKey(m.site, m.subdomain));
  if (alias != t.aliasTable.end()) {
    // Followed once: the alias target's own aliases are not looked up.
    served = host(t, alias->second);
    firstSite = m.site;
    firstSubdomain = m.subdomain;
  } else {
    if (!m.wildcardKey.empty()) {
      firstSite = m.site;
      firstSubdomain = m.subdomain;
    }
    served = std::move(m);
  }
  if (!served.found) return {};

  const std::string siteName = served.wildcardKey.empty() ? served.site : served.wildcardKey;
  const std::string& subdomain = served.subdomain;
  const std::string& domain = served.site;
  const HostOptions* siteOptions = optionsOf(t, siteName);
  if (subdomain.empty() && siteOptions && siteOptions->redirectBareToWww) {
    return redirectTo("http" + std::string(flag) + "://www." + domain + std::string(requestUri));
  }
  if (subdomain == "www" && siteOptions && siteOptions->redirectWwwToBare) {
    return redirectTo("http" + std::string(flag) + "://" + domain + std::string(requestUri));
  }
  const HostOptions* hostOptions = optionsOf(t, hostKey(siteName, subdomain));
  if (flag.empty() && hostOptions && hostOptions->httpsCertificate != 0) {
    return redirectTo("https://" + (subdomain.empty() ? std::string() : subdomain + ".") + domain +
                      std::string(requestUri));
  }

  HostRoute route;
  route.kind = HostRoute::Kind::Serve;
  route.served =
      ServedHost{std::string(flag),        domain, siteName, subdomain, std::move(firstSite),
                 std::move(firstSubdomain)};
  return route;
}

net::Handler serverHandlerFn(SharedTables& tables, std::string schemeFlag, DispatchHooks hooks) {
  return Dispatcher{&tables, std::move(schemeFlag), std::move(hooks)};
}

}  // namespace vorna::serving

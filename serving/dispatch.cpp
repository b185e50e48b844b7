#include "serving/dispatch.hpp"

#include "net/denials.hpp"
#include "net/error_pages.hpp"
#include "net/peer_address.hpp"

namespace vorna::serving {
namespace {

asio::awaitable<void> dispatch(Tables& tables, const std::string& schemeFlag,
                               net::ResponseWriter& w, net::Request& r) {
  // A denied address is answered 429, and each such request extends its denial a second.
  if (net::extendDenial(tables, net::ipAddr(r.remoteAddr))) {
    co_await net::Error(tables, w, "denied", 429);
    co_return;
  }
  // No site is registered yet: every other request is for an unknown host.
  co_await net::Error(tables, w, "unknown host", 404);
}

struct Dispatcher {
  Tables* tables;
  std::string schemeFlag;
  asio::awaitable<void> operator()(net::ResponseWriter& w, net::Request& r) const {
    return dispatch(*tables, schemeFlag, w, r);
  }
};

}  // namespace

net::Handler serverHandlerFn(Tables& tables, std::string schemeFlag) {
  return Dispatcher{&tables, std::move(schemeFlag)};
}

}  // namespace vorna::serving

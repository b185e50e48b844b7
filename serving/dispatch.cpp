#include "serving/dispatch.hpp"

#include "net/error_pages.hpp"

namespace vorna::serving {
namespace {

// No site is registered yet: every request is for an unknown host.
asio::awaitable<void> dispatch(Tables& tables, const std::string& schemeFlag,
                               net::ResponseWriter& w, net::Request& r) {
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

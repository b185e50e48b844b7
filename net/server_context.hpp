#pragma once
// What a connection needs from the server that accepted it. Owned by the server record, which
// lives for the whole process; connections hold a reference.
#include <string>

#include "core/tables.hpp"
#include "net/http_message.hpp"

namespace vorna::net {

struct ServerContext {
  Tables& tables;
  Handler handler;
  ConnStateHook hook;
  std::string productName;  // the Server header; fixed at start-up
  bool tls = false;
};

}  // namespace vorna::net

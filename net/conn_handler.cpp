#include "net/conn_handler.hpp"

namespace vorna::net {

ConnStateHook connHandler(Tables& tables) {
  return [](std::string_view, ConnState) { return true; };
}

}  // namespace vorna::net

#pragma once
// The connection-state hook both servers report to.
#include "core/tables.hpp"
#include "net/http_message.hpp"

namespace vorna::net {

// Builds `connHandler` over the tables. Every state report passes; the rate control that
// counts them and refuses denied addresses plugs in here.
ConnStateHook connHandler(Tables& tables);

}  // namespace vorna::net

/*
 * Wraps reportConnState in a hook whose lambda keeps references, so the tables and clock must
 * outlive every copy of it.
 */
#include "net/conn_handler.hpp"

#include "net/rate_control.hpp"

namespace vorna::net {

ConnStateHook connHandler(Tables& tables) { return connHandler(tables, systemRateClock()); }

ConnStateHook connHandler(Tables& tables, const RateClock& clock) {
  return [&tables, &clock](std::string_view remoteAddr, ConnState state) {
    return reportConnState(tables, clock, remoteAddr, state);
  };
}

}  // namespace vorna::net

/*
 * Wraps the rate control as a hook, passing its verdict back unchanged.
 */
#include "guard/conn_handler.hpp"

#include "guard/rate_control.hpp"

namespace vorna::guard {

net::ConnStateHook connHandler(SharedTables& tables) {
  return connHandler(tables, systemRateClock());
}

net::ConnStateHook connHandler(SharedTables& tables, const RateClock& clock) {
  // Captured by reference: the tables, like the clock, must outlive the hook.
  return [&tables, &clock](std::string_view remoteAddr, net::ConnState state) {
    return reportConnState(tables, clock, remoteAddr, state);
  };
}

}  // namespace vorna::guard

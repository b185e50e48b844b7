#pragma once
// The connection-state hook both servers report to.
#include "core/shared_tables.hpp"
#include "net/http/http_message.hpp"

namespace vorna::guard {

class RateClock;

// Builds `connHandler` over the tables: every state report goes through the rate control
// (net/rate_control.hpp), which extends present denials, refuses addresses denied far ahead
// and counts the report in the process's counting window. Runs on the process's clock.
net::ConnStateHook connHandler(SharedTables& tables);

// The same hook on another clock, which must outlive it.
net::ConnStateHook connHandler(SharedTables& tables, const RateClock& clock);

}  // namespace vorna::guard

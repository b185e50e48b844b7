#pragma once
// The engine's view of the shared tables: live limits and timeouts, the operator's response
// pages, the product name, and the rate control as the connection-state hook.
#include "core/shared_tables.hpp"
#include "net/http/server_context.hpp"

namespace vorna::serving {

// The page for `code` (its own, else the default page 0), filled in.
net::ErrorPage chooseErrorPage(const SharedTables& tables, int code);

// A renderer over `tables`, which must outlive it.
net::ErrorPageRenderer errorPages(const SharedTables& tables);

// The limits and timeouts in force, in one short read of the tables.
net::LiveLimits readLiveLimits(const SharedTables& tables);

// The context both servers are built with; `tables` must outlive it. `connState` receives
// every connection state change (the program passes the rate control).
net::EngineContext engineContext(const SharedTables& tables, net::ConnStateHook connState);

}  // namespace vorna::serving

#pragma once
// The denied-request operation of the denial list.
#include <string_view>

#include "core/tables.hpp"

namespace vorna::net {

// When `deniedIps` holds `address`, moves its unblock time one second later and returns true
// (the caller answers 429); otherwise returns false. Never creates an entry. Takes tablesLock
// for writing as one step, so an entry removed by the sweep is never brought back.
bool extendDenial(Tables& tables, std::string_view address);

}  // namespace vorna::net

#pragma once
// The denied-request operation of the denial list.
#include <cstdint>
#include <string_view>

#include "core/shared_tables.hpp"

namespace vorna::guard {

// An unblock time one second later; an operator's date at the very end of time stays there
// instead of overflowing.
inline std::int64_t oneSecondLater(std::int64_t unblock) {
  return unblock == INT64_MAX ? unblock : unblock + 1;
}

// True when `deniedIps` holds `address`. Asked for every request and connection event, almost
// always with nothing denied at all: whether anything is, is kept per thread until the tables
// change, so that then no hold is taken.
bool isListed(const SharedTables& tables, std::string_view address);

// When `deniedIps` holds `address`, moves its unblock time one second later and returns true
// (the caller answers 429); otherwise returns false. Never creates an entry. Looks up and
// extends in one hold, so an entry removed by the sweep is never brought back.
bool extendDenial(SharedTables& tables, std::string_view address);

}  // namespace vorna::guard

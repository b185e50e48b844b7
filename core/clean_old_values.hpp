#pragma once
#include <cstdint>

#include "core/shared_tables.hpp"

namespace vorna {

// Removes every entry whose time (Unix seconds) is strictly earlier than `nowSeconds`.
void cleanOldValues(TextMap<std::int64_t>& table, std::int64_t nowSeconds);

}  // namespace vorna

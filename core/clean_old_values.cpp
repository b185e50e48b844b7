/*
 * One sweep erases in place; at 100, an entry of 99 goes and one of 100 stays.
 */
#include "core/clean_old_values.hpp"

#include <iterator>

namespace vorna {

void cleanOldValues(TextMap<std::int64_t>& table, std::int64_t nowSeconds) {
  std::erase_if(table, [nowSeconds](const auto& entry) { return entry.second < nowSeconds; });
}

}  // namespace vorna

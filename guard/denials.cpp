#include "guard/denials.hpp"

namespace vorna::guard {

bool extendDenial(SharedTables& tables, std::string_view address) {
  return tables.write([address](Tables& t) {
    auto it = t.deniedIps.find(address);
    if (it == t.deniedIps.end()) return false;
    it->second = oneSecondLater(it->second);
    return true;
  });
}

}  // namespace vorna::guard

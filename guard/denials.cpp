#include "guard/denials.hpp"

#include "core/tables_memo.hpp"

namespace vorna::guard {

bool isListed(const SharedTables& tables, std::string_view address) {
  thread_local TablesSnapshot<bool> anyDenied;
  if (!anyDenied.get(tables, [](const Tables& t) { return !t.deniedIps.empty(); })) return false;
  return tables.read([address](const Tables& t) { return t.deniedIps.contains(address); });
}

bool extendDenial(SharedTables& tables, std::string_view address) {
  // Every request asks; almost none is denied. A shared hold (or none, see isListed) answers
  // those, so requests never queue behind one another here, and the write hold is taken only
  // for a denied address.
  if (!isListed(tables, address)) return false;
  return tables.write([address](Tables& t) {
    auto it = t.deniedIps.find(address);
    if (it == t.deniedIps.end()) return false;
    it->second = oneSecondLater(it->second);
    return true;
  });
}

}  // namespace vorna::guard

#include "guard/denials.hpp"

#include "core/tables_memo.hpp"

namespace vorna::guard {

bool extendDenial(SharedTables& tables, std::string_view address) {
  // Every request asks; almost none is denied. The shared hold answers those, so requests never
  // queue behind one another here, and the write hold is taken only for a denied address.
  // While nothing is denied, which the thread learns once per change of the tables, no hold
  // is taken at all.
  thread_local TablesSnapshot<bool> anyDenied;
  if (!anyDenied.get(tables, [](const Tables& t) { return !t.deniedIps.empty(); })) return false;
  const bool denied =
      tables.read([address](const Tables& t) { return t.deniedIps.contains(address); });
  if (!denied) return false;
  return tables.write([address](Tables& t) {
    auto it = t.deniedIps.find(address);
    if (it == t.deniedIps.end()) return false;
    it->second = oneSecondLater(it->second);
    return true;
  });
}

}  // namespace vorna::guard

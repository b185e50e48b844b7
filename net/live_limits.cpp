/*
 * Builds a plain snapshot inside one tables.read callback, so callers work on copied numbers; a
 * timeout key missing from the table becomes 0, not an error.
 */
#include "net/live_limits.hpp"

namespace vorna::net {
namespace {

std::int64_t timeout(const Tables& t, std::string_view key) {
  auto it = t.timeoutTable.find(key);
  return it == t.timeoutTable.end() ? 0 : it->second;
}

}  // namespace

LiveLimits readLiveLimits(const Tables& tables) {
  return tables.read([](const Tables& t) {
    return LiveLimits{timeout(t, "RT"), timeout(t, "RHT"), timeout(t, "WT"), timeout(t, "IT"),
                      t.maxUriBytes,    t.maxHeaderBytes};
  });
}

}  // namespace vorna::net

/*
 * Runs the periodic pass on a fixed grid of due times, so the length of a pass does not shift
 * later ones.
 */
#include "core/main_loop.hpp"

#include <condition_variable>
#include <mutex>

#include "base/clock.hpp"
#include "core/clean_old_values.hpp"
#include "core/settings_pass.hpp"

namespace vorna {

// With period 30 and due 0, a pass ending at 10 gives 30; one ending at 100 gives 30 + 2 * 30 =
// 90, dropping 30 and 60.
SteadyTime nextTick(SteadyTime due, SteadyTime now, std::chrono::nanoseconds period) {
  SteadyTime next = due + period;
  if (next <= now) next += ((now - next) / period) * period;
  return next;
}

void mainLoopTick(SharedTables& tables, const SiteHooks& hooks, SiteChanges* changes) {
  std::int64_t now = unixSeconds();
  // This hold ends before updateSettings, which takes its own locks.
  tables.write([now](Tables& t) {
    cleanOldValues(t.consoleSessions, now);
    cleanOldValues(t.deniedIps, now);
    cleanOldValues(t.denialLineSecond, now);
  });
  updateSettings(tables, hooks, true, changes);
}

void runMainLoop(std::chrono::nanoseconds period, const std::function<void()>& tick,
                 std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  SteadyTime due = std::chrono::steady_clock::now() + period;
  for (;;) {
    // Returns early only when the stop is requested.
    wake.wait_until(lock, stop, due, [] { return false; });
    // A stop requested during a tick is seen here, because the next wait then returns at once.
    if (stop.stop_requested()) return;
    tick();
    due = nextTick(due, std::chrono::steady_clock::now(), period);
  }
}

}  // namespace vorna

#pragma once
// The main loop: a periodic pass that never lets passes pile up.
#include <chrono>
#include <functional>
#include <stop_token>

#include "core/shared_tables.hpp"
#include "core/site_registry.hpp"

namespace vorna {

using SteadyTime = std::chrono::steady_clock::time_point;

// The tick to wait for after a pass that was due at `due` and ended at `now`. When the pass
// outlasted the period, the latest missed tick is returned (it is due at once: one tick waits)
// and every earlier missed tick is dropped.
SteadyTime nextTick(SteadyTime due, SteadyTime now, std::chrono::nanoseconds period);

class SiteChanges;

// One tick: drops expired console sessions and denials, then runs `updateSettings(true)`,
// watching the site directories through `changes` when given.
void mainLoopTick(SharedTables& tables, const SiteHooks& hooks, SiteChanges* changes = nullptr);

// Runs `tick` every `period` until `stop` is requested; a pass in progress is finished first.
void runMainLoop(std::chrono::nanoseconds period, const std::function<void()>& tick,
                 std::stop_token stop);

}  // namespace vorna

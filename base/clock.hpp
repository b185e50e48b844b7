/*
 * Both functions read the system clock, which can be adjusted and so may step backwards between
 * calls.
 */
#pragma once
// Wall-clock readings in Unix time.
#include <chrono>
#include <cstdint>

namespace vorna {

inline std::int64_t unixSeconds() {
  // The cast drops the fraction: 1.9 s gives 1.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace vorna

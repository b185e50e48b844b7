#pragma once
// The keys by which vorna.config and the console name the timeouts, and the fields they stand
// for. The other settings are reached by key only through the action tables keyed the same way.
#include <array>
#include <optional>
#include <string_view>

#include "core/tables.hpp"

namespace vorna::config {

struct TimeoutKey {
  std::string_view key;
  std::optional<std::int64_t> Timeouts::*field;
};

// In the order vorna.config writes them.
inline constexpr std::array<TimeoutKey, 4> kTimeoutKeys{{
    {"RT", &Timeouts::read},
    {"RHT", &Timeouts::readHeader},
    {"WT", &Timeouts::write},
    {"IT", &Timeouts::idle},
}};

// The field for `key`; null for a key that names no timeout.
inline std::optional<std::int64_t> Timeouts::*timeoutField(std::string_view key) {
  for (const TimeoutKey& entry : kTimeoutKeys) {
    if (entry.key == key) return entry.field;
  }
  return nullptr;
}

}  // namespace vorna::config

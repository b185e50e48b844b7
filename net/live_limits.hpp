#pragma once
// The limits and timeouts the engine reads live, taken in one short read of the tables.
#include <cstdint>

#include "core/tables.hpp"

namespace vorna::net {

struct LiveLimits {
  // Nanoseconds; 0 = no limit (also when the key is absent).
  std::int64_t readTimeout = 0;        // RT
  std::int64_t readHeaderTimeout = 0;  // RHT
  std::int64_t writeTimeout = 0;       // WT
  std::int64_t idleTimeout = 0;        // IT
  std::int32_t maxUriBytes = 0;        // MUB
  std::int32_t maxHeaderBytes = 0;     // MHB
};

LiveLimits readLiveLimits(const Tables& tables);

}  // namespace vorna::net

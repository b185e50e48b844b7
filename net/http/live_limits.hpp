#pragma once
// The limits and timeouts the engine reads live, at each use.
#include <chrono>
#include <cstdint>

namespace vorna::net {

struct LiveLimits {
  // Nanoseconds; 0 = no limit.
  std::int64_t readTimeout = 0;        // whole request
  std::int64_t readHeaderTimeout = 0;  // request head
  std::int64_t writeTimeout = 0;       // response
  std::int64_t idleTimeout = 0;        // between requests of a kept-alive connection
  std::int32_t maxUriBytes = 0;
  std::int32_t maxHeaderBytes = 0;
};

// Once a response's write deadline has passed while its handler waited on other work, the
// writer lets a small error answer out within this much more time.
inline constexpr std::chrono::milliseconds kDeadlineAnswerGrace{1000};

}  // namespace vorna::net

/*
 * Assigns the built-in limits and timeouts directly, so the caller must hold the tables for
 * writing.
 */
#include "core/setting_defaults.hpp"

namespace vorna {

void applyAllSettingDefaults(Tables& t) {
  t.maxUriBytes = kDefaultMaxUriBytes;
  t.maxHeaderBytes = kDefaultMaxHeaderBytes;
  t.maxBodyBytes = kDefaultMaxBodyBytes;
  t.rateLimits = RateLimits{};
  // Filled by position: the order must match the fields of Timeouts.
  t.timeouts = Timeouts{kDefaultReadTimeout, kDefaultReadHeaderTimeout, kDefaultWriteTimeout,
                        kDefaultIdleTimeout};
}

}  // namespace vorna

#pragma once
// Start-up of the process-wide state: the rate window seed, the banner, the settings table
// with its environment overrides, the default response page, the URI character replacements
// and the JSON escape list.
#include <functional>
#include <optional>
#include <string>

#include "core/shared_tables.hpp"

namespace vorna {

// The product's name: the banner, the Server header, the default response page, `--version`.
inline constexpr const char* kProductName = "ZENVA Vorna";

// Looks up an environment variable; nullopt when unset (an empty value counts as set).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> processEnv(const char* name);

// Runs start-up steps 1 to 7 on fresh tables: seeds the rate window with `nowNanos`, prints
// the banner and the override lines, and fills every built-in table. Runs before any other
// thread uses the tables.
void initializeTables(Tables& tables, const EnvLookup& env, std::int64_t nowNanos);

// Writes `nowNanos` into a fresh rate window: start time at byte 0, count 0 at byte 10.
void seedRateWindow(std::array<std::uint8_t, 20>& window, std::int64_t nowNanos);

}  // namespace vorna

namespace vorna {

// A whole number from the environment within [min, max], else `fallback`. Used for the knobs
// VORNA_HTTP_PORT, VORNA_HTTPS_PORT, VORNA_PASS_SECONDS and VORNA_STOP_SECONDS.
std::int64_t envNumber(const EnvLookup& env, const char* name, std::int64_t fallback,
                       std::int64_t min, std::int64_t max);

// Raises the soft limit on open descriptors to the hard limit, so that a busy server (every
// connection, open file and directory listing holds one) does not run out at a default of
// 1,024 while the system allows more. Returns the soft limit now in force.
std::uint64_t raiseDescriptorLimit();

// The line printed when the server runs as root: every CGI program and certbot would run as
// root too. Empty for any other user. The service unit runs it as its own user instead.
std::string rootWarning(unsigned effectiveUserId);

}  // namespace vorna

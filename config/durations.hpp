#pragma once
// The duration notation of the timeout settings: "300ms", "1.5s", "2m30s", "0".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

// An optional sign, then one or more numbers, each with an optional fraction and a unit
// ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), with no spaces; a lone "0" needs no unit.
// nullopt for anything else, or when the total does not fit a signed 64-bit count of
// nanoseconds. Fractions finer than a nanosecond are truncated.
std::optional<std::int64_t> parseDuration(std::string_view text);

// The text form written back by the configuration file and the console: "0s"; below one
// second, milliseconds with a trimmed fraction ("100ms", "0.5ms"); from one second on, hours
// and minutes when present, then seconds with a trimmed fraction ("5s", "1m30s", "1h0m0s",
// "1.5s"). `parseDuration` reads it back to the same value.
std::string durationText(std::int64_t nanos);

}  // namespace vorna

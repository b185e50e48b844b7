#pragma once
// Per-address rate control: a counting window for each client address, the rate denial, and
// the refusal of connections from addresses denied far ahead.
//
// Every state report reads the tables once, to look the address up in `deniedIps` and take the
// limits, and then counts in the address's window under the windows' own lock; neither step
// touches a file and, but for an address's first window, allocates nothing. Only an address
// found denied, and a denial, write the tables. The denial log append and the log lines come
// after every lock is released.
#include <cstdint>
#include <string_view>

#include "core/shared_tables.hpp"
#include "net/http/http_message.hpp"

namespace vorna::guard {

// How long a rate denial lasts, and how far ahead an unblock time must lie (strictly) before
// connections from the address are refused on arrival.
inline constexpr std::int64_t kDenialSeconds = 60;
inline constexpr std::int64_t kRefusalSeconds = 60;

// The time sources of the rate control. Implementations are safe to call from any thread.
class RateClock {
 public:
  virtual ~RateClock() = default;
  // Unix nanoseconds for the counting window. Must never go backwards. Called inside a hold
  // of the tables, so it must be cheap.
  virtual std::int64_t windowNanos() const = 0;
  // Unix seconds for unblock times, which are stored, shown and swept on the wall clock.
  virtual std::int64_t unixSeconds() const = 0;
};

// The process's clock: unblock times on the wall clock; the window on the monotonic clock,
// anchored to the wall clock at its first use (start-up), so that setting the system clock
// back or forth neither denies every event nor stretches a window.
const RateClock& systemRateClock();

// The most addresses with a window of their own; beyond it (after dropping the windows older
// than CIL) addresses share `rateWindow`.
inline constexpr std::size_t kMaxRateWindows = 65536;

// `perIpControl`'s window step: counts one event in `window` at `nowNanos` (opening a new
// window when the current one is older than CIL) and tells whether the address that produced
// the event is to be denied. No allocation.
bool perIpControl(RateWindow& window, const RateLimits& limits, std::int64_t nowNanos);
// The same on the shared window `rateWindow`.
bool perIpControl(Tables& locked, std::int64_t nowNanos);

// Denies `address` until `nowSeconds` + 60: writes `deniedIps`, appends "<address>
// <unblock>\n" to the denial log file in the start directory (created 0644; any failure is
// ignored) and prints "IP denied and unblocking date: <address> <unblock>". A flood changes the
// denial at every event; the line is written and printed at most once a second per address.
void denyAddress(SharedTables& tables, std::string_view address, std::int64_t nowSeconds);

// One connection state report (`connHandler`): extends a present denial by a second, refuses
// (returns false, after printing "Persistent IP deny and unblock date: <address> <unblock>", at
// most once a second per address)
// when the denial lay more than 60 s ahead, and otherwise counts states 0 to 2 in the address's
// own window (made on its first event), denying the address when the window is over its
// allowance. `remoteAddr` is "ip:port" or
// "[v6]:port".
bool reportConnState(SharedTables& tables, const RateClock& clock, std::string_view remoteAddr,
                     net::ConnState state);

}  // namespace vorna::guard

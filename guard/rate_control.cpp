#include "guard/rate_control.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/varint.hpp"
#include "core/tables_memo.hpp"
#include "guard/denials.hpp"
#include "net/http/peer_address.hpp"

namespace vorna::guard {
namespace {

// Window start at byte 0 (at most nine bytes), event count from byte 10; byte 9 stays unused.
constexpr std::size_t kStartBytes = 9;
constexpr std::size_t kCountOffset = 10;

class SystemRateClock final : public RateClock {
 public:
  SystemRateClock()
      : wallAtAnchor_(vorna::unixNanos()), steadyAtAnchor_(std::chrono::steady_clock::now()) {}

  std::int64_t windowNanos() const override {
    return wallAtAnchor_ + std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - steadyAtAnchor_)
                               .count();
  }
  std::int64_t unixSeconds() const override { return vorna::unixSeconds(); }

 private:
  const std::int64_t wallAtAnchor_;
  const std::chrono::steady_clock::time_point steadyAtAnchor_;
};

// Appends one line with a single write, so concurrent denials never interleave their lines.
void appendDenialLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  writeAll(fd, line);
  ::close(fd);
}

// True when no denial line for `address` went out in second `now` yet; notes that one does.
// A flood changes the denial at every event, but prints and logs at most once a second.
bool firstLineThisSecond(Tables& t, std::string_view address, std::int64_t now) {
  auto it = t.denialLineSecond.find(address);
  if (it == t.denialLineSecond.end()) {
    t.denialLineSecond.emplace(std::string(address), now);
    return true;
  }
  if (it->second >= now) return false;
  it->second = now;
  return true;
}

// Drops the windows that the next event would restart anyway (older than CIL).
void dropExpiredWindows(AddressWindows& windows, std::int64_t windowLife, std::int64_t nowNanos) {
  std::erase_if(windows, [&](const auto& entry) {
    std::span<const std::uint8_t> window(entry.second);
    const std::int64_t start = readSignedVarint(window.first(kStartBytes)).value_or(0);
    return nowNanos - start > windowLife;
  });
}

// Counts one event of `address` in its own window and tells whether it is to be denied. An
// address seen for the first time gets its window made outside the hold (the only
// allocation), then counted in a second hold; when the table is full even after dropping the
// expired windows, the event counts in the shared window of the tables.
bool countEvent(SharedTables& tables, const RateClock& clock, std::string_view address,
                const RateLimits& limits) {
  std::optional<bool> deny = tables.addressWindows([&](AddressWindows& windows) {
    auto window = windows.find(address);
    if (window == windows.end()) return std::optional<bool>();
    return std::optional<bool>(perIpControl(window->second, limits, clock.windowNanos()));
  });
  if (deny) return *deny;

  TextMap<RateWindow> staging;
  RateWindow fresh{};
  putSignedVarint(std::span(fresh).first(kStartBytes), clock.windowNanos());
  staging.emplace(std::string(address), fresh);
  auto node = staging.extract(staging.begin());
  deny = tables.addressWindows([&](AddressWindows& windows) {
    const std::int64_t now = clock.windowNanos();
    auto window = windows.find(address);
    if (window == windows.end()) {
      if (windows.size() >= kMaxRateWindows) dropExpiredWindows(windows, limits.windowLife, now);
      if (windows.size() >= kMaxRateWindows) return std::optional<bool>();
      window = windows.insert(std::move(node)).position;
    }
    return std::optional<bool>(perIpControl(window->second, limits, now));
  });
  if (deny) return *deny;
  // Still full: this address counts in the shared window.
  return tables.write([&](Tables& t) { return perIpControl(t, clock.windowNanos()); });
}

}  // namespace

const RateClock& systemRateClock() {
  static const SystemRateClock clock;
  return clock;
}

bool perIpControl(Tables& t, std::int64_t nowNanos) {
  return perIpControl(t.rateWindow, t.rateLimits, nowNanos);
}

bool perIpControl(Tables::RateWindow& bytes, const RateLimits& limits, std::int64_t nowNanos) {
  std::span<std::uint8_t> window(bytes);
  const std::int64_t start = readSignedVarint(window.first(kStartBytes)).value_or(0);
  const std::int64_t count = readSignedVarint(window.subspan(kCountOffset)).value_or(0);
  const auto [cil, cis, cii] = limits;  // window life, interval, events per interval

  // The tests below measure `elapsed` against the window just closed, even when this event
  // opens a new one.
  const std::int64_t elapsed = nowNanos - start;
  std::int64_t n = count + 1;
  if (elapsed > cil) {
    bytes.fill(0);
    putSignedVarint(window.first(kStartBytes), nowNanos);
    n = 1;
  }
  putSignedVarint(window.subspan(kCountOffset), n);

  if (elapsed > cis && n < cii) return false;
  return elapsed / cis < n / cii;
}

void denyAddress(SharedTables& tables, std::string_view address, std::int64_t nowSeconds) {
  const std::int64_t unblock = nowSeconds + kDenialSeconds;
  // The map node for a new entry is built before the lock is taken; it is freed unused when
  // the address is already listed.
  TextMap<std::int64_t> staging;
  staging.emplace(std::string(address), unblock);
  auto node = staging.extract(staging.begin());
  const bool print = tables.write([&](Tables& t) {
    auto it = t.deniedIps.find(address);
    if (it != t.deniedIps.end()) {
      it->second = unblock;
    } else {
      t.deniedIps.insert(std::move(node));
    }
    return firstLineThisSecond(t, address, nowSeconds);
  });
  if (!print) return;
  std::string path = tables.read([](const Tables& t) {
    return std::string(t.settings.startDir) + std::string(t.settings.denialsFile);
  });

  std::string entry = std::string(address) + " " + std::to_string(unblock);
  appendDenialLine(path, entry + "\n");
  logLine("IP denied and unblocking date: " + entry);
}

bool reportConnState(SharedTables& tables, const RateClock& clock, std::string_view remoteAddr,
                     net::ConnState state) {
  const std::string_view address = net::ipAddr(remoteAddr);
  const bool counted = state == net::ConnState::New || state == net::ConnState::Active ||
                       state == net::ConnState::Idle;

  // Nearly every report finds no denial (see isListed). The limits to count with are kept per
  // thread until the tables change.
  thread_local TablesSnapshot<RateLimits> kept;
  const RateLimits limits = kept.get(tables, [](const Tables& t) { return t.rateLimits; });
  const bool listed = isListed(tables, address);

  bool refused = false;
  bool printRefusal = false;
  std::int64_t raised = 0;
  if (listed) {
    tables.write([&](Tables& t) {
      // The console may have lifted the denial since the look.
      auto it = t.deniedIps.find(address);
      if (it == t.deniedIps.end()) return;
      const std::int64_t unblock = it->second;
      raised = it->second = oneSecondLater(it->second);
      if (unblock > clock.unixSeconds() + kRefusalSeconds) {
        refused = true;
        printRefusal = firstLineThisSecond(t, address, clock.unixSeconds());
      }
    });
  }
  if (refused) {
    if (printRefusal)
      logLine("Persistent IP deny and unblock date: " + std::string(address) + " " +
              std::to_string(raised));
    return false;
  }
  if (counted && countEvent(tables, clock, address, limits))
    denyAddress(tables, address, clock.unixSeconds());
  return true;
}

}  // namespace vorna::guard

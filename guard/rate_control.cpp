#include "guard/rate_control.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <span>
#include <string>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/varint.hpp"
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
void dropExpiredWindows(Tables& t, std::int64_t nowNanos) {
  std::erase_if(t.rateWindows, [&](const auto& entry) {
    std::span<const std::uint8_t> window(entry.second);
    const std::int64_t start = readSignedVarint(window.first(kStartBytes)).value_or(0);
    return nowNanos - start > t.rateLimits.windowLife;
  });
}

bool countNewAddress(SharedTables& tables, const RateClock& clock, std::string_view address) {
  TextMap<Tables::RateWindow> staging;
  Tables::RateWindow fresh{};
  putSignedVarint(std::span(fresh).first(kStartBytes), clock.windowNanos());
  staging.emplace(std::string(address), fresh);
  auto node = staging.extract(staging.begin());
  return tables.write([&](Tables& t) {
    const std::int64_t now = clock.windowNanos();
    auto window = t.rateWindows.find(address);
    if (window == t.rateWindows.end()) {
      if (t.rateWindows.size() >= kMaxRateWindows) dropExpiredWindows(t, now);
      // Still full: this address counts in the shared window.
      if (t.rateWindows.size() >= kMaxRateWindows) return perIpControl(t, now);
      window = t.rateWindows.insert(std::move(node)).position;
    }
    return perIpControl(window->second, t.rateLimits, now);
  });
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

  bool refused = false;
  bool printRefusal = false;
  bool deny = false;
  bool newAddress = false;
  std::int64_t raised = 0;
  tables.write([&](Tables& t) {
    if (auto it = t.deniedIps.find(address); it != t.deniedIps.end()) {
      const std::int64_t unblock = it->second;
      raised = it->second = oneSecondLater(it->second);
      if (unblock > clock.unixSeconds() + kRefusalSeconds) {
        refused = true;
        printRefusal = firstLineThisSecond(t, address, clock.unixSeconds());
        return;
      }
    }
    if (!counted) return;
    auto window = t.rateWindows.find(address);
    if (window == t.rateWindows.end()) {
      newAddress = true;
      return;
    }
    deny = perIpControl(window->second, t.rateLimits, clock.windowNanos());
  });
  // An address seen for the first time: its window is made outside the hold (the only
  // allocation), then counted in a second one.
  if (newAddress) deny = countNewAddress(tables, clock, address);

  if (refused) {
    if (printRefusal)
      logLine("Persistent IP deny and unblock date: " + std::string(address) + " " +
              std::to_string(raised));
    return false;
  }
  if (deny) denyAddress(tables, address, clock.unixSeconds());
  return true;
}

}  // namespace vorna::guard

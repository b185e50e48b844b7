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

}  // namespace

const RateClock& systemRateClock() {
  static const SystemRateClock clock;
  return clock;
}

bool perIpControl(Tables& t, std::int64_t nowNanos) {
  std::span<std::uint8_t> window(t.rateWindow);
  const std::int64_t start = readSignedVarint(window.first(kStartBytes)).value_or(0);
  const std::int64_t count = readSignedVarint(window.subspan(kCountOffset)).value_or(0);
  const auto [cil, cis, cii] = t.rateLimits;  // window life, interval, events per interval

  // The tests below measure `elapsed` against the window just closed, even when this event
  // opens a new one.
  const std::int64_t elapsed = nowNanos - start;
  std::int64_t n = count + 1;
  if (elapsed > cil) {
    t.rateWindow.fill(0);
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
  tables.write([&](Tables& t) {
    auto it = t.deniedIps.find(address);
    if (it != t.deniedIps.end()) {
      it->second = unblock;
    } else {
      t.deniedIps.insert(std::move(node));
    }
  });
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
  bool deny = false;
  std::int64_t raised = 0;
  tables.write([&](Tables& t) {
    if (auto it = t.deniedIps.find(address); it != t.deniedIps.end()) {
      const std::int64_t unblock = it->second;
      raised = it->second = oneSecondLater(it->second);
      if (unblock > clock.unixSeconds() + kRefusalSeconds) {
        refused = true;
        return;
      }
    }
    if (counted) deny = perIpControl(t, clock.windowNanos());
  });

  if (refused) {
    logLine("Persistent IP deny and unblock date: " + std::string(address) + " " +
            std::to_string(raised));
    return false;
  }
  if (deny) denyAddress(tables, address, clock.unixSeconds());
  return true;
}

}  // namespace vorna::guard

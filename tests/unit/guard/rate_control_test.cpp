#include "guard/rate_control.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/varint.hpp"
#include "core/startup.hpp"
#include "guard/conn_handler.hpp"
#include "support/test_support.hpp"

namespace vorna::guard {
using net::ConnState;
using net::ConnStateHook;
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSec = 1'000'000'000;
// 2023-11-14 22:13:20 UTC: a realistic Unix time, so the window start uses nine varint bytes.
constexpr std::int64_t kT0 = 1'700'000'000 * kSec;

class FakeClock final : public RateClock {
 public:
  std::int64_t windowNanos() const override { return nanos.load(); }
  std::int64_t unixSeconds() const override { return nanos.load() / kSec; }
  void at(std::int64_t offsetNanos) { nanos = kT0 + offsetNanos; }
  std::atomic<std::int64_t> nanos{kT0};
};

std::int64_t windowStart(const Tables& t) {
  return *readSignedVarint(std::span(t.rateWindow).first(9));
}
std::int64_t windowCount(const Tables& t) {
  return *readSignedVarint(std::span(t.rateWindow).subspan(10));
}
// The events counted in `address`'s own window (0 before its first).
std::int64_t addressCount(const AddressWindows& windows, const std::string& address) {
  auto it = windows.find(address);
  if (it == windows.end()) return 0;
  return *readSignedVarint(std::span(it->second).subspan(10));
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RateControl : public ::testing::Test {
 protected:
  void SetUp() override {
    tables.settings.startDir = dir.dir();
    tables.settings.denialsFile = "vorna.denials";
    seedRateWindow(tables.rateWindow, kT0);
  }
  std::string logFile() const { return slurp(dir.path() / "vorna.denials"); }

  test::TempDir dir;
  SharedTables shared;
  Tables& tables = test::unguarded(shared);
  AddressWindows& windows = test::unguardedWindows(shared);
  FakeClock clock;
  ConnStateHook hook = connHandler(shared, clock);
};

struct WindowCase {
  const char* name;
  RateLimits limits;                                 // window life, interval, events
  std::vector<std::pair<std::int64_t, int>> phases;  // (ns after the window start, events)
  std::vector<int> denied;                           // 1-based events that deny
};

TEST_F(RateControl, WindowDeniesTheEventThatReachesTheIntervalAllowance) {
  const RateLimits defaults{10 * kSec, kSec, 50};
  const WindowCase cases[] = {
      {"50th within the first second, and every event after it",
       defaults,
       {{500 * kMs, 52}},
       {50, 51, 52}},
      {"100th within two seconds when fewer than 50 came in the first",
       defaults,
       {{500 * kMs, 49}, {1500 * kMs, 52}},
       {100, 101}},
      {"the interval boundary belongs to the next interval (truncating division)",
       defaults,
       {{999 * kMs, 49}, {kSec, 51}},
       {100}},
      {"the allowance grows by CII per interval",
       defaults,
       {{500 * kMs, 49}, {2500 * kMs, 100}},
       {}},
      {"exactly CIL keeps the window; the next event opens a new one with count 1",
       defaults,
       {{500 * kMs, 49}, {10 * kSec, 1}, {10 * kSec + 1, 1}, {10 * kSec + 500 * kMs, 49}},
       {100}},
      // With CII 1, the renewing event is tested against the elapsed time of the closed
      // window (20 intervals), so it passes; the next one, at the new start, does not.
      {"renewal measures elapsed against the closed window",
       RateLimits{10 * kSec, kSec, 1},
       {{0, 1}, {20 * kSec, 2}},
       {1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seedRateWindow(tables.rateWindow, kT0);
    tables.rateLimits = c.limits;
    std::vector<int> denied;
    int event = 0;
    for (const auto& [offset, count] : c.phases) {
      for (int i = 0; i < count; ++i) {
        ++event;
        if (perIpControl(tables, kT0 + offset)) denied.push_back(event);
      }
    }
    EXPECT_EQ(denied, c.denied);
  }
}

TEST_F(RateControl, NewWindowIsWrittenIntoAFreshBuffer) {
  putSignedVarint(std::span(tables.rateWindow).subspan(10), 100'000);  // three bytes
  ASSERT_FALSE(perIpControl(tables, kT0 + 10 * kSec + 7));

  std::array<std::uint8_t, 20> expected{};
  putSignedVarint(std::span(expected).first(9), kT0 + 10 * kSec + 7);
  putSignedVarint(std::span(expected).subspan(10), 1);
  EXPECT_EQ(tables.rateWindow, expected);

  EXPECT_FALSE(perIpControl(tables, kT0 + 11 * kSec));
  EXPECT_EQ(windowStart(tables), kT0 + 10 * kSec + 7);
  EXPECT_EQ(windowCount(tables), 2);
}

// Each address has its own window: a flooder is denied, and a client that made one request
// meanwhile is not (with one window for the process it was, on its first request).
TEST_F(RateControl, EachAddressCountsInItsOwnWindow) {
  test::CaptureStdout out;
  clock.at(300 * kMs);
  const std::string a = "203.0.113.7:5000", b = "[2001:db8::2]:443";
  ASSERT_TRUE(hook(b, ConnState::New));
  for (int i = 1; i <= 49; ++i) ASSERT_TRUE(hook(a, ConnState::New));
  EXPECT_TRUE(tables.deniedIps.empty());
  EXPECT_TRUE(hook(b, ConnState::Active));
  EXPECT_TRUE(tables.deniedIps.empty());

  // The 50th event of a reaches the allowance. A denial lets the connection go on.
  EXPECT_TRUE(hook(a, ConnState::Idle));
  EXPECT_TRUE(hook(b, ConnState::Idle));
  const std::int64_t unblock = kT0 / kSec + 60;
  EXPECT_EQ(tables.deniedIps, (TextMap<std::int64_t>{{"203.0.113.7", unblock}}));
  const std::string u = std::to_string(unblock);
  EXPECT_EQ(out.text(), "IP denied and unblocking date: 203.0.113.7 " + u + "\n");
  EXPECT_EQ(logFile(), "203.0.113.7 " + u + "\n");
  EXPECT_EQ(addressCount(windows, "203.0.113.7"), 50);
  EXPECT_EQ(addressCount(windows, "2001:db8::2"), 3);
}

// The table of windows is bounded: when it is full, the windows older than CIL go, and if it
// is still full a new address counts in the shared window.
TEST_F(RateControl, WindowTableIsBounded) {
  tables.rateLimits.eventsPerInterval = 1'000'000;
  clock.at(0);
  for (std::size_t i = 0; i < kMaxRateWindows; ++i) {
    const std::string peer = "10." + std::to_string(i / 65536) + "." +
                             std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ":1";
    ASSERT_TRUE(hook(peer, ConnState::New));
  }
  EXPECT_EQ(windows.size(), kMaxRateWindows);
  const std::int64_t sharedBefore = windowCount(tables);
  ASSERT_TRUE(hook("192.0.2.1:1", ConnState::New));
  EXPECT_EQ(windows.size(), kMaxRateWindows);
  EXPECT_EQ(windowCount(tables), sharedBefore + 1);

  // Past CIL every window is stale: the next new address finds room.
  clock.at(tables.rateLimits.windowLife + kSec);
  ASSERT_TRUE(hook("192.0.2.2:1", ConnState::New));
  EXPECT_EQ(windows.size(), 1u);
  EXPECT_EQ(addressCount(windows, "192.0.2.2"), 1);
}

TEST_F(RateControl, StateReportsOfADeniedAddress) {
  const std::int64_t now = kT0 / kSec;
  struct Case {
    const char* name;
    std::optional<std::int64_t> aheadSeconds;  // unblock time minus now; none: not listed
    ConnState state;
    bool passes;
    bool counted;
  };
  const Case cases[] = {
      {"not listed: closed is not counted", std::nullopt, ConnState::Closed, true, false},
      {"not listed: hijacked is not counted", std::nullopt, ConnState::Hijacked, true, false},
      {"a rate denial, exactly 60 s ahead, is still served", 60, ConnState::New, true, true},
      {"past its time but not yet swept", -10, ConnState::Active, true, true},
      {"61 s ahead: refused", 61, ConnState::New, false, false},
      {"an operator's hour: refused at every state", 3600, ConnState::Idle, false, false},
      {"the closed report of a refused connection", 3600, ConnState::Closed, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Through a write, as the console or a pass would: the hook keeps what it read of the
    // tables until they change.
    shared.write([&](Tables& t) {
      t.deniedIps.clear();
      t.denialLineSecond.clear();  // each case as if in a second of its own
      if (c.aheadSeconds) t.deniedIps["198.51.100.4"] = now + *c.aheadSeconds;
    });
    const std::int64_t before = addressCount(windows, "198.51.100.4");
    test::CaptureStdout out;

    EXPECT_EQ(hook("198.51.100.4:61000", c.state), c.passes);

    EXPECT_EQ(addressCount(windows, "198.51.100.4"), before + (c.counted ? 1 : 0));
    if (!c.aheadSeconds) {
      EXPECT_TRUE(tables.deniedIps.empty());
      continue;
    }
    const std::int64_t raised = now + *c.aheadSeconds + 1;
    EXPECT_EQ(tables.deniedIps["198.51.100.4"], raised);
    EXPECT_EQ(out.text(), c.passes ? ""
                                   : "Persistent IP deny and unblock date: 198.51.100.4 " +
                                         std::to_string(raised) + "\n");
  }
}

// A flood changes the denial at every event but writes its lines at most once a second.
TEST_F(RateControl, DenialLinesAreFoldedToOneASecondPerAddress) {
  test::CaptureStdout out;
  tables.deniedIps["198.51.100.4"] = kT0 / kSec + 3600;
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(hook("198.51.100.4:1", ConnState::New));
  EXPECT_EQ(tables.deniedIps.at("198.51.100.4"), kT0 / kSec + 3700);
  clock.at(kSec);
  EXPECT_FALSE(hook("198.51.100.4:2", ConnState::New));
  const std::string text = out.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;

  // Rate denials of one flooding address: one line in the file and on the console a second.
  clock.at(2 * kSec);
  for (int i = 0; i < 5; ++i) denyAddress(shared, "203.0.113.9", kT0 / kSec + 2);
  EXPECT_EQ(logFile(), "203.0.113.9 " + std::to_string(kT0 / kSec + 62) + "\n");
}

TEST_F(RateControl, DenialLogLineIsAppendedAndEarlierValueReplaced) {
  const auto path = dir.path() / "vorna.denials";
  const mode_t mask = ::umask(0);
  ::umask(mask);
  test::CaptureStdout out;

  denyAddress(shared, "192.0.2.1", 1'700'000'123);
  ASSERT_TRUE(std::filesystem::exists(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  tables.deniedIps["192.0.2.2"] = 1'700'009'999;
  denyAddress(shared, "192.0.2.2", 1'700'000'124);
  EXPECT_EQ(tables.deniedIps["192.0.2.2"], 1'700'000'184);
  EXPECT_EQ(slurp(path), "192.0.2.1 1700000183\n192.0.2.2 1700000184\n");
  EXPECT_EQ(out.text(),
            "IP denied and unblocking date: 192.0.2.1 1700000183\n"
            "IP denied and unblocking date: 192.0.2.2 1700000184\n");
}

TEST_F(RateControl, UnwritableDenialLogLosesNothingElse) {
  // A start directory below a regular file cannot hold the log, even for root.
  dir.writeFile("plain", "x");
  tables.settings.startDir = dir.dir() + "plain/";
  tables.rateLimits.eventsPerInterval = 1;
  test::CaptureStdout out;

  EXPECT_TRUE(hook("192.0.2.9:1", ConnState::New));

  EXPECT_EQ(tables.deniedIps["192.0.2.9"], kT0 / kSec + 60);
  EXPECT_EQ(out.text(),
            "IP denied and unblocking date: 192.0.2.9 " + std::to_string(kT0 / kSec + 60) + "\n");
  EXPECT_EQ(std::filesystem::directory_iterator(dir.path())->path().filename(), "plain");
}

TEST_F(RateControl, ConcurrentReportsLoseNoEvent) {
  tables.rateLimits.eventsPerInterval = 1'000'000'000;
  constexpr int kThreads = 4, kEach = 20'000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i] {
      // Each thread counts for an address of its own and for one that all of them share.
      const std::string peer = "10.0.0." + std::to_string(i) + ":80";
      for (int k = 0; k < kEach; ++k) {
        hook(peer, ConnState::Active);
        hook("10.0.0.99:80", ConnState::Idle);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(addressCount(windows, "10.0.0." + std::to_string(i)), kEach) << i;
  }
  EXPECT_EQ(addressCount(windows, "10.0.0.99"), kThreads * kEach);
}

}  // namespace
}  // namespace vorna::guard

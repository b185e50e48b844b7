// The rate control behind the real HTTP/1.x engine and the real dispatch entry, on a loopback
// port, with the rate control's clock under the test's hand.
#include "guard/rate_control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "core/main_loop.hpp"
#include "core/startup.hpp"
#include "guard/conn_handler.hpp"
#include "net/server/servers.hpp"
#include "serving/dispatch.hpp"
#include "serving/engine_context.hpp"
#include "support/test_support.hpp"

namespace vorna::guard {
using net::ConnState;
namespace {

using namespace std::chrono_literals;

class SteppedClock final : public RateClock {
 public:
  std::int64_t windowNanos() const override { return seconds.load() * kNanosPerSecond; }
  std::int64_t unixSeconds() const override { return seconds.load(); }
  std::atomic<std::int64_t> seconds{0};
};

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++n;
  return n;
}

class RateControlEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rate control's clock runs 200 s behind the wall clock, so that denials which have
    // expired on it have expired for the main loop's sweep as well.
    t0 = unixSeconds() - 200;
    clock.seconds = t0;
    const std::int64_t t0Nanos = t0 * kNanosPerSecond;
    initializeTables(
        tables,
        [this](const char* name) -> std::optional<std::string> {
          if (std::string_view(name) == "VORNA_DIR") return dir.dir();
          return std::nullopt;
        },
        t0Nanos);
    // Closed reports are counted after the rate control has taken them, so that each request
    // can wait for its own: a report arriving late would extend a denial a later step counts.
    app = serving::engineContext(shared, [hook = connHandler(shared, clock), this](
                                             std::string_view address, ConnState state) {
      const bool keep = hook(address, state);
      if (state == ConnState::Closed) closedReports.fetch_add(1);
      return keep;
    });
    server = net::createHttpServer(app, engine, serving::serverHandlerFn(shared, ""), 0);
    port = server->boundPort;
    ASSERT_NE(port, 0);
    engine.start();
  }
  void TearDown() override { engine.stop(); }

  // One request on a fresh connection that the server closes after its answer. Returns the
  // status, or 0 when the server closed the connection without answering. Returns once the
  // connection's closed report has been taken.
  int request() {
    const int reportsBefore = closedReports.load();
    test::RawClient c;
    EXPECT_TRUE(c.connect(port));
    c.send("GET / HTTP/1.1\r\nHost: flood.test\r\nConnection: close\r\n\r\n");
    bool closed = false;
    std::string raw = c.readUntilClose(3000ms, &closed);
    EXPECT_TRUE(closed);
    for (auto until = std::chrono::steady_clock::now() + 3s;
         closedReports.load() == reportsBefore && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(closedReports.load(), reportsBefore + 1);
    auto response = test::parseResponse(raw);
    return response ? response->status : 0;
  }
  // The closed report follows the socket's close; wait for its line.
  bool waitForLines(const test::CaptureStdout& out, const std::string& piece, std::size_t count) {
    auto until = std::chrono::steady_clock::now() + 3s;
    while (occurrences(out.text(), piece) < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::string line(const char* text, std::int64_t offset) const {
    return std::string(text) + " 127.0.0.1 " + std::to_string(t0 + offset) + "\n";
  }

  test::TempDir dir;
  SharedTables shared;
  Tables& tables = test::unguarded(shared);
  net::EngineContext app;
  SteppedClock clock;
  std::atomic<int> closedReports{0};
  std::int64_t t0 = 0;
  net::Engine engine{2};
  std::unique_ptr<net::ServerRecord> server;
  std::uint16_t port = 0;
};

TEST_F(RateControlEngine, FloodIsDeniedThenRefusedAndServedAgainAfterTheSweep) {
  test::CaptureStdout out;
  // Each request counts twice (accepted, then busy); its closed report is not counted. The
  // 25th request brings the count to 50 within the first second.
  for (int i = 1; i <= 24; ++i) ASSERT_EQ(request(), 404) << i;
  EXPECT_EQ(request(), 429);
  // Its 429 answer and its closed report pushed the unblock time past 60 s ahead: the next
  // connection is closed on arrival. Every report still extends the denial, but within the
  // one second of the flood the address gets a single line.
  EXPECT_EQ(request(), 0);
  auto deniedUntil = [this] {
    return shared.read([](const Tables& t) { return t.deniedIps.at("127.0.0.1"); });
  };
  auto waitForUnblock = [&](std::int64_t expected) {
    for (auto until = std::chrono::steady_clock::now() + 3s;
         deniedUntil() != expected && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    return deniedUntil() == expected;
  };
  EXPECT_TRUE(waitForUnblock(t0 + 64));
  EXPECT_EQ(out.text(), line("IP denied and unblocking date:", 60));
  EXPECT_EQ(slurp(dir.path() / "vorna.denials"), "127.0.0.1 " + std::to_string(t0 + 60) + "\n");
  // The next second, the next refused connection prints again; its closed report does not.
  clock.seconds = t0 + 1;
  EXPECT_EQ(request(), 0);
  EXPECT_TRUE(waitForUnblock(t0 + 66));
  EXPECT_EQ(out.text(), line("IP denied and unblocking date:", 60) +
                            line("Persistent IP deny and unblock date:", 65));

  // Ten seconds after the unblock time the entry still answers 429 until a sweep runs. This
  // event comes more than CIL after the window start: a new window, no new denial.
  clock.seconds = t0 + 74;
  EXPECT_EQ(request(), 429);

  mainLoopTick(shared, SiteHooks{});
  EXPECT_TRUE(shared.read([](const Tables& t) { return t.deniedIps.empty(); }));
  EXPECT_EQ(request(), 404);
  EXPECT_EQ(occurrences(out.text(), "IP denied"), 1u);
  EXPECT_EQ(occurrences(out.text(), "Persistent IP deny"), 1u);
}

TEST_F(RateControlEngine, OperatorDenialClosesEveryConnectionOnArrivalWithOneLineASecond) {
  const std::int64_t unblock = t0 + 3600;
  shared.write([&](Tables& t) { t.deniedIps["127.0.0.1"] = unblock; });
  test::CaptureStdout out;

  EXPECT_EQ(request(), 0);
  EXPECT_EQ(request(), 0);
  // Every report of both connections extends the denial; within the second one line is
  // printed.
  for (auto until = std::chrono::steady_clock::now() + 3s; shared.read([](const Tables& t) {
         return t.deniedIps.at("127.0.0.1");
       }) != unblock + 4 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(shared.read([](const Tables& t) { return t.deniedIps.at("127.0.0.1"); }), unblock + 4);
  EXPECT_EQ(out.text(), line("Persistent IP deny and unblock date:", 3601));
  // Refused connections never reach the counting window.
  std::array<std::uint8_t, 20> seeded{};
  seedRateWindow(seeded, t0 * kNanosPerSecond);
  EXPECT_EQ(shared.read([](const Tables& t) { return t.rateWindow; }), seeded);
  EXPECT_TRUE(shared.addressWindows([](AddressWindows& w) { return w.empty(); }));
}

}  // namespace
}  // namespace vorna::guard

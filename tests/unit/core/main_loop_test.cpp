#include "core/main_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/fs_util.hpp"
#include "core/clean_old_values.hpp"
#include "support/test_support.hpp"

namespace vorna {
namespace {

using namespace std::chrono_literals;

TEST(MainLoop, NextTickNeverLetsPassesPileUp) {
  const SteadyTime t0{};
  struct Case {
    std::chrono::seconds passEnds;  // when the pass due at t0 + 30 s ended
    std::chrono::seconds next;      // the tick waited for next
  };
  const Case cases[] = {
      {31s, 60s},    // a short pass waits for the next tick
      {60s, 60s},    // ended on the tick: that tick is due at once
      {75s, 60s},    // one missed tick waits and runs at once
      {130s, 120s},  // ticks at 60 s and 90 s are dropped; only the one at 120 s waits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextTick(t0 + 30s, t0 + c.passEnds, 30s), t0 + c.next) << c.passEnds.count();
  }
}

// The stop does not wait for the next tick: a loop with an hour's period ends at once.
TEST(MainLoop, StopsWithoutWaitingForTheNextTick) {
  std::atomic<int> ticks{0};
  std::promise<void> ended;
  std::jthread loop([&](std::stop_token stop) {
    runMainLoop(
        std::chrono::hours(1), [&ticks] { ++ticks; }, stop);
    ended.set_value();
  });
  loop.request_stop();
  EXPECT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ticks, 0);
}

TEST(MainLoop, CleanOldValuesKeepsTheCurrentSecond) {
  TextMap<std::int64_t> table = {{"past", 99}, {"now", 100}, {"future", 101}};
  cleanOldValues(table, 100);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.count("past"));
  cleanOldValues(table, 101);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.count("future"));
}

TEST(MainLoop, FileExistsOnlyForNonDirectories) {
  test::TempDir dir;
  dir.writeFile("f.txt", "x");
  EXPECT_TRUE(fileExists(dir.dir() + "f.txt"));
  EXPECT_FALSE(fileExists(dir.dir()));
  EXPECT_FALSE(fileExists(dir.dir() + "missing"));
  EXPECT_FALSE(fileExists(dir.dir() + "f.txt/under-a-file"));
  std::string cwd = currentDir();
  ASSERT_FALSE(cwd.empty());
  EXPECT_EQ(cwd.back(), '/');
  EXPECT_NE(cwd.substr(0, cwd.size() - 1).back(), '/');
}

}  // namespace
}  // namespace vorna

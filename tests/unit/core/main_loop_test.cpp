#include "core/main_loop.hpp"

#include <gtest/gtest.h>

#include "core/clean_old_values.hpp"
#include "core/fs_util.hpp"
#include "core/settings_pass.hpp"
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
      {31s, 60s},   // a short pass waits for the next tick
      {60s, 60s},   // ended on the tick: that tick is due at once
      {75s, 60s},   // one missed tick waits and runs at once
      {130s, 120s}, // ticks at 60 s and 90 s are dropped; only the one at 120 s waits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextTick(t0 + 30s, t0 + c.passEnds, 30s), t0 + c.next) << c.passEnds.count();
  }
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

class SettingsPass : public ::testing::Test {
 protected:
  void SetUp() override {
    tables.settingsTable["A"] = dir.dir();
    tables.settingsTable["N"] = "vorna.config";
  }
  test::TempDir dir;
  Tables tables;
};

TEST_F(SettingsPass, FirstPassAppliesDefaultsOnce) {
  test::CaptureStdout capture;
  tables.maxUriBytes = 555;
  updateSettings(tables, false);
  EXPECT_EQ(tables.maxUriBytes, 100);
  EXPECT_EQ(tables.maxHeaderBytes, 1000);
  EXPECT_EQ(tables.maxBodyBytes, 3145728);
  EXPECT_EQ(tables.rateLimits, (std::array<std::int64_t, 3>{10'000'000'000, 1'000'000'000, 50}));
  EXPECT_EQ(tables.timeoutTable.at("RT"), 5'000'000'000);
  EXPECT_EQ(tables.timeoutTable.at("RHT"), 1'000'000'000);
  EXPECT_EQ(tables.timeoutTable.at("WT"), 10'000'000'000);
  EXPECT_EQ(tables.timeoutTable.at("IT"), 2'000'000'000);
  EXPECT_EQ(tables.configStamp, 1);

  // Same stamp: nothing is applied again.
  tables.maxUriBytes = 555;
  updateSettings(tables, true);
  EXPECT_EQ(tables.maxUriBytes, 555);
  EXPECT_EQ(capture.text(), "Default settings applied.\n");
}

TEST_F(SettingsPass, ChangedConfigFileStampRunsThePassAgain) {
  test::CaptureStdout capture;
  updateSettings(tables, false);
  dir.writeFile("vorna.config", "{}");
  tables.maxUriBytes = 555;
  updateSettings(tables, true);
  EXPECT_GT(tables.configStamp, 1);
  EXPECT_EQ(tables.maxUriBytes, 100);
}

TEST_F(SettingsPass, UnlistableStartDirectoryStopsThePass) {
  tables.settingsTable["A"] = dir.dir() + "missing/";
  test::CaptureStdout capture;
  updateSettings(tables, false);
  EXPECT_TRUE(tables.timeoutTable.empty());
  EXPECT_EQ(tables.configStamp, 0);
  EXPECT_EQ(capture.text(), "Start dir: " + dir.dir() + "missing/ No such file or directory\n");

  tables.settingsTable["A"] = "";
  test::CaptureStdout again;
  updateSettings(tables, true);
  EXPECT_EQ(again.text().rfind("Start dir: ", 0), 0u);
}

}  // namespace
}  // namespace vorna

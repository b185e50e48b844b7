/*
 * Checks start-up: filling the tables with built-in values, overriding settings from the
 * environment, seeding the rate window, parsing numeric variables and raising the descriptor
 * limit. The environment comes in as a lookup function, so no test changes the variables of the
 * real process. The start time is a plain argument too, and is 0 wherever it does not matter.
 * Printed lines are captured and compared whole. The descriptor test runs in a forked child,
 * because limits belong to the process.
 */
#include "core/startup.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fs_util.hpp"
#include "base/varint.hpp"
#include "support/test_support.hpp"

namespace vorna {
namespace {

// The closure owns its map, so the lookup stays valid after the caller's temporary is gone. An
// absent name gives nullopt while a variable set to nothing gives an empty string, a difference
// the override cases depend on.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct EnvCase {
  std::map<std::string, std::string> env;
  std::string user, password, startDir;  // "<cwd>" stands for currentDir()
  std::string output;
};

class StartupEnv : public ::testing::TestWithParam<EnvCase> {};

TEST_P(StartupEnv, SettingsAndLogLines) {
  const EnvCase& c = GetParam();
  SharedTables shared;
  Tables& tables = test::unguarded(shared);
  // Capturing has to begin before initializeTables, which prints the lines compared at the end.
  test::CaptureStdout capture;
  initializeTables(tables, envOf(c.env), 0);
  // The working directory depends on where the tests are run, so it is resolved here and not
  // written into the table.
  std::string startDir = c.startDir == "<cwd>" ? currentDir() : c.startDir;
  EXPECT_EQ(tables.settings.userName, c.user);
  EXPECT_EQ(tables.settings.password, c.password);
  EXPECT_EQ(tables.settings.startDir, startDir);
  EXPECT_EQ(capture.text(), c.output);
}

// A variable set to nothing still counts as set: it replaces the default and prints its line.
// "/srv/sites" gains a trailing slash, "/srv/sites/" does not get a second one, and an empty
// directory stays empty. The lines say that a variable was set without showing its value.
INSTANTIATE_TEST_SUITE_P(
    Overrides, StartupEnv,
    ::testing::Values(
        EnvCase{{}, "Vorna", "Rolqe", "<cwd>", "ZENVA Vorna\n"},
        EnvCase{{{"VORNA_USER", ""}}, "", "Rolqe", "<cwd>", "ZENVA Vorna\nUsername env var set.\n"},
        EnvCase{{{"VORNA_USER", "ana"}, {"VORNA_PASSWORD", "s3cret"}},
                "ana",
                "s3cret",
                "<cwd>",
                "ZENVA Vorna\nUsername env var set.\nPassword env var set.\n"},
        EnvCase{{{"VORNA_DIR", "/srv/sites"}},
                "Vorna",
                "Rolqe",
                "/srv/sites/",
                "ZENVA Vorna\nStart dir env var set.\n"},
        EnvCase{{{"VORNA_DIR", "/srv/sites/"}},
                "Vorna",
                "Rolqe",
                "/srv/sites/",
                "ZENVA Vorna\nStart dir env var set.\n"},
        EnvCase{
            {{"VORNA_DIR", ""}}, "Vorna", "Rolqe", "", "ZENVA Vorna\nStart dir env var set.\n"}));

TEST(Startup, BuiltInTables) {
  SharedTables shared;
  Tables& tables = test::unguarded(shared);
  test::CaptureStdout capture;
  initializeTables(tables, envOf({}), 0);

  const Settings& s = tables.settings;
  const std::pair<const std::string*, const char*> expected[] = {
      {&s.productName, "ZENVA Vorna"},         {&s.consoleArea, "admin"},
      {&s.consoleInnerArea, "inside"},         {&s.sessionTokenName, "ok"},
      {&s.certificatesFolder, "certificates"}, {&s.contentFolder, "@"},
      {&s.chainFile, "fullchain.pem"},         {&s.keyFile, "privkey.pem"},
      {&s.configFile, "vorna.config"},         {&s.denialsFile, "vorna.denials"},
      {&s.consoleDefaultDocument, "#.html"},   {&s.typeHeader, "Content-Type"},
      {&s.missingDataMessage, "Faltan datos"}};
  for (const auto& [field, value] : expected) EXPECT_EQ(*field, value);

  const std::string page = tables.responsePages.at(0);
  // The doubled backslash makes this a literal backslash and an n, not a line break: 11 + 2 + 21
  // characters give the 34 checked next.
  EXPECT_EQ(page, "ZENVA Vorna\\n{VORNA_RESPONSE_CODE}");
  EXPECT_EQ(page.size(), 34u);
  EXPECT_EQ(tables.fixedResponsePages, std::set<std::int32_t>{0});
  EXPECT_EQ(tables.charReplacements.at(";"), "-.-");
  EXPECT_EQ(tables.charReplacements.at("#"), "-,-");
  EXPECT_EQ(tables.charReplacements.at("&"), "-_-");
  EXPECT_EQ(tables.fixedCharReplacements.size(), 3u);

  const auto& escapes = tables.jsonEscapes.at(74);
  // Asserted, not expected, because the indexes up to 13 below would be out of range in a shorter
  // list. The pairs checked lie seven apart: entry 0 is escaped by entry 7, and entry 6 by entry
  // 13.
  ASSERT_EQ(escapes.size(), 14u);
  EXPECT_EQ(escapes[0], "\\");
  EXPECT_EQ(escapes[7], "\\\\");
  EXPECT_EQ(escapes[6], "\b");
  EXPECT_EQ(escapes[13], "\\b");

  // Limits and timeouts hold their built-in values before any pass.
  EXPECT_EQ(tables.maxUriBytes, 100);
  EXPECT_EQ(tables.maxHeaderBytes, 1000);
  EXPECT_EQ(tables.maxBodyBytes, 3145728);
  EXPECT_EQ(tables.timeouts, (Timeouts{5 * kNanosPerSecond, kNanosPerSecond, 10 * kNanosPerSecond,
                                       2 * kNanosPerSecond}));
}

// The window keeps its start in bytes 0 to 8 and its event count from byte 10. This start needs
// all nine varint bytes, so the zero in byte 9 shows that it did not spill over.
TEST(Startup, RateWindowSeededWithStartTime) {
  SharedTables shared;
  Tables& tables = test::unguarded(shared);
  test::CaptureStdout capture;
  const std::int64_t start = 1'765'800'000'123'456'789;
  initializeTables(tables, envOf({}), start);
  auto window = std::span<const std::uint8_t>(tables.rateWindow);
  EXPECT_EQ(readSignedVarint(window.first(9)), start);
  EXPECT_EQ(readSignedVarint(window.subspan(10)), 0);
  EXPECT_EQ(tables.rateWindow[9], 0);
}

// The arguments after the name are the fallback, the minimum and the maximum. "0" is below 1, "x1"
// is not a number and "" holds nothing, so each gives 80; the absent name gives its own fallback,
// 30.
TEST(Startup, EnvNumberKnobs) {
  auto env = envOf({{"P1", "8080"}, {"P2", "0"}, {"P3", "x1"}, {"P4", ""}});
  EXPECT_EQ(envNumber(env, "P1", 80, 1, 65535), 8080);
  EXPECT_EQ(envNumber(env, "P2", 80, 1, 65535), 80);
  EXPECT_EQ(envNumber(env, "P3", 80, 1, 65535), 80);
  EXPECT_EQ(envNumber(env, "P4", 80, 1, 65535), 80);
  EXPECT_EQ(envNumber(env, "ABSENT", 30, 1, 100), 30);
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

TEST(Startup, DescriptorLimitRaisedToTheHardLimit) {
  // In a child, so the test process keeps its own limits.
  pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Only the soft limit drops to 64. The hard limit is kept, since an unprivileged process could
    // not raise it again.
    rlimit lowered{64, limit.rlim_max};
    // Status 2 means the lowered limit could not be set up, as distinct from 1 for a wrong result.
    // _exit leaves without running the exit handlers or flushing the stdio buffers inherited from
    // the parent.
    if (limit.rlim_max <= 64 || ::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(2);
    const std::uint64_t now = raiseDescriptorLimit();
    rlimit after{};
    ::getrlimit(RLIMIT_NOFILE, &after);
    ::_exit(now == limit.rlim_max && after.rlim_cur == limit.rlim_max ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status is only meaningful if the child ended normally and was not killed by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vorna

// The real binary on a temporary start directory: start-up lines, the listener, the main loop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/test_support.hpp"

namespace vorna::test {
namespace {

// Starts the server on an empty temporary directory with one-second passes and checks what it
// prints and answers without a configuration. start() picks free ports, lets a test override the
// environment, and succeeds only once the HTTP port accepts connections, so requests may follow at
// once. Printed lines come later and must be waited for.
class Startup : public ::testing::Test {
 protected:
  bool start(std::map<std::string, std::string> extra = {}) {
    port = freePort();
    std::map<std::string, std::string> env = {{"VORNA_HTTP_PORT", std::to_string(port)},
                                              {"VORNA_HTTPS_PORT", std::to_string(freePort())},
                                              {"VORNA_DIR", dir.dir()},
                                              {"VORNA_PASS_SECONDS", "1"}};
    // Applied last, so a test's value replaces the default under the same name.
    for (auto& [k, v] : extra) env[k] = v;
    return server.start(env, dir.dir()) && waitForPort(port, 10s);
  }
  TempDir dir;
  ServerProcess server;
  std::uint16_t port = 0;
};

TEST_F(Startup, BannerOverridesAndFirstPass) {
  ASSERT_TRUE(start({{"VORNA_USER", ""}, {"VORNA_PASSWORD", "x"}}));
  ASSERT_TRUE(server.waitForOutput("Default settings applied.\n", 5s));
  // The whole output is compared, so order counts and an extra line fails. An empty VORNA_USER
  // still counts as set.
  EXPECT_EQ(server.output(),
            "ZENVA Vorna\nUsername env var set.\nPassword env var set.\nStart dir env var set.\n"
            "Default settings applied.\n");
}

TEST_F(Startup, AnswersWithTheDefaultPage) {
  ASSERT_TRUE(start());
  RawClient c;
  ASSERT_TRUE(c.connect(port));
  c.send("GET / HTTP/1.1\r\nHost: unknown.example\r\n\r\n");
  // The request leaves the connection open, so one response is read instead of waiting for a
  // close.
  auto r = parseResponse(c.readResponse());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "ZENVA Vorna\n404\n");
  EXPECT_EQ(r->headers["content-type"], "text/plain; charset=UTF-8");
  EXPECT_EQ(r->headers["server"], "ZENVA Vorna");
  EXPECT_EQ(server.errors(), "");
}

TEST_F(Startup, PortInUsePrintsOneLineAndTheProcessGoesOn) {
  ASSERT_TRUE(start());
  ServerProcess second;
  // Started directly, since start() would choose a free port and no clash would occur.
  ASSERT_TRUE(second.start({{"VORNA_HTTP_PORT", std::to_string(port)},
                            {"VORNA_DIR", dir.dir()},
                            {"VORNA_PASS_SECONDS", "1"}},
                           dir.dir()));
  ASSERT_TRUE(second.waitForOutput("Address already in use", 5s)) << second.output();
  std::string out = second.output();
  EXPECT_NE(out.find("\nlisten tcp :" + std::to_string(port) + ": bind: "), std::string::npos)
      << out;
  // Still alive: the main loop goes on and notices a configuration file appearing.
  dir.writeFile("vorna.config", "{}");
  // Beginning with "in use" demands that the settings line directly follows the bind error.
  EXPECT_TRUE(
      second.waitForOutput("in use\nConfig file updated, readed and settings applied.\n", 5s))
      << second.output();
}

TEST_F(Startup, UnlistableStartDirectoryIsReportedEveryPass) {
  ASSERT_TRUE(start({{"VORNA_DIR", dir.dir() + "missing"}}));
  // The directory is given without its final slash, but printed with one. Doubling the line
  // requires two reports in a row with nothing between them.
  std::string line = "Start dir: " + dir.dir() + "missing/ No such file or directory\n";
  ASSERT_TRUE(server.waitForOutput(line + line, 5s)) << server.output();
}

}  // namespace
}  // namespace vorna::test

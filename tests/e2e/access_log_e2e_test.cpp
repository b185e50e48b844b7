// The opt-in access log with the real binary: one combined-format line per request, in the
// file VORNA_ACCESS_LOG names, and nothing of it on standard output.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/test_support.hpp"

namespace vorna::test {
namespace {

// Drives the server binary over a raw socket and judges it by reading the log file back from disk.
// lines() rereads the whole file at each call and gives an empty vector when the file does not
// exist, which lets the polling loops call it before the server has written anything. The order of
// the rotation steps matters: rename first, then the signal, then new requests.
std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(AccessLogFile, OneCombinedLinePerRequest) {
  TempDir start;
  start.writeFile("example.com/@/index.html", "<p>home</p>");
  start.writeFile("vorna.config", R"({"example.com":{"":{"-":{"index.html":""}}}})");
  const std::string logPath = start.dir() + "access.log";
  ServerProcess server;
  const std::uint16_t port = freePort();
  ASSERT_TRUE(server.start({{"VORNA_HTTP_PORT", std::to_string(port)},
                            {"VORNA_HTTPS_PORT", std::to_string(freePort())},
                            {"VORNA_DIR", start.dir()},
                            {"VORNA_PASS_SECONDS", "1"},
                            {"VORNA_ACCESS_LOG", logPath}},
                           start.dir()));
  ASSERT_TRUE(waitForPort(port, 10s));
  ASSERT_TRUE(server.waitForOutput("settings applied.\n", 10s)) << server.output();

  RawClient c;
  ASSERT_TRUE(c.connect(port));
  // This request carries no Connection header, so HTTP/1.1 keeps the socket open and the next one
  // reuses it. The second request leaves out Referer and User-Agent, which is why its log line
  // must end in two "-" fields.
  c.send(
      "GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: probe/1.0\r\n"
      "Referer: http://ref.example/\r\n\r\n");
  ASSERT_EQ(parseResponse(c.readResponse())->status, 200);
  c.send("GET /missing?q=1 HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(parseResponse(c.readResponse())->status, 404);

  // A response can reach the client before its line is in the file, so the log is polled for up to
  // 100 x 20 ms, about 2 seconds.
  std::vector<std::string> logged;
  for (int i = 0; i < 100 && logged.size() < 2; ++i) {
    std::this_thread::sleep_for(20ms);
    logged = lines(logPath);
  }
  ASSERT_EQ(logged.size(), 2u);
  const std::string stamp = R"(\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000\])";
  // regex_match must cover the whole line, so extra text at either end fails. The 11 is the body
  // length: "<p>home</p>" is 3 + 4 + 4 bytes.
  EXPECT_TRUE(std::regex_match(logged[0], std::regex("127\\.0\\.0\\.1 - - " + stamp +
                                                     R"( "GET / HTTP/1\.1" 200 11 )"
                                                     R"("http://ref\.example/" "probe/1\.0")")))
      << logged[0];
  EXPECT_TRUE(
      std::regex_match(logged[1], std::regex("127\\.0\\.0\\.1 - - " + stamp +
                                             R"( "GET /missing\?q=1 HTTP/1\.1" 404 \d+ "-" "-")")))
      << logged[1];
  EXPECT_EQ(server.output().find("GET /"), std::string::npos) << server.output();

  // Rotation: the file is moved away, SIGHUP opens the path again, the next line goes there.
  std::filesystem::rename(logPath, logPath + ".1");
  server.signal(SIGHUP);
  std::vector<std::string> fresh;
  // The signal is handled at some later moment, and a request logged before that still goes to the
  // renamed file. Each round therefore sends a new request until one lands in the new file, and
  // the old file may end up with more than two lines.
  for (int i = 0; i < 100 && fresh.empty(); ++i) {
    ASSERT_EQ(getOnce(port, "example.com", "/after-rotation")->status, 404);
    std::this_thread::sleep_for(20ms);
    fresh = lines(logPath);
  }
  ASSERT_FALSE(fresh.empty());
  EXPECT_NE(fresh.back().find("\"GET /after-rotation HTTP/1.1\" 404"), std::string::npos)
      << fresh.back();
  EXPECT_GE(lines(logPath + ".1").size(), 2u);          // lines before the reopen stay there
  EXPECT_FALSE(server.waitForExit(100ms).has_value());  // SIGHUP does not end the server
}

}  // namespace
}  // namespace vorna::test

// A flood against the real binary from loopback addresses: denials printed and logged, 429
// answers, and a server that keeps answering. Recovery after a denial expires takes more than
// a minute of wall time, so the integration suite covers it on an injected clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace vorna::test {
namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One request from `source` that the server closes after answering. Returns the status, 0
// when the connection was closed without an answer, -1 when it could not be made.
int requestFrom(const std::string& source, std::uint16_t port) {
  int fd = connectFrom(source, port);
  if (fd < 0) return -1;
  const std::string request = "GET / HTTP/1.1\r\nHost: flood.test\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, n);
  ::close(fd);
  auto response = parseResponse(raw);
  return response ? response->status : 0;
}

// "<address> <unblock>" of every "IP denied and unblocking date:" line, sorted.
std::vector<std::string> printedDenials(const std::string& output) {
  static const std::string prefix = "IP denied and unblocking date: ";
  std::vector<std::string> entries;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) entries.push_back(line.substr(prefix.size()));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::int64_t wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(RateControlE2e, FloodFromLoopbackIsDeniedLoggedAndAnswered429) {
  TempDir dir;
  const std::uint16_t port = freePort();
  ServerProcess server;
  ASSERT_TRUE(server.start({{"VORNA_HTTP_PORT", std::to_string(port)}, {"VORNA_DIR", dir.dir()}},
                           dir.dir()));
  ASSERT_TRUE(waitForPort(port, 10s)) << server.output() << server.errors();
  const std::int64_t before = wallSeconds();

  // Half-open connections from 127.0.0.1, in bursts, until the window's allowance is broken:
  // every accepted connection counts, whether or not it ever sends a byte.
  const std::string floodDenied = "IP denied and unblocking date: 127.0.0.1 ";
  for (int burst = 0; burst < 20 && server.output().find(floodDenied) == std::string::npos;
       ++burst) {
    std::vector<int> open;
    for (int i = 0; i < 100; ++i) {
      int fd = connectFrom("127.0.0.1", port);
      if (fd >= 0) open.push_back(fd);
    }
    ASSERT_FALSE(open.empty());
    server.waitForOutput(floodDenied, 500ms);
    for (int fd : open) ::close(fd);
  }
  ASSERT_NE(server.output().find(floodDenied), std::string::npos) << server.output();

  // The flooder is answered 429 (or refused), while other addresses, each with its own count,
  // are served as usual: one flooder never gets anybody else denied.
  std::vector<std::string> answered429;
  const int flooderStatus = requestFrom("127.0.0.1", port);
  EXPECT_TRUE(flooderStatus == 429 || flooderStatus == 0) << flooderStatus;
  for (int host = 2; host < 5; ++host) {
    const std::string source = "127.0.0." + std::to_string(host);
    EXPECT_EQ(requestFrom(source, port), 404) << source << "\n" << server.output();
  }
  const std::int64_t after = wallSeconds();
  // The flood denied 127.0.0.1 at hundreds of events; its lines are folded to one a second.
  EXPECT_LE(printedDenials(server.output()).size(), static_cast<std::size_t>(after - before + 1))
      << server.output();

  // Every denial wrote its file line before printing; wait until the two agree in number.
  const auto logPath = dir.path() / "vorna.denials";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sortedLines(slurp(logPath)).size() != printedDenials(server.output()).size() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const std::vector<std::string> logged = sortedLines(slurp(logPath));
  EXPECT_EQ(logged, printedDenials(server.output()));

  static const std::regex entry(R"((127\.0\.0\.\d+) (\d+))");
  for (const std::string& l : logged) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, entry)) << l;
    const std::int64_t unblock = std::stoll(m[2]);
    EXPECT_GE(unblock, before + 60) << l;
    EXPECT_LE(unblock, after + 60) << l;
  }
  for (const std::string& source : answered429) {
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& l) {
      return l.rfind(source + " ", 0) == 0;
    })) << source;
  }

  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(logPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  // Still serving after the flood.
  EXPECT_GT(requestFrom("127.0.1.1", port), 0);
  EXPECT_EQ(::kill(server.pid(), 0), 0);
  EXPECT_EQ(server.errors().find("Sanitizer"), std::string::npos) << server.errors();
  EXPECT_EQ(server.errors().find("runtime error"), std::string::npos) << server.errors();
}

}  // namespace
}  // namespace vorna::test

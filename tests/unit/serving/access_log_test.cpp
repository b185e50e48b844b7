/*
 * Checks the text of a combined log line and the file that log lines are written to. The line is
 * built from a request, a status, a byte count and an arrival time, with no file involved. The
 * file tests add lines and call flush before they read the file back, and they follow the log
 * through a rename and a reopen. A log whose file cannot be opened says so through ok() and still
 * accepts calls.
 */
#include "serving/access_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/test_support.hpp"

namespace vorna::serving {
namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// 2026-12-16 04:05:06 UTC.
const auto kArrival = std::chrono::system_clock::time_point(std::chrono::seconds(1797393906));

TEST(CombinedLogLine, FieldsAndEscapes) {
  struct Case {
    const char* name;
    std::string remote;
    std::string method;
    std::string target;
    int major;
    int minor;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::int64_t bytes;
    std::string expected;
  };
  // The peer's port and the brackets of an IPv6 address are left out, a byte count of 0 is written
  // as "-", and so is an absent header. Quotes and backslashes get a backslash, while control and
  // high bytes become \x with two upper case hex digits, so a newline in a header cannot start a
  // new log line.
  const Case cases[] = {
      {"plain GET",
       "203.0.113.7:50123",
       "GET",
       "/a?b=1",
       1,
       1,
       {{"Referer", "https://example.com/"}, {"User-Agent", "curl/7.88.1"}},
       200,
       1234,
       R"(203.0.113.7 - - [16/Dec/2026:04:05:06 +0000] "GET /a?b=1 HTTP/1.1" 200 1234 )"
       R"("https://example.com/" "curl/7.88.1")"},
      {"no body, no fields, HTTP/2, IPv6",
       "[2001:db8::1]:443",
       "HEAD",
       "/",
       2,
       0,
       {},
       304,
       0,
       R"(2001:db8::1 - - [16/Dec/2026:04:05:06 +0000] "HEAD / HTTP/2.0" 304 - "-" "-")"},
      {"quotes, backslash, control and high bytes",
       "10.0.0.1:1",
       "GET",
       "/x\"y",
       1,
       0,
       {{"User-Agent", "a\"b\\c\nd\xC3\xA9"}},
       404,
       9,
       R"(10.0.0.1 - - [16/Dec/2026:04:05:06 +0000] "GET /x\"y HTTP/1.0" 404 9 "-" )"
       R"("a\"b\\c\x0Ad\xC3\xA9")"},
  };
  for (const Case& c : cases) {
    net::Request r;
    r.remoteAddr = c.remote;
    r.method = c.method;
    r.target = c.target;
    r.protoMajor = c.major;
    r.protoMinor = c.minor;
    for (const auto& [name, value] : c.headers) r.headers.add(name, value);
    EXPECT_EQ(combinedLogLine(r, c.status, c.bytes, kArrival), c.expected) << c.name;
  }
}

// Lines reach the file in order; after a rotation moved the file, a reopen writes a new one.
TEST(AccessLog, WritesLinesAndReopensAfterRotation) {
  test::TempDir dir;
  const std::string path = dir.dir() + "access.log";
  AccessLog log(path);
  ASSERT_TRUE(log.ok());
  for (int i = 0; i < 1000; ++i) log.add("line " + std::to_string(i));
  log.flush();
  std::string first = readAll(path);
  EXPECT_TRUE(first.starts_with("line 0\nline 1\n"));
  EXPECT_TRUE(first.ends_with("line 999\n"));

  // On POSIX an open file follows the rename, so the log goes on writing to the moved file until
  // it is told to reopen.
  std::filesystem::rename(path, path + ".1");
  log.add("into the moved file");
  // Flushed before the reopen, so that this line is settled in the old file and the next one in
  // the new.
  log.flush();
  log.reopen();
  log.add("into the new file");
  log.flush();
  EXPECT_TRUE(readAll(path + ".1").ends_with("line 999\ninto the moved file\n"));
  EXPECT_EQ(readAll(path), "into the new file\n");
  EXPECT_EQ(log.dropped(), 0u);
}

TEST(AccessLog, UnwritablePathIsReportedNotFatal) {
  AccessLog log("/nonexistent-directory/access.log");
  EXPECT_FALSE(log.ok());
  // Nothing is asserted after this: the test passes if add and flush return normally on a log that
  // has no file.
  log.add("dropped quietly");
  log.flush();
}

}  // namespace
}  // namespace vorna::serving

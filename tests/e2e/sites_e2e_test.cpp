// The real binary serving a start directory configured by hand: discovery of sites on disk,
// vorna.config applied within one pass, custom error pages, and a large file sent flat.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/test_support.hpp"

namespace vorna::test {
namespace {

class SitesOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.writeFile("example.com/@/index.html", "<p>example</p>");
    dir.writeFile("example.com/@/notes.txt", "plain notes");
    dir.writeFile("example.com/@/docs/index.html", "docs index");
    dir.writeFile("#.test.org/@/index.html", "any test.org");
    // In blog.foo.test.org the "#" stands for foo and this folder for blog; the configuration
    // spells the same wildcard "*".
    dir.writeFile("#.test.org/blog/@/index.html", "the blog");
    dir.writeFile("Bad.com/@/index.html", "never served");
    dir.writeFile("example.com/@/my%20file.txt", "literal name");
    dir.writeFile("example.com/@/empty/readme", "no index here");
    dir.writeFile("example.com/@/digits.txt", "0123456789");
    writeConfig("<h1>Missing {VORNA_RESPONSE_CODE}</h1>");
  }

  void writeConfig(const std::string& page404) {
    const std::string index = R"("-":{"index.html":""})";
    // The raw string puts two backslashes before the n, which JSON reads as one backslash and an
    // n. The server turns that pair into a line break and ends the page with another, so status
    // 400 gives "ZENVA Vorna", a break, "400", a break. page404 is spliced in unescaped, so it
    // must hold no quotes or backslashes.
    dir.writeFile("vorna.config", R"({"#":{"0":"ZENVA Vorna\\n{VORNA_RESPONSE_CODE}","404":")" +
                                      page404 +
                                      R"("},)"
                                      R"("example.com":{"":{)" +
                                      index +
                                      R"(,".":{"x-site":"example"},"$":{"txt":"text/x-notes"}}},)"
                                      R"("*.test.org":{"":{)" +
                                      index + R"(},"blog":{)" + index + R"(}}})");
  }

  bool start() { return (port = startOnStartDirectory(server, dir)) != 0; }

  std::optional<HttpResponse> get(const std::string& host, const std::string& target) {
    return getOnce(port, host, target);
  }

  TempDir dir;
  ServerProcess server;
  std::uint16_t port = 0;
};

TEST_F(SitesOnDisk, RegistryConfigurationAndAnswers) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(server.waitForOutput("Config file updated, readed and settings applied.\n", 5s))
      << server.output();

  struct Case {
    std::string host, target;
    int status;
    std::string body;
  };
  // Only 404 has a page of its own, so the 400 rows get the page under "0", with the code filled
  // in.
  const Case cases[] = {
      {"example.com", "/", 200, "<p>example</p>"},
      {"example.com", "/docs", 200, "docs index"},  // served in place, no slash redirect
      {"foo.test.org", "/", 200, "any test.org"},
      {"blog.test.org", "/", 200, "any test.org"},  // "*" stands for "blog" here
      {"blog.foo.test.org", "/", 200, "the blog"},
      {"Bad.com", "/", 404, "<h1>Missing 404</h1>\n"},      // never registered
      {"Example.com", "/", 404, "<h1>Missing 404</h1>\n"},  // no case folding
      {"example.com.", "/", 404, "<h1>Missing 404</h1>\n"},
      {"unknown.net", "/", 404, "<h1>Missing 404</h1>\n"},
      {"example.com", "/missing.txt", 404, "<h1>Missing 404</h1>\n"},
      {"example.com", "/a/../notes.txt", 400, "ZENVA Vorna\n400\n"},
      {"example.com", "/my%20file.txt", 200, "literal name"},  // never percent-decoded
      {"example.com", "/my file.txt", 400, "ZENVA Vorna\n400\n"},
      {"example.com", "/empty", 404, "<h1>Missing 404</h1>\n"},  // no index, never a listing
  };
  // A request without an answer ends the test, while a wrong status or body is recorded and the
  // remaining rows still run.
  for (const auto& c : cases) {
    auto r = get(c.host, c.target);
    ASSERT_TRUE(r) << c.host << c.target;
    EXPECT_EQ(r->status, c.status) << c.host << c.target;
    EXPECT_EQ(r->body, c.body) << c.host << c.target;
  }
  // Both values come from the site's entry: "$" maps the txt extension to a type and "." adds
  // response headers.
  auto notes = get("example.com", "/notes.txt");
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->headers["content-type"], "text/x-notes");
  EXPECT_EQ(notes->headers["x-site"], "example");
  // Ranges and conditional requests through the file response.
  auto request = [this](const std::string& head) {
    // get() takes no extra headers, so the request is written by hand. Each header passed in must
    // end with its own CRLF, as the last CRLF here closes the head. Connection: close lets the
    // read end with the answer, not the timeout.
    RawClient c;
    c.connect(port);
    c.send("GET /digits.txt HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n" + head +
           "\r\n");
    return parseResponse(c.readUntilClose(5000ms));
  };
  // Both ends of a range are inclusive, so 2-4 of the ten digits is three bytes.
  auto range = request("Range: bytes=2-4\r\n");
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, "234");
  EXPECT_EQ(range->headers["content-range"], "bytes 2-4/10");
  // The last offset is 9, so a range starting at 20 cannot be satisfied.
  EXPECT_EQ(request("Range: bytes=20-\r\n")->status, 416);
  auto whole = request("");
  EXPECT_EQ(whole->headers["accept-ranges"], "bytes");
  // Sending back the file's own Last-Modified value means nothing has changed since, hence 304
  // without a body.
  EXPECT_EQ(request("If-Modified-Since: " + whole->headers["last-modified"] + "\r\n")->status, 304);
  EXPECT_EQ(request("If-Match: \"nope\"\r\n")->status, 412);

  auto index = get("example.com", "/index.html?x=1");
  ASSERT_TRUE(index);
  // Asking for the index by name redirects to its directory, and the query survives the redirect.
  EXPECT_EQ(index->status, 301);
  EXPECT_EQ(index->headers["location"], "./?x=1");

  // A site created while running is registered and logged at the next pass; a removed one too.
  dir.writeFile("new.net/@/index.html", "new site");
  ASSERT_TRUE(
      server.waitForOutput("Site \"new.net\" added to filesystem and enabled on server.\n", 5s))
      << server.output();
  // The redirect shows the site is live, as an unregistered host would get 404.
  auto moved = get("new.net", "/index.html");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  std::filesystem::remove_all(dir.path() / "new.net");
  ASSERT_TRUE(server.waitForOutput(
      "Site \"new.net\" deleted from filesystem and disabled on server.\n", 5s))
      << server.output();
  auto missing = get("new.net", "/");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // An edited file is applied at the next pass.
  std::this_thread::sleep_for(20ms);  // a new modification time, even on coarse clocks
  writeConfig("gone {VORNA_RESPONSE_CODE}");
  // The line about applied settings is already in the output from the first pass, so the answer
  // itself is polled. If the time runs out, the check below reports the last body seen.
  auto until = std::chrono::steady_clock::now() + 5s;
  std::string body;
  while (std::chrono::steady_clock::now() < until) {
    auto answer = get("unknown.net", "/");  // none while the server cannot answer
    body = answer ? answer->body : std::string();
    if (body == "gone 404\n") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(body, "gone 404\n");

  // An invalid file prints the line and restores the defaults.
  dir.writeFile("vorna.config", "{\"#\":{},}");
  // The comma after the empty object makes the document invalid JSON. This complaint goes to
  // standard output, so standard error must still be empty below.
  ASSERT_TRUE(server.waitForOutput("Config file: " + dir.dir() + "vorna.config <nil>\n", 5s))
      << server.output();
  EXPECT_EQ(server.errors(), "");
}

// An unexpected failure answered 500 leaves its cause on standard error, while the client sees
// only the operator's page.
TEST_F(SitesOnDisk, AbsoluteFormTargetsAreServedLikeTheirPath) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(server.waitForOutput("Config file updated, readed and settings applied.\n", 5s));
  RawClient c;
  ASSERT_TRUE(c.connect(port));
  // The target carries scheme and host, yet the file is found by the path alone and the query does
  // not matter.
  c.send(
      "GET http://example.com/notes.txt?x=1 HTTP/1.1\r\nHost: example.com\r\n"
      "Connection: close\r\n\r\n");
  auto r = parseResponse(c.readUntilClose());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "plain notes");
}

TEST_F(SitesOnDisk, UnexpectedFailureIsLoggedWithItsCause) {
  // A FIFO exists under the site but is no regular file, which brings about the 500.
  ASSERT_EQ(::mkfifo((dir.path() / "example.com/@/pipe").c_str(), 0644), 0);
  ASSERT_TRUE(start());
  ASSERT_TRUE(server.waitForOutput("settings applied.\n", 5s));
  auto r = get("example.com", "/pipe");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "ZENVA Vorna\n500\n");
  // The client may have its answer before the log line has been collected, so standard error is
  // polled.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server.errors().find("http: 500 not a regular file\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const std::string errors = server.errors();
  EXPECT_NE(errors.find("http: 500 not a regular file\n"), std::string::npos) << errors;
  // One failed request must leave exactly one line.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

// sendfile(2) keeps a 64 MiB download from growing the server's memory.
TEST_F(SitesOnDisk, LargeFileDownloadKeepsMemoryFlat) {
  {
    // The inner scope closes the stream, so all 64 blocks of 1 MiB are flushed before the server
    // starts.
    std::ofstream big(dir.path() / "example.com/@/big.bin", std::ios::binary);
    std::string block(1 << 20, 'z');
    for (int i = 0; i < 64; ++i) big << block;
  }
  ASSERT_TRUE(start());
  ASSERT_TRUE(server.waitForOutput("settings applied.\n", 5s));
  auto rssKiB = [this] {
    std::ifstream status("/proc/" + std::to_string(server.pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // The number after the six-character label is in KiB; stol skips the leading blanks and
      // stops at the unit. Without such a line the result is 0.
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0L;
  };
  long before = rssKiB();
  RawClient c;
  ASSERT_TRUE(c.connect(port));
  c.send("GET /big.bin HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n");
  std::string raw = c.readUntilClose(30000ms);
  auto r = parseResponse(raw);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 64u << 20);
  long after = rssKiB();
  // The limit is 16 MiB, a quarter of the file, so a server holding the whole body would exceed
  // it. The copy read by the client lives in the test process and is not counted.
  EXPECT_LT(after - before, 16 * 1024)
      << "RSS grew from " << before << " KiB to " << after << " KiB";
}

}  // namespace
}  // namespace vorna::test

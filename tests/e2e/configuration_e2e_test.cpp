// The real binary configured by a vorna.config written by hand: every host section, the R and W
// options, the limits, an invalid file and a touched file, each seen in what the server answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/test_support.hpp"

namespace vorna::test {
namespace {

const std::string kPhpCgi = "/usr/bin/php-cgi";

class ConfigurationFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.writeFile("shop.com/@/index.htm", "shop home");
    dir.writeFile("shop.com/@/page.html", "the page");
    dir.writeFile("shop.com/@/notes.txt", "shop notes");
    dir.writeFile("shop.com/@/sum.php", "<?php echo 'sum=', 6 * 7, ' q=', $_GET['q'] ?? '';");
    dir.writeFile("shop.com/www/@/index.htm", "www home");
    dir.writeFile("other.org/@/index.html", "other");
  }

  // The whole document: shop.com with every section, other.org with W, pages and limits.
  void writeConfig(const std::string& shopHeader, const std::string& maxUriBytes) {
    dir.writeFile(
        "vorna.config",
        R"({"shop.com":{"":{)"
        R"("=":{"/old":"/page.html","/ext":"http://elsewhere.net/x","/calc":"/sum.php?q=7"},)"
        R"("$":{"txt":"text/x-shop"},)"
        R"(".":{"X-Shop":")" +
            shopHeader +
            R"("},)"
            R"("?":{"php":")" +
            kPhpCgi +
            R"("},)"
            R"("-":{"index.htm":""},)"
            R"("&":{"alias.net":""},)"
            R"("!":{"R":"1","W":"0","S":"0"}},)"
            R"("www":{"-":{"index.htm":""}}},)"
            R"("other.org":{"":{"-":{"index.html":""},"!":{"W":"1"}}},)"
            R"("#":{"404":"custom {VORNA_RESPONSE_CODE}"},)"
            R"(".":{"MUB":")" +
            maxUriBytes + R"("}})");
  }

  // Sets the file's modification time `seconds` ahead, so a pass sees a new stamp at once.
  void touchConfig(int seconds) {
    auto path = dir.path() / "vorna.config";
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(seconds));
  }

  bool start() { return (port = startOnStartDirectory(server, dir)) != 0; }

  std::optional<HttpResponse> get(const std::string& host, const std::string& target) {
    return getOnce(port, host, target);
  }

  // Polls until `pred` holds for the answer, for at most a few passes.
  template <class Pred>
  std::optional<HttpResponse> getUntil(const std::string& host, const std::string& target,
                                       Pred pred) {
    auto until = std::chrono::steady_clock::now() + 6s;
    std::optional<HttpResponse> r;
    while (std::chrono::steady_clock::now() < until) {
      r = get(host, target);
      if (r && pred(*r)) break;
      std::this_thread::sleep_for(100ms);
    }
    return r;
  }

  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  TempDir dir;
  ServerProcess server;
  std::uint16_t port = 0;
};

TEST_F(ConfigurationFile, EverySectionShapesTheAnswers) {
  ASSERT_TRUE(std::filesystem::exists(kPhpCgi))
      << "php-cgi is installed by scripts/install-deps.sh";
  writeConfig("one", "60");
  ASSERT_TRUE(start());
  ASSERT_TRUE(server.waitForOutput("Config file updated, readed and settings applied.\n", 5s))
      << server.output();

  struct Case {
    std::string host, target;
    int status;
    std::string body;      // checked when the status is not a redirect
    std::string location;  // checked for redirects
  };
  const std::string longTarget = "/" + std::string(70, 'a');  // over MUB 60, under 100
  const Case cases[] = {
      {"shop.com", "/", 200, "shop home", ""},                              // index name "-"
      {"shop.com", "/old", 200, "the page", ""},                            // internal rewrite
      {"shop.com", "/ext?a=1", 302, "", "http://elsewhere.net/x/ext?a=1"},  // redirect rewrite
      {"shop.com", "/sum.php?q=5", 200, "sum=42 q=5", ""},                  // preprocessor "?"
      {"shop.com", "/calc", 200, "sum=42 q=7", ""},                         // rewrite to a script
      {"alias.net", "/page.html", 200, "the page", ""},                     // alias "&"
      {"www.shop.com", "/page.html?x", 301, "", "http://shop.com/page.html?x"},  // R
      {"other.org", "/a?b", 301, "", "http://www.other.org/a?b"},                // W
      {"shop.com", "/missing", 404, "custom 404\n", ""},  // response page "#"
      {"shop.com", longTarget, 414, "", ""},              // MUB from "."
  };
  for (const auto& c : cases) {
    auto r = get(c.host, c.target);
    ASSERT_TRUE(r) << c.host << c.target;
    EXPECT_EQ(r->status, c.status) << c.host << c.target << "\n" << r->head;
    if (c.status == 301 || c.status == 302) {
      EXPECT_EQ(r->headers["location"], c.location) << c.host << c.target;
    } else if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body) << c.host << c.target;
    }
  }
  auto notes = get("shop.com", "/notes.txt");
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->headers["content-type"], "text/x-shop");  // MIME "$"
  EXPECT_EQ(notes->headers["x-shop"], "one");                // header "."

  // An edit is applied at the next pass.
  writeConfig("two", "60");
  touchConfig(2);
  auto edited = getUntil("shop.com", "/notes.txt", [](const HttpResponse& r) {
    return r.headers.count("x-shop") && r.headers.at("x-shop") == "two";
  });
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->headers["x-shop"], "two");

  // An invalid file prints its line and brings the limits back to their defaults; the host
  // sections already applied stay in force.
  dir.writeFile("vorna.config", "{\"shop.com\":{},}");
  touchConfig(4);
  ASSERT_TRUE(server.waitForOutput("Config file: " + dir.dir() + "vorna.config <nil>\n", 5s))
      << server.output();
  auto unlimited =
      getUntil("shop.com", longTarget, [](const HttpResponse& r) { return r.status != 414; });
  ASSERT_TRUE(unlimited);
  EXPECT_EQ(unlimited->status, 404);
  EXPECT_EQ(get("shop.com", "/notes.txt")->headers["x-shop"], "two");

  // Touching the file without changing it makes the next pass read it again.
  writeConfig("two", "60");
  touchConfig(6);
  auto limited =
      getUntil("shop.com", longTarget, [](const HttpResponse& r) { return r.status == 414; });
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 414);
  const std::size_t reads =
      count(server.output(), "Config file updated, readed and settings applied.\n");
  touchConfig(8);
  const auto stamp = std::filesystem::last_write_time(dir.path() / "vorna.config");
  auto until = std::chrono::steady_clock::now() + 5s;
  while (count(server.output(), "Config file updated, readed and settings applied.\n") == reads &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(count(server.output(), "Config file updated, readed and settings applied.\n"),
            reads + 1)
      << server.output();
  // Reading never writes the file: it still holds what was written last, stamp included.
  std::ifstream in(dir.path() / "vorna.config");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(content.find(R"(".":{"MUB":"60"})"), std::string::npos) << content;
  EXPECT_EQ(std::filesystem::last_write_time(dir.path() / "vorna.config"), stamp);
  EXPECT_EQ(server.errors(), "");
}

// A save cut short by a crash leaves its temporary file beside vorna.config: start-up removes it
// (and nothing else), and the configuration is read as usual.
TEST_F(ConfigurationFile, LeftoverOfAnInterruptedSaveIsRemovedAtStartUp) {
  writeConfig("one", "60");
  dir.writeFile("vorna.config.k3Xq9Z", R"({"shop.com":{"":{"!":{"R":)");
  dir.writeFile("vorna.config.keep", "the operator's copy");
  ASSERT_TRUE(start());
  ASSERT_TRUE(server.waitForOutput("Config file updated, readed and settings applied.\n", 5s))
      << server.output();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vorna.config.k3Xq9Z"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "vorna.config.keep"));
  EXPECT_EQ(get("shop.com", "/notes.txt")->headers["x-shop"], "one");
  EXPECT_EQ(server.errors(), "");
}

}  // namespace
}  // namespace vorna::test

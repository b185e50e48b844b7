// The console of the real binary: sign-in, changes through the API acting at once on what the
// server answers, the configuration file reached only through the save, and a change of sites
// directory under load that never leaves a site unanswered.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/test_support.hpp"

namespace vorna::test {
namespace {

namespace fs = std::filesystem;

class ConsoleOfTheBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.writeFile("example.com/@/page.txt", "first directory");
    ASSERT_NE(port = startOnStartDirectory(server, dir), 0);
    ASSERT_TRUE(server.waitForOutput("Default settings applied.\n", 5s)) << server.output();
  }

  std::optional<HttpResponse> request(const std::string& method, const std::string& target,
                                      const std::string& body = "",
                                      const std::string& host = "example.com") {
    RawClient c;
    if (!c.connect(port)) return std::nullopt;
    std::string head =
        method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    if (!key.empty()) head += "ok: " + key + "\r\n";
    if (method == "POST") {
      head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n";
    }
    c.send(head + "\r\n" + body);
    return parseResponse(c.readUntilClose(5000ms));
  }
  std::string api(const std::string& call) {
    auto r = request("POST", "/admin:inside:" + call);
    return r ? std::to_string(r->status) + " " + r->body : "no answer";
  }

  TempDir dir;
  ServerProcess server;
  std::uint16_t port = 0;
  std::string key;
};

TEST_F(ConsoleOfTheBinary, SignInChangeSaveAndSignOut) {
  // The discovered site asks for its certificate; in tests that request reaches the stand-in
  // certbot, never the real program and its public server.
  const std::string webroot = "--webroot-path " + dir.dir() + "example.com/@";
  auto askedStandIn = [&] {
    for (const std::string& call : standInCertbotCalls()) {
      if (call.find(webroot) != std::string::npos) return true;
    }
    return false;
  };
  for (auto until = std::chrono::steady_clock::now() + 5s;
       !askedStandIn() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(askedStandIn());

  auto page = request("GET", "/admin:", "", "any.host.invalid");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  EXPECT_EQ(page->headers["access-control-allow-origin"], "default://home");

  EXPECT_EQ(request("POST", "/admin:", "u=Vorna&p=nope")->status, 403);
  auto signIn = request("POST", "/admin:", "u=Vorna&p=Rolqe");
  ASSERT_TRUE(signIn);
  ASSERT_EQ(signIn->body.size(), 66u) << signIn->body;
  key = signIn->body.substr(2);

  EXPECT_EQ(api("addSite?s=added.org"), "200 Sitio agregado");
  EXPECT_TRUE(fs::is_directory(dir.path() / "added.org/@"));
  dir.writeFile("added.org/@/hello.txt", "hello from the console");
  EXPECT_EQ(request("GET", "/hello.txt", "", "added.org")->body, "hello from the console");
  EXPECT_EQ(api("addMIME?s=added.org&d=&a=txt&b=text/x-hello"), "200 MIME creado");
  EXPECT_EQ(request("GET", "/hello.txt", "", "added.org")->headers["content-type"], "text/x-hello");

  // Nothing reaches the configuration file until the save.
  EXPECT_FALSE(fs::exists(dir.path() / "vorna.config"));
  EXPECT_EQ(api("setC?a=1").substr(0, 3), "200");
  std::ifstream saved(dir.path() / "vorna.config");
  std::string document((std::istreambuf_iterator<char>(saved)), {});
  EXPECT_NE(document.find("\"added.org\""), std::string::npos) << document;
  EXPECT_NE(document.find("text/x-hello"), std::string::npos) << document;

  EXPECT_EQ(api("delSite?s=added.org&d="), "200 Sitio borrado");
  EXPECT_FALSE(fs::exists(dir.path() / "added.org"));
  EXPECT_EQ(request("GET", "/hello.txt", "", "added.org")->status, 404);

  EXPECT_EQ(request("GET", "/admin:signout:?ok" + key)->status, 200);
  // The key no longer opens the signed-in area: the answer sends the browser to the sign-in.
  EXPECT_EQ(api("sites"), "200 <meta http-equiv='refresh' content='0; URL=/admin:'/>");
  EXPECT_EQ(server.errors(), "");
}

TEST_F(ConsoleOfTheBinary, NewSitesDirectoryUnderLoadNeverAnswers404) {
  TempDir next;
  next.writeFile("example.com/@/page.txt", "second directory");
  next.writeFile("other.net/@/page.txt", "only in the second");
  // Sites registered before example.com make the pass over the new directory take a while.
  for (int i = 0; i < 400; ++i)
    fs::create_directories(next.path() / ("a" + std::to_string(i) + ".com/@"));
  auto signIn = request("POST", "/admin:", "u=Vorna&p=Rolqe");
  ASSERT_TRUE(signIn && signIn->body.size() == 66u);
  key = signIn->body.substr(2);
  // The load below must not trip the per-address rate control.
  ASSERT_EQ(api("setCII?a=1000").substr(0, 3), "200");
  const std::string consoleKey = key;
  key.clear();

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        auto r = getOnce(port, "example.com", "/page.txt");
        if (!r || r->status != 200) ++wrong;
        ++answered;
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  while (answered < 50) std::this_thread::sleep_for(1ms);
  key = consoleKey;
  const std::string moved = api("setM?a=" + next.dir());
  key.clear();
  const int before = answered;
  while (answered < before + 50) std::this_thread::sleep_for(1ms);
  stop = true;
  for (auto& t : clients) t.join();

  EXPECT_EQ(moved.substr(0, 3), "200") << moved;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(getOnce(port, "example.com", "/page.txt")->body, "second directory");
  EXPECT_EQ(getOnce(port, "other.net", "/page.txt")->body, "only in the second");
}

}  // namespace
}  // namespace vorna::test

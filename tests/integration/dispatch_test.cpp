// The dispatch entry behind the real HTTP/1.x engine on a loopback port: console first, denied
// addresses, unknown hosts, the host-level redirects on the wire, and the hand-over to content
// serving.
#include "serving/dispatch.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/clock.hpp"
#include "core/setting_defaults.hpp"
#include "core/site_registry.hpp"
#include "net/server/servers.hpp"
#include "serving/engine_context.hpp"
#include "support/test_support.hpp"

namespace vorna::serving {
namespace {

using test::RawClient;

vorna::Awaitable<bool> consoleAnswer(net::ResponseWriter& w) {
  co_await w.write("console");
  co_return true;
}

// Returns nullopt to decline, which lets dispatch go on with the host steps; a returned awaitable
// means the request is taken. Searching backwards from position 0 can match at index 0 alone, so
// this is a prefix test.
std::optional<vorna::Awaitable<bool>> consoleStandIn(SharedTables&, net::ResponseWriter& w,
                                                     net::Request& r) {
  if (r.target.rfind("/admin:", 0) != 0) return std::nullopt;
  return consoleAnswer(w);
}

// Joins the fields with "|" so that an empty one still shows as a gap: "served |example.com|..."
// means an empty flag.
vorna::Awaitable<void> serveStandIn(SharedTables&, const ServedHost& h, net::ResponseWriter& w,
                                    net::Request& r) {
  co_await w.write("served " + h.flag + "|" + h.domain + "|" + h.siteName + "|" + h.subdomain +
                   "|" + h.firstSite + "|" + h.firstSubdomain + "|" + r.target);
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    tables.settings.productName = "ZENVA Vorna";
    // The literal holds a backslash followed by "n", not a line break. The expected bodies have a
    // real line break there, the status in place of the marker and a closing newline: "ZENVA
    // Vorna\n429\n".
    tables.responsePages[0] = "ZENVA Vorna\\n{VORNA_RESPONSE_CODE}";
    applyAllSettingDefaults(tables);
    constructSite(tables, "example.com", "");
    constructSite(tables, "*.test.org", "");
    tables.hostOptions["example.com"].redirectBareToWww = true;
    tables.aliasTable["old.net"] = "www.example.com";

    DispatchHooks hooks{consoleStandIn, serveStandIn};
    net::ConnStateHook accept = [](std::string_view, net::ConnState) { return true; };
    app = engineContext(shared, accept);
    // Port 0 lets the system pick a free port, read back from boundPort. The three listeners share
    // the tables and differ in the flag ("" or "s") and in whether hooks are passed.
    plain = net::createHttpServer(app, engine, serverHandlerFn(shared, "", hooks), 0);
    safe = net::createHttpServer(app, engine, serverHandlerFn(shared, "s", hooks), 0);
    bare = net::createHttpServer(app, engine, serverHandlerFn(shared, ""), 0);
    ASSERT_NE(plain->boundPort, 0);
    ASSERT_NE(safe->boundPort, 0);
    ASSERT_NE(bare->boundPort, 0);
    engine.start();
  }
  void TearDown() override { engine.stop(); }

  // Returns nullopt if the connection fails. The request asks for "Connection: close" because the
  // answer is read until the server closes; a kept-open connection would hold up the read.
  std::optional<test::HttpResponse> get(std::uint16_t port, const std::string& hostName,
                                        const std::string& target, const char* method = "GET") {
    RawClient c;
    if (!c.connect(port)) return std::nullopt;
    c.send(std::string(method) + " " + target + " HTTP/1.1\r\nHost: " + hostName +
           "\r\nConnection: close\r\n\r\n");
    return test::parseResponse(c.readUntilClose());
  }

  SharedTables shared;

  Tables& tables = test::unguarded(shared);
  net::EngineContext app;
  net::Engine engine{1};
  // Declared last, so the server records are destroyed before the engine, context and tables they
  // were created with.
  std::unique_ptr<net::ServerRecord> plain, safe, bare;
};

TEST_F(Dispatch, ConsoleFirstThenDeniedAddresses) {
  const std::int64_t until = unixSeconds() + 100;
  shared.write([until](Tables& t) { t.deniedIps["127.0.0.1"] = until; });

  // The console answers on unknown hosts and to denied addresses, without extending denials.
  auto console = get(plain->boundPort, "nowhere.invalid", "/admin:x");
  ASSERT_TRUE(console);
  EXPECT_EQ(console->status, 200);
  EXPECT_EQ(console->body, "console");

  // The unknown host gets 429 rather than 404, which shows that the address check comes before the
  // host lookup.
  for (const char* hostName : {"example.com", "nowhere.invalid"}) {
    auto denied = get(plain->boundPort, hostName, "/");
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 429);
    EXPECT_EQ(denied->body, "ZENVA Vorna\n429\n");
  }
  // Each of the two denied requests moved the expiry one second further, and the console request
  // did not: until + 2.
  EXPECT_EQ(shared.read([](const Tables& t) { return t.deniedIps.at("127.0.0.1"); }), until + 2);
}

TEST_F(Dispatch, UnknownHostsAreAnswered404) {
  // Lookup is exact: a capital letter or a trailing dot is enough to miss the registered
  // "example.com".
  for (const char* hostName : {"Example.com", "example.com.", "other.org", "[::1]"}) {
    auto r = get(plain->boundPort, hostName, "/");
    ASSERT_TRUE(r) << hostName;
    EXPECT_EQ(r->status, 404) << hostName;
    EXPECT_EQ(r->body, "ZENVA Vorna\n404\n") << hostName;
  }
  // Without content serving installed, a registered host is answered 404 as well.
  auto r = get(bare->boundPort, "foo.test.org", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST_F(Dispatch, RedirectsOnTheWire) {
  auto r = get(plain->boundPort, "example.com", "/a?b=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->headers["location"], "http://www.example.com/a?b=1");
  EXPECT_EQ(r->headers["content-type"], "text/html; charset=UTF-8");
  EXPECT_EQ(r->body, "<a href=\"http://www.example.com/a?b=1\">Moved Permanently</a>.\n\n");

  // The "&" stays as it is in the Location header but becomes "&amp;" in the HTML body, where it
  // stands inside an attribute.
  r = get(safe->boundPort, "example.com", "/a?b=1&c=2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers["location"], "https://www.example.com/a?b=1&c=2");
  EXPECT_EQ(r->body,
            "<a href=\"https://www.example.com/a?b=1&amp;c=2\">Moved Permanently</a>.\n\n");

  r = get(plain->boundPort, "example.com", "/x", "HEAD");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->headers["content-type"], "text/html; charset=UTF-8");
  EXPECT_EQ(r->body, "");

  // Methods other than GET and HEAD are represented by DELETE: the redirect carries neither a body
  // nor a content type.
  r = get(plain->boundPort, "example.com", "/x", "DELETE");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->headers["location"], "http://www.example.com/x");
  EXPECT_EQ(r->headers.count("content-type"), 0u);
  EXPECT_EQ(r->body, "");
}

TEST_F(Dispatch, ServedHostsReachContentServing) {
  struct Case {
    std::uint16_t port;
    std::string hostName, target, body;
  };
  const Case cases[] = {
      {plain->boundPort, "www.example.com:80", "/p?q",
       "served |example.com|example.com|www|||/p?q"},
      {safe->boundPort, "blog.foo.test.org", "/",
       "served s|foo.test.org|*.test.org|blog|foo.test.org|blog|/"},
      {plain->boundPort, "old.net", "/x", "served |example.com|example.com|www|old.net||/x"},
  };
  for (const auto& c : cases) {
    auto r = get(c.port, c.hostName, c.target);
    ASSERT_TRUE(r) << c.hostName;
    EXPECT_EQ(r->status, 200) << c.hostName;
    EXPECT_EQ(r->body, c.body) << c.hostName;
  }
}

// The host steps' answers are kept per thread between requests; a change of the tables must
// reach the very next request, for a host that was unknown and for one that was served.
TEST_F(Dispatch, HostChangesReachTheNextRequest) {
  struct Step {
    std::function<void(Tables&)> change;  // applied through shared.write before the request
    std::string hostName;
    int status;
  };
  const Step steps[] = {
      {nullptr, "new.org", 404},
      {nullptr, "new.org", 404},
      {[](Tables& t) { constructSite(t, "new.org", ""); }, "new.org", 200},
      {nullptr, "www.example.com", 200},
      {[](Tables& t) { t.hostOptions["www.example.com"].httpsCertificate = 1; }, "www.example.com",
       301},
      {[](Tables& t) { t.aliasTable["new.org"] = "www.example.com"; }, "new.org", 301},
  };
  for (const Step& step : steps) {
    // A step built with nullptr holds an empty std::function, which would throw if called.
    if (step.change) shared.write(step.change);
    auto r = get(plain->boundPort, step.hostName, "/");
    ASSERT_TRUE(r) << step.hostName;
    EXPECT_EQ(r->status, step.status) << step.hostName;
  }
}

}  // namespace
}  // namespace vorna::serving

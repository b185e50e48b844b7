// Content serving behind the dispatch and the real HTTP/1.x engine on a loopback port: sites and
// subdomains on disk under a temporary start directory, per-host tables filled by the test, and
// a stand-in for the preprocessor gateway that reports what it was handed (and, on one more
// port, the real gateway with a console stand-in that writes into the content folder).
#include "serving/content_serving.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/setting_defaults.hpp"
#include "core/site_registry.hpp"
#include "net/server/servers.hpp"
#include "serving/cgi/cgi_handler.hpp"
#include "serving/dispatch.hpp"
#include "serving/engine_context.hpp"
#include "support/test_support.hpp"

namespace vorna::serving {
namespace {

using test::RawClient;

vorna::Awaitable<void> gatewayStandIn(SharedTables&, std::string root, std::string path,
                                      std::string extraQuery, std::string program,
                                      net::ResponseWriter& w, net::Request& r) {
  std::string body = "dynamic|" + root + "|" + path + "|" + extraQuery + "|" + program + "|" +
                     std::string(w.header().get("Content-Type")) + "|" +
                     std::string(w.header().get("X-Frame-Options"));
  w.header().set("Content-Type", "text/plain");
  co_await w.write(body);
}

// A console stand-in whose one action rewrites `file` in place, as an upload would.
vorna::Awaitable<bool> consoleThatWrites(std::string file, net::ResponseWriter& w,
                                         net::Request& r) {
  if (r.target != "/admin:write") co_return false;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "console text";
  co_await w.write("written");
  co_return true;
}

class ContentServing : public ::testing::Test {
 protected:
  void SetUp() override {
    tables.settings.productName = "ZENVA Vorna";
    tables.responsePages[0] = "ZENVA Vorna\\n{VORNA_RESPONSE_CODE}";
    applyAllSettingDefaults(tables);
    tables.settings.startDir = dir.dir();
    tables.settings.contentFolder = "@";
    tables.settings.typeHeader = "Content-Type";
    tables.maxUriBytes = 3000;
    tables.maxHeaderBytes = 8192;

    for (const auto& [site, subdomain] : {std::pair{"example.com", ""},
                                          {"example.com", "blog"},
                                          {"example.com", "*"},
                                          {"example.org", ""},
                                          {"*.test.org", ""},
                                          {"*.test.org", "*"}}) {
      constructSite(tables, site, subdomain);
    }
    dir.writeFile("example.com/@/index.php", "<?php echo 1;");
    dir.writeFile("example.com/@/hello.php", "<?php echo 'hello';");
    dir.writeFile("example.com/@/x.PHP", "upper-case extension");
    dir.writeFile("example.com/@/README", "read me");
    dir.writeFile("example.com/@/page.txt", "page");
    dir.writeFile("example.com/@/style.css", "body{}");
    dir.writeFile("example.com/@/my%20file.txt", "literal name");
    dir.writeFile("example.com/@/docs/index.html", "<p>docs</p>");
    dir.writeFile("example.com/@/mixed/index.html/placeholder", "");
    dir.writeFile("example.com/@/mixed/index.php", "mixed php");
    dir.writeFile("example.com/@/%2e%2e/secret.txt", "secret");
    std::filesystem::create_directories(dir.path() / "example.com/@/empty");
    dir.writeFile("example.com/blog/@/blog.txt", "blog");
    dir.writeFile("example.com/#/@/star.txt", "star");
    dir.writeFile("example.org/@/page.txt", "org");
    dir.writeFile("#.test.org/@/root.txt", "wildcard root");
    dir.writeFile("#.test.org/#/@/b.foo.test.org.txt", "wildcard subdomain");
    dir.writeFile("bin/php-cgi", "#!/bin/sh\n");
    program = dir.dir() + "bin/php-cgi";
    root = dir.dir() + "example.com/@";

    tables.hostIndexes["example.com"] = {"index.html", "index.php"};
    RewriteTable& rules = tables.siteTree["example.com"][""];
    rules["/home"] = "N/docs/index.html";
    rules["/static/"] = "N/assets/{FILE}";
    rules["/shop/"] = "Sshop.example.net";
    rules["/blog/"] = "N/hello.php?route={REWRITE_COMPLEMENT}";
    rules["/big/"] = "N/" + repeat("{FIRST_REQUEST}", 33);
    rules["/nul"] = std::string("N/hello.php\0.txt", 16);
    tables.siteTree["*.test.org"]["*"]["/who"] = "N/{SUBDOMAIN}.{DOMAIN}.txt";

    DispatchHooks hooks;
    hooks.serve = contentServer(gatewayStandIn);
    DispatchHooks withoutGateway;
    withoutGateway.serve = contentServer();
    net::ConnStateHook accept = [](std::string_view, net::ConnState) { return true; };
    app = engineContext(shared, accept);
    plain = net::createHttpServer(app, engine, serverHandlerFn(shared, "", hooks), 0);
    safe = net::createHttpServer(app, engine, serverHandlerFn(shared, "s", hooks), 0);
    bare = net::createHttpServer(app, engine, serverHandlerFn(shared, "", withoutGateway), 0);
    // The real gateway, and a console that writes into the content folder.
    DispatchHooks writingHooks;
    writingHooks.console = [file = root + "/page.txt"](SharedTables&, net::ResponseWriter& w,
                                                       net::Request& r) {
      return std::optional(consoleThatWrites(file, w, r));
    };
    writingHooks.serve = contentServer(programGateway(slots));
    writing = net::createHttpServer(app, engine, serverHandlerFn(shared, "", writingHooks), 0);
    ASSERT_NE(writing->boundPort, 0);
    ASSERT_NE(plain->boundPort, 0);
    ASSERT_NE(safe->boundPort, 0);
    ASSERT_NE(bare->boundPort, 0);
    engine.start();
  }
  void TearDown() override { engine.stop(); }

  static std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out.append(text);
    return out;
  }

  test::HttpResponse get(const std::string& hostName, const std::string& target,
                         std::uint16_t port = 0) {
    RawClient c;
    EXPECT_TRUE(c.connect(port ? port : plain->boundPort));
    c.send("GET " + target + " HTTP/1.1\r\nHost: " + hostName + "\r\nConnection: close\r\n\r\n");
    std::optional<test::HttpResponse> r = test::parseResponse(c.readUntilClose());
    EXPECT_TRUE(r) << hostName << target;
    return r.value_or(test::HttpResponse{});
  }
  test::HttpResponse get(const std::string& target) { return get("example.com", target); }

  void setPreprocessor(const std::string& extension, const std::string& path) {
    shared.write([&](Tables& t) { t.hostPreprocessors["example.com"][extension] = path; });
  }

  test::TempDir dir;
  std::string program;
  std::string root;
  SharedTables shared;
  Tables& tables = test::unguarded(shared);
  net::EngineContext app;
  ProgramSlots slots;
  net::Engine engine{1};
  std::unique_ptr<net::ServerRecord> plain, safe, bare, writing;
};

TEST_F(ContentServing, DirectoriesResolveThroughIndexNames) {
  // Only index.php is present: without a preprocessor it is sent as a file...
  test::HttpResponse r = get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<?php echo 1;");
  // ...and with one, the preprocessor gets it.
  setPreprocessor("php", program);
  r = get("/");
  EXPECT_EQ(r.body, "dynamic|" + root + "|/index.php||" + program + "||");

  // A directory without a trailing slash is served in place, not redirected.
  for (const char* target : {"/docs", "/docs/", "/home"}) {
    r = get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.headers.count("location"), 0u) << target;
    EXPECT_EQ(r.body, "<p>docs</p>") << target;
  }
  // An index name that is a directory is passed over.
  r = get("/mixed");
  EXPECT_EQ(r.body, "dynamic|" + root + "|/mixed/index.php||" + program + "||");
  // The file response redirects a request that itself names index.html.
  r = get("/docs/index.html?a=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers["location"], "./?a=1");

  // Never a listing: a directory without an index file, and a host without index names.
  for (const char* target : {"/empty", "/empty/", "/missing", "/missing/"}) {
    r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "ZENVA Vorna\n404\n") << target;
  }
  r = get("example.org", "/");
  EXPECT_EQ(r.status, 404);
  r = get("example.org", "/page.txt");
  EXPECT_EQ(r.body, "org");
}

TEST_F(ContentServing, ParentReferencesAndEscapedNames) {
  setPreprocessor("php", program);
  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"/a/../page.txt", 400},
      {"/..\\x.php", 400},
      {"/docs/..", 400},
      {"/static/..", 400},  // ".." produced by a rule's FILE
      // Paths are used as received: escapes are names, not separators or parents...
      {"/a%2F..%2Fpage.txt", 404},
      {"/%2e%2e/missing.txt", 404},
      // ...while the file response refuses a decoded ".." once a file is found.
      {"/%2e%2e/secret.txt", 400},
      // Names beyond what the file system takes, typed or expanded from a rule.
      {"/" + std::string(2900, 'a'), 404},
      {"/big/" + std::string(2900, 'b'), 404},
      // A NUL byte must not cut the name short to an existing file.
      {"/nul", 404},
  };
  for (const Case& c : cases) {
    test::HttpResponse r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target.substr(0, 40);
    EXPECT_EQ(r.body, "ZENVA Vorna\n" + std::to_string(c.status) + "\n") << c.target.substr(0, 40);
  }
  test::HttpResponse r = get("/my%20file.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "literal name");
}

TEST_F(ContentServing, ExtraHeadersAndMimeTypes) {
  shared.write([](Tables& t) {
    t.hostHeaders["example.com"] = {{"x-frame-OPTIONS", "DENY"},
                                    {"content-type", "text/x-from-header"}};
    t.hostMimes["example.com"] = {
        {"txt", "text/plain; charset=utf-8"}, {"", "text/x-readme"}, {"php", "text/plain"}};
    t.hostHeaders["blog.example.com"] = {{"Content-Encoding", "gzip"}};
  });
  struct Case {
    const char* target;
    const char* type;
    const char* body;
  };
  const Case cases[] = {
      {"/page.txt", "text/plain; charset=utf-8", "page"},   // the MIME type wins over the header
      {"/style.css", "text/x-from-header", "body{}"},       // the header as set, not sniffed
      {"/README", "text/x-readme", "read me"},              // the empty extension
      {"/hello.php", "text/plain", "<?php echo 'hello';"},  // sources as text: no preprocessor
  };
  for (const Case& c : cases) {
    RawClient client;
    ASSERT_TRUE(client.connect(plain->boundPort));
    client.send(std::string("GET ") + c.target +
                " HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n");
    const std::string raw = client.readUntilClose();
    std::optional<test::HttpResponse> r = test::parseResponse(raw);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, 200) << c.target;
    EXPECT_EQ(r->headers["content-type"], c.type) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
    EXPECT_NE(raw.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << c.target;
  }
  // A Content-Encoding header suppresses Content-Length on the file response.
  test::HttpResponse r = get("blog.example.com", "/blog.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-encoding"], "gzip");
  EXPECT_EQ(r.headers.count("content-length"), 0u);
  EXPECT_EQ(r.body, "blog");

  // The preprocessor runs before the MIME type is set, after the extra headers.
  setPreprocessor("php", program);
  r = get("/hello.php");
  EXPECT_EQ(r.body, "dynamic|" + root + "|/hello.php||" + program + "|text/x-from-header|DENY");
}

TEST_F(ContentServing, PreprocessorHandOff) {
  setPreprocessor("php", program);
  setPreprocessor("", program);
  // A rule's query text goes to the preprocessor; the request's own query does not join it here.
  test::HttpResponse r = get("/blog/2024/post?x=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "dynamic|" + root + "|/hello.php|route=2024%2Fpost%3Fx%3D1|" + program + "||");
  r = get("/README");
  EXPECT_EQ(r.body, "dynamic|" + root + "|/README||" + program + "||");
  // Extensions are compared byte for byte.
  r = get("/x.PHP");
  EXPECT_EQ(r.body, "upper-case extension");

  // Without the gateway installed, a file that needs it cannot be answered.
  r = get("example.com", "/hello.php", bare->boundPort);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "ZENVA Vorna\n500\n");

  // A program that is missing, or a directory, leaves the file to be sent as it is.
  for (const std::string& path : {dir.dir() + "bin/none", dir.dir() + "bin", std::string()}) {
    setPreprocessor("php", path);
    r = get("/hello.php");
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "<?php echo 'hello';") << path;
  }
}

TEST_F(ContentServing, SubdomainsAndTheirHttpsRedirect) {
  struct Case {
    std::uint16_t port;
    const char* host;
    const char* target;
    int status;
    const char* body;
  };
  const std::uint16_t p = plain->boundPort;
  const std::uint16_t s = safe->boundPort;
  const Case cases[] = {
      {p, "a.blog.example.com", "/blog.txt", 200, "blog"},  // 'blog' covers 'a.blog'
      {p, "x.example.com", "/star.txt", 200, "star"},
      {p, "zz.example.org", "/page.txt", 404, "ZENVA Vorna\n404\n"},
      {p, "foo.test.org", "/root.txt", 200, "wildcard root"},
      {p, "b.foo.test.org", "/who", 200, "wildcard subdomain"},  // from '#.test.org/#/@'
  };
  for (const Case& c : cases) {
    test::HttpResponse r = get(c.host, c.target, c.port);
    EXPECT_EQ(r.status, c.status) << c.host;
    EXPECT_EQ(r.body, c.body) << c.host;
  }

  // The option S of the matched subdomain '*' sends plain HTTP to HTTPS, with the served name.
  shared.write([](Tables& t) { t.hostOptions["*.example.com"].httpsCertificate = 1; });
  test::HttpResponse r = get("x.example.com", "/star.txt?q=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers["location"], "https://x.example.com/star.txt?q=1");
  r = get("x.example.com", "/star.txt", s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "star");
}

// A request read together with one whose work rewrites a file, and answered after it, gets the
// new file: the end of that work makes the file's kept status be taken again.
TEST_F(ContentServing, PipelinedRequestSeesWhatTheRequestBeforeItWrote) {
  dir.writeFile("bin/write", "#!/bin/sh\nprintf 'program text' > '" + root +
                                 "/page.txt'\nprintf 'Content-Type: text/plain\\n\\nran'\n");
  ASSERT_EQ(::chmod((dir.dir() + "bin/write").c_str(), 0755), 0);
  setPreprocessor("php", dir.dir() + "bin/write");
  struct Case {
    std::string target, answer, written;
  };
  const Case cases[] = {
      {"/admin:write", "written", "console text"},
      {"/hello.php", "ran", "program text"},
  };
  const std::string getPage = "GET /page.txt HTTP/1.1\r\nHost: example.com\r\n\r\n";
  for (const Case& c : cases) {
    dir.writeFile("example.com/@/page.txt", "page");
    RawClient client;
    ASSERT_TRUE(client.connect(writing->boundPort));
    // One send: the engine reads the three requests at once, so no client read comes between
    // the first answer and the third.
    client.send(getPage + "GET " + c.target + " HTTP/1.1\r\nHost: example.com\r\n\r\n" + getPage);
    for (const std::string& body : {std::string("page"), c.answer, c.written}) {
      std::optional<test::HttpResponse> r = test::parseResponse(client.readResponse());
      ASSERT_TRUE(r) << c.target;
      EXPECT_EQ(r->status, 200) << c.target;
      EXPECT_EQ(r->body, body) << c.target;
    }
  }
}

TEST_F(ContentServing, RewriteRedirect) {
  test::HttpResponse r = get("/shop/item?id=3");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers["location"], "https://shop.example.net/shop/item?id=3");
  EXPECT_EQ(r.body, "<a href=\"https://shop.example.net/shop/item?id=3\">Found</a>.\n\n");
}

}  // namespace
}  // namespace vorna::serving

// The console behind the real engine on loopback, plain HTTP/1.1 and HTTP/2 over TLS, with the
// real action tables: recognition, files, sign-in and sessions, and every family of API
// endpoints with its answers and its effect on the tables and the disk.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/clock.hpp"
#include "certs/certificate_list.hpp"
#include "certs/option_actions.hpp"
#include "config/config_document.hpp"
#include "console/console_api.hpp"
#include "console/console_entry.hpp"
#include "console/embedded_assets.hpp"
#include "core/setting_defaults.hpp"
#include "core/settings_pass.hpp"
#include "core/startup.hpp"
#include "net/server/servers.hpp"
#include "serving/content_serving.hpp"
#include "serving/dispatch.hpp"
#include "serving/engine_context.hpp"
#include "support/test_support.hpp"

namespace vorna::console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One answer as libcurl delivered it. The version field holds a CURL_HTTP_VERSION constant, not a
// number such as 11 or 20. A header that occurs twice keeps just its last value, because the
// callback assigns into the map.
struct Reply {
  long status = 0;
  long version = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// libcurl may call this several times for one body, so each piece is appended. The returned count
// must equal the bytes offered, or curl ends the transfer with a write error.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* out) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = lowerCaseAscii(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  // Skipped lines also report their full length, since a smaller count would make curl abort the
  // request.
  return size * n;
}

// A multipart/form-data body: fields (name, value) and files (field, file name, content).
struct Multipart {
  // The boundary is fixed and never checked against the content, so no test value may contain it
  // at the start of a line after two dashes.
  std::string boundary = "XyZbound";
  std::string body;
  // Parts are appended in call order, which the budget tests rely on. The reference returned
  // allows chained calls. The line break after the value belongs to the next delimiter and is not
  // part of the value.
  Multipart& field(const std::string& name, const std::string& value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
    return *this;
  }
  // Names go in without escaping, so a quote in one would break the header. The header names and
  // the text/plain type written here are counted byte by byte in UploadBudgetEdges, so changing
  // them changes the numbers there.
  Multipart& file(const std::string& name, const std::string& fileName,
                  const std::string& content) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
            "\"; filename=\"" + fileName + "\"\r\nContent-Type: text/plain\r\n\r\n" + content +
            "\r\n";
    return *this;
  }
  // Adds the closing delimiter to a copy, so the form stays open and can be finished again or
  // extended afterwards.
  std::string finish() const { return body + "--" + boundary + "--\r\n"; }
  // Gives a whole header line, ready for the header list of call(), not just the value.
  std::string type() const { return "Content-Type: multipart/form-data; boundary=" + boundary; }
};

// Each test gets its own directory, tables and pair of servers. Both servers run on one engine and
// share the same tables, so a change made through an API call on one is visible to a request on
// the other.
class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The lookup passed in finds nothing, whatever name it is asked for, so the tables start
      // from the same values on each machine. The capture lasts until the end of this block.
      test::CaptureStdout quiet;
      initializeTables(
          tables, [](const char*) -> std::optional<std::string> { return std::nullopt; }, 0);
      applyAllSettingDefaults(tables);
    }
    tables.settings.startDir = dir.dir();
    // The backslash and n are two characters here and become a line break in the answer. With code
    // 404 the page reads "Vorna", a line break, "404" and a final line break, which the tests
    // compare exactly.
    tables.responsePages[0] = "Vorna\\n{VORNA_RESPONSE_CODE}";
    fs::create_directories(dir.path() / "example.com/@");
    fs::create_directories(dir.path() / "example.com/www/@");
    std::ofstream(dir.path() / "example.com/@/index.html") << "home page";
    // The bare domain is the empty subdomain. Its files lie in example.com/@, those of www in
    // example.com/www/@, so the directories made above match these two registrations.
    constructSite(tables, "example.com", "");
    constructSite(tables, "example.com", "www");
    tables.hostIndexes["example.com"].insert("index.html");

    services.settingWriters = config::settingWriters();
    // The option writers must exist before the next line, which builds the section writers from
    // them.
    services.optionWriters = config::optionWriters(certs::optionActions(certificateServices));
    services.sectionWriters = config::sectionWriters(services.optionWriters);
    services.sectionRemovers = config::sectionRemovers();
    services.listWriters = config::listWriters();
    services.listRemovers = config::listRemovers();
    services.siteHooks.deleteCertificate = [this](Tables& t, const std::string& host) {
      certs::deleteCertificate(t, tls, host);
    };
    // Sessions take their time from the test's own clock, so a test can pass ten minutes by adding
    // to it. The clock is atomic because the server reads it while the test thread changes it.
    services.now = [this] { return clock.load(); };

    serving::DispatchHooks hooks{consoleEntry(services), serving::contentServer()};
    net::ConnStateHook accept = [](std::string_view, net::ConnState) { return true; };
    app = serving::engineContext(shared, accept);
    // Port 0 lets the system choose a free port, so test runs side by side do not collide;
    // boundPort then tells call() where to connect.
    plain = net::createHttpServer(app, engine, serving::serverHandlerFn(shared, "", hooks), 0);
    safe = net::createSafeServer(app, engine, tls, serving::serverHandlerFn(shared, "s", hooks), 0);
    const std::string base = dir.dir() + "tls";
    // The certificate is created, loaded and appended before the engine and the TLS server start,
    // so the first handshake already finds one. A failed assertion here skips the test body, but
    // TearDown still runs.
    ASSERT_TRUE(test::writeSelfSignedCertificate({"example.com"}, base + ".crt", base + ".key"));
    net::CertificateLoad load = net::TlsConfig::loadCertificate(base + ".crt", base + ".key");
    ASSERT_TRUE(load.certificate) << load.error;
    tls.append(load.certificate);
    engine.start();
    net::safeServerStart(*safe, engine);
    ASSERT_NE(plain->boundPort, 0);
    ASSERT_NE(safe->boundPort, 0);
  }
  // The engine stops before the members are destroyed, because its handlers and callbacks use the
  // tables, the clock and the TLS configuration.
  void TearDown() override { engine.stop(); }

  // One request; `http2` goes over TLS with HTTP/2, else plain HTTP/1.1.
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             std::vector<std::string> headers = {}, bool http2 = false) {
    Reply reply;
    CURL* curl = curl_easy_init();
    const std::uint16_t port = http2 ? safe->boundPort : plain->boundPort;
    const std::string url =
        std::string(http2 ? "https" : "http") + "://example.com:" + std::to_string(port) + target;
    // This entry makes curl connect to loopback without a name lookup while the URL keeps
    // example.com, so the Host header and the TLS server name are those of the registered site.
    const std::string resolve = "example.com:" + std::to_string(port) + ":127.0.0.1";
    curl_slist* resolves = curl_slist_append(nullptr, resolve.c_str());
    // A header name with nothing after the colon tells curl to leave that header out. Without
    // "Expect:" a large POST could first wait for a 100 answer. Both lists must live until the
    // transfer ends, so they are freed after it.
    curl_slist* list = curl_slist_append(nullptr, "Accept:");
    headers.push_back("Expect:");
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Without this option curl would resolve dot segments itself: "/admin:a/../../etc/passwd"
    // would be sent as "/etc/passwd" and the console would never see the path under test.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolves);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    // Over TLS curl offers HTTP/2 but accepts HTTP/1.1 if the server picks it, so a test that
    // cares about the protocol must check the reply's version.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                     http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    if (method == "POST") {
      // curl keeps this pointer and does not copy the bytes; the caller's string outlives the
      // transfer. The explicit size lets a body be empty or contain NUL bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    } else if (method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // A failed transfer is recorded without leaving the function, so the lists and the handle are
    // still released. The status then stays 0 if no answer arrived.
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK) << target;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &reply.version);
    curl_slist_free_all(resolves);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
  }

  // Signs in and returns the session key.
  std::string signIn() {
    // Each call opens a new session and leaves the fixture's key untouched; a test stores the
    // result in key itself before it uses api(). The key is whatever follows the two letters "ok"
    // in the body.
    Reply r = call("POST", "/admin:", "u=Vorna&p=Rolqe");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.substr(0, 2), "ok");
    return r.body.size() > 2 ? r.body.substr(2) : "";
  }
  // A signed-in API call with the key in the "ok" header.
  Reply api(const std::string& name, const std::string& body = "") {
    // The name may carry a query, as in "addSite?s=new.org". The key travels in a header, so the
    // query and body hold just the call's own parameters.
    return call("POST", "/admin:inside:" + name, body, {"ok: " + key});
  }
  template <class F>
  auto read(F f) {
    // Tests read the tables through the shared lock because the server is running by then. The
    // result is returned by value, so nothing refers to the tables after the call.
    return shared.read(f);
  }

  test::TempDir dir;
  SharedTables shared;
  // Direct access without the lock, used in SetUp before the engine starts. It must be declared
  // after the shared tables it refers to, as the certificate services must follow the TLS
  // configuration and the jobs.
  Tables& tables = test::unguarded(shared);
  net::TlsConfig tls;
  certs::CertificateJobs jobs{shared, "/nonexistent/certbot"};
  certs::CertificateServices certificateServices{tls, jobs, {}};
  ConsoleServices services;
  std::atomic<std::int64_t> clock{1'000'000};
  net::EngineContext app;
  net::Engine engine{1};
  std::unique_ptr<net::ServerRecord> plain, safe;
  std::string key;
};

const std::string kRedirectPage = "<meta http-equiv='refresh' content='0; URL=/admin:'/>";

TEST_F(Console, FilesAndRecognitionOnBothServers) {
  const std::string signInPage(*embeddedFile("admin", "#.html"));
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    Reply page = call("GET", "/admin:", "", {}, http2);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.version, http2 ? CURL_HTTP_VERSION_2 : CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(page.body, signInPage);
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=UTF-8");
    EXPECT_EQ(page.headers["access-control-allow-origin"], "default://home");
    EXPECT_EQ(page.headers["access-control-allow-headers"], "ok");

    // A range counts both ends, so 0-7 asks for eight bytes, exactly the PNG signature, and the
    // answer is 206 rather than 200.
    Reply logo = call("GET", "/admin:i.png", "", {"Range: bytes=0-7"}, http2);
    EXPECT_EQ(logo.status, 206);
    EXPECT_EQ(logo.body, "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(logo.headers["content-type"], "image/png");

    struct Case {
      std::string target;
      long status;
    };
    // A name that merely does not exist gives 404, while one with a ".." step is refused with 400,
    // also when a backslash stands for the slash.
    for (const Case& c : {Case{"/admin:nothing", 404}, Case{"/admin:../x", 400},
                          Case{"/admin:..\\x", 400}, Case{"/admin:a/../../etc/passwd", 400}}) {
      Reply r = call("GET", c.target, "", {}, http2);
      EXPECT_EQ(r.status, c.status) << c.target;
      EXPECT_EQ(r.body, "Vorna\n" + std::to_string(c.status) + "\n") << c.target;
      EXPECT_EQ(r.headers["access-control-allow-origin"], "default://home") << c.target;
    }
    // Not the console: an ordinary request of the site.
    for (const char* target : {"/admin", "/ADMIN:x"}) {
      // The colon and the lower case are both required. Without them the site's content serving
      // answers, and it has no such file.
      EXPECT_EQ(call("GET", target, "", {}, http2).status, 404) << target;
    }
  }
  // Files on disk under the start directory's "admin" and "inside" folders; built-in names win.
  fs::create_directories(dir.path() / "admin/sub");
  fs::create_directories(dir.path() / "inside");
  std::ofstream(dir.path() / "admin/extra.txt") << "extra public file";
  // This file has the same name as a built-in one and must never be served; the check below
  // expects the embedded text.
  std::ofstream(dir.path() / "admin/m.css") << "shadowed";
  std::ofstream(dir.path() / "inside/private.txt") << "signed-in file";
  std::ofstream(dir.path() / "secret.txt") << "outside the areas";
  EXPECT_EQ(call("GET", "/admin:extra.txt").body, "extra public file");
  EXPECT_EQ(call("GET", "/admin:m.css").body, std::string(*embeddedFile("admin", "m.css")));
  EXPECT_EQ(call("GET", "/admin:sub").status, 404);
  EXPECT_EQ(call("GET", "/admin:inside:private.txt").body, kRedirectPage);
  key = signIn();
  EXPECT_EQ(call("GET", "/admin:inside:private.txt?ok" + key).body, "signed-in file");
  // The file secret.txt lies beside the inside folder, one step up. A valid session does not open
  // that way: the encoded slash gives 404, the plain one 400.
  EXPECT_EQ(call("GET", "/admin:inside:..%2fsecret.txt?ok" + key).status, 404);
  EXPECT_EQ(call("GET", "/admin:inside:../secret.txt?ok" + key).status, 400);
}

TEST_F(Console, SignInSessionsAndSignOut) {
  // Missing fields: a file request of the public area (the sign-in page itself).
  for (const char* body : {"", "u=Vorna", "p=Rolqe"}) {
    Reply r = call("POST", "/admin:", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, std::string(*embeddedFile("admin", "#.html"))) << body;
  }
  // A field that is present but empty counts as a sign-in attempt and gets 403, unlike a missing
  // field above. The user name is compared with regard to case.
  for (const char* body : {"u=Vorna&p=wrong", "u=vorna&p=Rolqe", "u=Vorna&p=", "u=&p=Rolqe"}) {
    Reply r = call("POST", "/admin:", body);
    EXPECT_EQ(r.status, 403) << body;
    EXPECT_EQ(r.body, "") << body;
    EXPECT_EQ(r.headers["access-control-allow-origin"], "default://home");
  }
  EXPECT_TRUE(read([](const Tables& t) { return t.consoleSessions.empty(); }));

  // Keys are 64 lower-case hex digits, different for sign-ins in the same second.
  key = signIn();
  const std::string other = signIn();
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(key, other);
  // In the query too, and with a multipart form within its budget.
  Multipart form;
  form.field("u", "Vorna").field("p", "Rolqe");
  // The two letters "ok" and a key of 64 digits make 66 bytes.
  EXPECT_EQ(call("POST", "/admin:", form.finish(), {form.type()}).body.size(), 66u);
  EXPECT_EQ(call("POST", "/admin:?u=Vorna&p=Rolqe").body.size(), 66u);

  const std::string consolePage(*embeddedFile("inside", "#.html"));
  Reply inside = call("GET", "/admin:inside:?ok" + key);
  EXPECT_EQ(inside.body, consolePage);
  EXPECT_EQ(inside.headers["cache-control"], "no-cache, no-store, must-revalidate");
  // The header wins over the query when it is not empty.
  EXPECT_EQ(call("GET", "/admin:inside:?okbad", "", {"ok: " + key}).body, consolePage);
  // A wrong key in the header is not rescued by a good one in the query.
  EXPECT_EQ(call("GET", "/admin:inside:?ok" + key, "", {"ok: bad"}).body, kRedirectPage);
  // The semicolon is curl's notation for sending a header with an empty value; the query's key is
  // then used.
  EXPECT_EQ(call("GET", "/admin:inside:?ok" + key, "", {"ok;"}).body, consolePage);
  EXPECT_EQ(call("GET", "/admin:inside:").body, kRedirectPage);

  // Sliding expiry: each use pushes it 600 s on; unused for longer, it is gone.
  clock += 500;
  // Counted from the sign-in, this use at 500 s moves the end to 1,100 s, and the next at 1,000 s
  // moves it to 1,600 s. The other session, never used, ended at 600 s. The last step reaches
  // 1,601 s, one second past the first key's end.
  EXPECT_EQ(call("GET", "/admin:inside:?ok" + key).body, consolePage);
  clock += 500;
  EXPECT_EQ(call("GET", "/admin:inside:?ok" + key).body, consolePage);
  EXPECT_EQ(call("GET", "/admin:inside:?ok" + other).body, kRedirectPage);
  clock += 601;
  EXPECT_EQ(call("GET", "/admin:inside:?ok" + key).body, kRedirectPage);

  // Sign-out ends the one session it names, with or without a key.
  key = signIn();
  const std::string second = signIn();
  // Signing out without a key gives the same page and ends no session.
  EXPECT_EQ(call("GET", "/admin:signout:").body, kRedirectPage);
  Reply out = call("GET", "/admin:signout:?ok" + key);
  EXPECT_EQ(out.body, kRedirectPage);
  EXPECT_EQ(out.headers["content-type"], "text/html; charset=UTF-8");
  EXPECT_EQ(call("GET", "/admin:inside:?ok" + key).body, kRedirectPage);
  EXPECT_EQ(call("GET", "/admin:inside:?ok" + second).body, consolePage);
}

TEST_F(Console, SignInMultipartBudget) {
  // u and p cost 1 + 200 + 5 each; a third field "x" of 411 bytes (1 + 200 + 411) brings the
  // form to exactly 1,024.
  auto form = [](std::size_t padding) {
    Multipart m;
    m.field("u", "Vorna").field("p", "Rolqe").field("x", std::string(padding, 'x'));
    return m;
  };
  // The sum is 206 + 206 + 612 = 1,024, so the limit itself is still allowed.
  Multipart exact = form(411);
  EXPECT_EQ(call("POST", "/admin:", exact.finish(), {exact.type()}).body.substr(0, 2), "ok");
  // One byte over: the form fails, so it has no fields and the request is a file request.
  Multipart over = form(412);
  // The user name and password come before the padding, yet they do not count either: a form over
  // its budget is dropped as a whole.
  Reply r = call("POST", "/admin:", over.finish(), {over.type()});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(*embeddedFile("admin", "#.html")));
}

TEST_F(Console, ApiRecognitionMissingDataAndInvalidText) {
  key = signIn();
  // GET, short or unknown names are no API calls: the signed-in area's file lookup answers.
  EXPECT_EQ(call("GET", "/admin:inside:sites", "", {"ok: " + key}).status, 404);
  EXPECT_EQ(api("sit").status, 404);
  EXPECT_EQ(api("setXYZ?a=1").status, 404);
  EXPECT_EQ(api("Sites").status, 404);

  struct Case {
    std::string call;
    std::string message;
  };
  // An empty value counts as given, since "d=" names the bare domain; just an absent parameter is
  // missing data. The last three rows carry bytes that are not valid UTF-8: a lone FF, an overlong
  // slash and a surrogate.
  const Case cases[] = {
      {"addSite", "Faltan datos"},
      {"addSubdomain?s=example.com", "Faltan datos"},
      {"delSite?s=example.com", "Faltan datos"},
      {"subdomains", "Faltan datos"},
      {"subdomainData?s=example.com", "Faltan datos"},
      {"setRT", "Faltan datos"},
      {"cfgR?a=1&s=example.com", "Faltan datos"},
      {"addHeader?s=example.com&d=&a=X-A", "Faltan datos"},
      {"delHeader?s=example.com&d=", "Faltan datos"},
      {"addDenied?s=192.0.2.1", "Faltan datos"},
      {"delHttpCodeResponse", "Faltan datos"},
      {"hardUpload", "Faltan fatos"},
      {"hardUpload?s=example.com", "Faltan fatos"},
      {"addHeader?s=example.com&d=&a=X-A&b=%FF", std::string(kInvalidTextMessage)},
      {"addSite?s=%C0%AF.com", std::string(kInvalidTextMessage)},
      {"addHttpCodeResponse?s=404&d=%ED%A0%80", std::string(kInvalidTextMessage)},
  };
  for (const Case& c : cases) {
    Reply r = api(c.call);
    EXPECT_EQ(r.status, 400) << c.call;
    EXPECT_EQ(r.body, c.message) << c.call;
  }
  // Nothing was stored by the refused calls.
  EXPECT_TRUE(read([](const Tables& t) { return t.hostHeaders.at("example.com").empty(); }));
  EXPECT_FALSE(read([](const Tables& t) { return t.responsePages.contains(404); }));
  // Parameters in a URL-encoded body count as in the query.
  EXPECT_EQ(api("addHeader", "s=example.com&d=&a=X-Body&b=yes").status, 200);
  EXPECT_EQ(call("GET", "/").headers["x-body"], "yes");
}

TEST_F(Console, SitesAndSubdomainsOnDiskAndInMemory) {
  key = signIn();
  EXPECT_EQ(api("addSite?s=new.org").body, "Sitio agregado");
  EXPECT_TRUE(fs::is_directory(dir.path() / "new.org/@"));
  EXPECT_EQ(api("addSite?s=new.org").body, "Sitio existente.");
  EXPECT_EQ(api("addSite?s=bad_name").status, 400);
  // A name the registered wildcard subdomain already serves.
  EXPECT_EQ(api("addSite?s=*.wild.net").body, "Sitio agregado");
  // A star in a host name is written as "#" in the directory name, at each level.
  EXPECT_TRUE(fs::is_directory(dir.path() / "#.wild.net/@"));
  EXPECT_EQ(api("addSubdomain?s=*.wild.net&d=*").body, "Subdominio agregado");
  EXPECT_TRUE(fs::is_directory(dir.path() / "#.wild.net/#/@"));
  // The site *.wild.net and its subdomain * together form *.*.wild.net, which matches a.b.wild.net
  // with a and b for the stars. Both registrations above must come first.
  EXPECT_EQ(api("addSite?s=a.b.wild.net").body, "Coincidencia con sitio: *.*.wild.net");

  EXPECT_EQ(api("addSubdomain?s=nosuch.org&d=x").body, "Sitio inexistente");
  EXPECT_EQ(api("addSubdomain?s=new.org&d=blog").body, "Subdominio agregado");
  EXPECT_EQ(api("addSubdomain?s=new.org&d=blog").body, "Subdominio existente");
  EXPECT_TRUE(fs::is_directory(dir.path() / "new.org/blog/@"));
  EXPECT_TRUE(read([](const Tables& t) { return siteRegistered(t, "new.org", "blog"); }));

  // The views.
  Reply sites = api("sites");
  EXPECT_EQ(sites.status, 200);
  // The answer must equal what the same function builds from the live tables, which proves the
  // wiring but not the content; the next check looks for the new site itself.
  EXPECT_EQ(sites.body, read([](const Tables& t) { return createDefaultConfig(t, false, true); }));
  EXPECT_NE(sites.body.find("\"new.org\":{\"!\":"), std::string::npos) << sites.body;
  EXPECT_EQ(api("subdomains?s=new.org").body,
            read([](const Tables& t) { return createSubdomainsList(t, false, "new.org"); }));
  EXPECT_EQ(api("subdomains?s=nosuch.org").body, "Sitio inexistente");
  EXPECT_EQ(api("subdomainData?s=example.com&d=").body,
            read([](const Tables& t) { return createSubdomainData(t, "example.com", ""); }));
  EXPECT_EQ(api("subdomainData?s=nosuch.org&d=").body, "Subdominio inexistente");

  EXPECT_EQ(api("delSite?s=new.org&d=nope").body, "Subdominio inexistente");
  EXPECT_EQ(api("delSite?s=nosuch.org&d=").body, "Sitio inexistente");
  EXPECT_EQ(api("delSite?s=new.org&d=blog").body, "Subdominio borrado");
  EXPECT_FALSE(fs::exists(dir.path() / "new.org/blog"));
  EXPECT_TRUE(fs::exists(dir.path() / "new.org/@"));
  // An empty subdomain removes the whole site with its directory and its tree entry, whereas the
  // call above removed just the blog folder.
  EXPECT_EQ(api("delSite?s=new.org&d=").body, "Sitio borrado");
  EXPECT_FALSE(fs::exists(dir.path() / "new.org"));
  EXPECT_FALSE(read([](const Tables& t) { return t.siteTree.contains("new.org"); }));
}

TEST_F(Console, SettingsSectionsOptionsAndListsActAtOnce) {
  key = signIn();
  // Settings: the read timeout changes at once and no file is written.
  EXPECT_EQ(api("setRT?a=2s").status, 200);
  EXPECT_EQ(read([](const Tables& t) { return timeoutNanos(t.timeouts.read); }),
            2 * kNanosPerSecond);
  EXPECT_FALSE(fs::exists(dir.path() / "vorna.config"));
  EXPECT_EQ(api("setP?a=x").body, "Contraseña actual incorrecta");
  EXPECT_EQ(api("setMUB?a=200&b=wrong").body, "Contraseña actual incorrecta");
  // From here on, calls that ask for the password need the new one, as the save below does. The
  // session opened with the old password stays valid.
  EXPECT_EQ(api("setP?a=Nueva-1&b=Rolqe").status, 200);
  EXPECT_EQ(read([](const Tables& t) { return t.settings.password; }), "Nueva-1");
  // Only the save writes the configuration file.
  EXPECT_EQ(api("setC?a=1&b=Nueva-1").status, 200);
  EXPECT_TRUE(fs::exists(dir.path() / "vorna.config"));

  // Sections: a rewrite acts on the next request; the replacement texts come back as ";".
  EXPECT_EQ(api("addRewrite?s=example.com&d=&a=/old&b=/index.html").status, 200);
  Reply rewritten = call("GET", "/old");
  EXPECT_EQ(rewritten.body, "home page");
  EXPECT_EQ(api("addHeader?s=example.com&d=&a=X-Note&b=a-.-b").status, 200);
  EXPECT_EQ(call("GET", "/").headers["x-note"], "a;b");
  EXPECT_EQ(api("delHeader?s=example.com&d=&a=X-Note").status, 200);
  EXPECT_EQ(call("GET", "/").headers.count("x-note"), 0u);
  EXPECT_EQ(api("addIndex?s=example.com&d=www&a=start.html").status, 200);
  // The call names site and subdomain separately, but the table is keyed by the full host name.
  EXPECT_TRUE(read(
      [](const Tables& t) { return t.hostIndexes.at("www.example.com").contains("start.html"); }));
  EXPECT_EQ(api("delIndex?s=example.com&d=www&a=start.html").status, 200);
  EXPECT_EQ(api("addAlias?s=example.com&d=&a=other.net").status, 200);
  EXPECT_EQ(read([](const Tables& t) { return t.aliasTable.at("other.net"); }), "example.com");

  // Options: the bare domain redirects to www at once, and back.
  EXPECT_EQ(api("cfgW?a=1&s=example.com&d=").status, 200);
  Reply moved = call("GET", "/x");
  // call() does not follow redirects, so the 301 itself is seen. The option must be switched off
  // again below, or the later requests to the bare domain would be redirected too.
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers["location"], "http://www.example.com/x");
  EXPECT_EQ(api("cfgW?a=0&s=example.com&d=").status, 200);
  EXPECT_EQ(call("GET", "/").status, 200);
  EXPECT_EQ(api("cfgW?a=1&s=nosuch.org&d=").status, 400);

  // Lists: a denial acts on the next request; a response page replaces the 404 page.
  EXPECT_EQ(api("addHttpCodeResponse?s=404&d=Nada+aqu%C3%AD").status, 200);
  EXPECT_EQ(call("GET", "/missing").body, "Nada aquí\n");
  EXPECT_EQ(api("delHttpCodeResponse?s=404").status, 200);
  // The query is decoded first, so %25 arrives as a single percent sign and becomes the table's
  // key.
  EXPECT_EQ(api("addCharsReplace?s=%25&d=-p-").status, 200);
  EXPECT_EQ(read([](const Tables& t) { return t.charReplacements.at("%"); }), "-p-");
  EXPECT_EQ(api("delCharsReplace?s=%25").status, 200);
  // Denials are given an end in real time, not on the test clock, which starts at 1,000,000 and
  // would lie far in the past.
  const std::string until = std::to_string(unixSeconds() + 600);
  EXPECT_EQ(api("addDenied?s=192.0.2.9&d=" + until).body, "IP denegado agregado");
  EXPECT_EQ(read([](const Tables& t) { return t.deniedIps.count("192.0.2.9"); }), 1u);
  EXPECT_EQ(api("addDenied?s=127.0.0.1&d=" + until).body, "IP localhost");
  EXPECT_EQ(api("delDenied?s=192.0.2.9").status, 200);
  EXPECT_TRUE(read([](const Tables& t) { return t.deniedIps.empty(); }));
}

TEST_F(Console, UploadReplacesTheHostContent) {
  key = signIn();
  std::ofstream(dir.path() / "example.com/@/old.txt") << "old";
  Multipart m;
  // The leading folder is dropped, so site/index.html becomes index.html of the host. Entries with
  // ".." or an absolute path are left out without failing the upload, and the old content is
  // replaced rather than merged.
  m.file("f", "site/index.html", "new home")
      .file("f", "site/css/a.css", "body{}")
      .file("f", "site/../escape.txt", "no")
      .file("f", "/etc/abs.txt", "no")
      .field("other", "ignored");
  Reply r = call("POST", "/admin:inside:hardUpload?s=example.com&d=", m.finish(),
                 {"ok: " + key, m.type()});
  EXPECT_EQ(r.body, "Datos volcados");
  EXPECT_FALSE(fs::exists(dir.path() / "example.com/@/old.txt"));
  EXPECT_EQ(call("GET", "/").body, "new home");
  EXPECT_EQ(call("GET", "/css/a.css").body, "body{}");
  EXPECT_FALSE(fs::exists(dir.path() / "example.com/escape.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "escape.txt"));

  // s and d only in the body do not count; no field "f"; not multipart; unknown host.
  Multipart bodyOnly;
  bodyOnly.field("s", "example.com").field("d", "").file("f", "site/x.txt", "x");
  EXPECT_EQ(
      call("POST", "/admin:inside:hardUpload", bodyOnly.finish(), {"ok: " + key, bodyOnly.type()})
          .body,
      "Faltan fatos");
  Multipart noFile;
  noFile.field("x", "1");
  EXPECT_EQ(call("POST", "/admin:inside:hardUpload?s=example.com&d=", noFile.finish(),
                 {"ok: " + key, noFile.type()})
                .body,
            "No hay datos");
  EXPECT_EQ(api("hardUpload?s=example.com&d=", "a=b").body,
            "Longitud máxima de contenidos excedida");
  // The body is not multipart here either, but the answer names the unknown subdomain, so the host
  // is checked before the form.
  EXPECT_EQ(api("hardUpload?s=example.com&d=zz", "a=b").body, "Subdominio inexistente");
  EXPECT_EQ(call("GET", "/").body, "new home");
}

TEST_F(Console, UploadBudgetEdges) {
  key = signIn();
  // One file part: 1 + 200 for the name, 400 + 300, and for each header its name + 200 + its
  // value; then the content.
  const std::string disposition = "form-data; name=\"f\"; filename=\"site/big.bin\"";
  // The disposition value has 44 bytes, so the overhead is 901 + 263 + 222 = 1,386. With a budget
  // of 4,096 that leaves 2,710 bytes of content; 2,711 must fail.
  const std::int64_t overhead =
      1 + 200 + 400 + 300 + (19 + 200 + std::int64_t(disposition.size())) + (12 + 200 + 10);
  const std::int64_t budget = 4096;
  ASSERT_EQ(api("setMBB?a=" + std::to_string(budget)).status, 200);
  for (std::int64_t extra : {0, 1}) {
    Multipart m;
    m.file("f", "site/big.bin", std::string(budget - overhead + extra, 'b'));
    Reply r = call("POST", "/admin:inside:hardUpload?s=example.com&d=", m.finish(),
                   {"ok: " + key, m.type()});
    EXPECT_EQ(r.body, extra == 0 ? "Datos volcados" : "Longitud máxima de contenidos excedida")
        << extra;
  }
  // 10,000 parts pass, the 10,001st fails the form.
  ASSERT_EQ(api("setMBB?a=3145728").status, 200);
  // The loop adds one field fewer than the count and the file makes up the rest: 9,999 + 1 =
  // 10,000. The raised budget leaves room for that many parts, so the count decides, and the file,
  // being last, shows that the form was read to its end.
  for (int parts : {10000, 10001}) {
    Multipart m;
    for (int i = 1; i < parts; ++i) m.field("x", "");
    m.file("f", "site/last.txt", "last");
    Reply r = call("POST", "/admin:inside:hardUpload?s=example.com&d=", m.finish(),
                   {"ok: " + key, m.type()});
    EXPECT_EQ(r.body, parts == 10000 ? "Datos volcados" : "Longitud máxima de contenidos excedida")
        << parts;
  }
}

}  // namespace
}  // namespace vorna::console

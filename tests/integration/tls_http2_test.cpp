// The HTTPS listener in process: certificate choice by server name, the late start of the
// listener, HTTP/1.1 and HTTP/2 over TLS, and the HTTP/2 limits, checked with libcurl, raw TLS
// sockets and h2load.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "core/setting_defaults.hpp"
#include "net/http/error_pages.hpp"
#include "net/server/servers.hpp"
#include "serving/engine_context.hpp"
#include "support/test_support.hpp"

namespace vorna::net {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> handler(SharedTables& shared, ResponseWriter& w, Request& r) {
  if (r.path == "/hello") {
    // (No class-type temporaries inside co_await expressions: g++ 12 destroys them twice.)
    std::string answer = r.protoMajor == 2 ? "hello h2" : "hello h1";
    co_await w.write(answer);
  } else if (r.path == "/echo") {
    std::string body;
    char buffer[4096];
    std::error_code ec;
    for (;;) {
      std::size_t n = co_await r.body->read(buffer, ec);
      if (n == 0) break;
      body.append(buffer, n);
    }
    std::string answer = ec ? "error" : body;
    co_await w.write(answer);
  } else if (r.path == "/big") {
    std::string piece(16384, 'b');
    for (int i = 0; i < 64; ++i) {
      if (co_await w.write(piece)) break;
    }
  } else {
    co_await Error(serving::errorPages(shared), w, "not found", 404);
  }
}

// Runs a shell command (a test peer such as h2load or nghttp) and returns its output.
std::string run(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  ::pclose(pipe);
  return output;
}

struct Fetch {
  CURLcode code = CURLE_OK;
  long status = 0;
  long version = 0;
  std::string body;
  std::vector<std::string> headers;
  std::string error;
};

enum class Protocol { Http2, Http11, NoAlpn };

class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    tables.settings.productName = "ZENVA Vorna";
    tables.responsePages[0] = "ZENVA Vorna\\n{VORNA_RESPONSE_CODE}";
    applyAllSettingDefaults(tables);
    Handler h = [this](ResponseWriter& w, Request& r) { return handler(shared, w, r); };
    ConnStateHook hook = [this](std::string_view, ConnState state) {
      std::lock_guard lock(statesMutex);
      states.push_back(state);
      return true;
    };
    app = serving::engineContext(shared, hook);
    server = createSafeServer(app, engine, tls, h, 0);
    engine.start();
  }
  void TearDown() override { engine.stop(); }

  // Makes a certificate for `names`, appends it and maps `mapped` (when not empty) to it.
  std::string addCertificate(const std::vector<std::string>& names, const std::string& mapped) {
    std::string base = dir.dir() + names[0];
    EXPECT_TRUE(test::writeSelfSignedCertificate(names, base + ".crt", base + ".key"));
    CertificateLoad load = TlsConfig::loadCertificate(base + ".crt", base + ".key");
    EXPECT_TRUE(load.certificate) << load.error;
    shared.write([&](Tables&) {
      int position = tls.append(load.certificate);
      if (!mapped.empty()) tls.mapHost(mapped, position);
    });
    return base + ".crt";
  }
  void start() {
    safeServerStart(*server, engine);
    port = server->boundPort;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* out) {
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) static_cast<std::vector<std::string>*>(out)->push_back(line);
    return size * n;
  }

  // GET (or POST with `post`) https://host:port/path, trusting only `trusted` when given.
  Fetch fetch(const std::string& host, const std::string& path, Protocol protocol,
              const std::string& trusted = "", const std::vector<std::string>& extra = {},
              const std::string* post = nullptr) {
    Fetch f;
    CURL* curl = curl_easy_init();
    std::string url = "https://" + host + ":" + std::to_string(port) + path;
    std::string resolve = host + ":" + std::to_string(port) + ":127.0.0.1";
    curl_slist* resolves = curl_slist_append(nullptr, resolve.c_str());
    curl_slist* headers = curl_slist_append(nullptr, "Accept:");
    for (const auto& h : extra) headers = curl_slist_append(headers, h.c_str());
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolves);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &f.headers);
    if (post) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
    }
    if (trusted.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CAINFO, trusted.c_str());
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                     protocol == Protocol::Http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    if (protocol == Protocol::NoAlpn) curl_easy_setopt(curl, CURLOPT_SSL_ENABLE_ALPN, 0L);
    f.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &f.version);
    f.error = error;
    curl_slist_free_all(resolves);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return f;
  }

  std::vector<ConnState> statesSeen(std::size_t atLeast) {
    auto until = std::chrono::steady_clock::now() + 3s;
    for (;;) {
      {
        std::lock_guard lock(statesMutex);
        if (states.size() >= atLeast || std::chrono::steady_clock::now() > until) return states;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  // A TLS client socket that negotiated `alpn` (wire format), with a 5 s receive guard.
  struct TlsClient {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    ~TlsClient() {
      if (ssl) SSL_free(ssl);
      if (ctx) SSL_CTX_free(ctx);
      if (fd >= 0) ::close(fd);
    }
  };
  bool tlsConnect(TlsClient& c, const char* alpn, unsigned alpnLength) {
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    timeval limit{5, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    c.ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_alpn_protos(c.ctx, reinterpret_cast<const unsigned char*>(alpn), alpnLength);
    c.ssl = SSL_new(c.ctx);
    SSL_set_fd(c.ssl, c.fd);
    SSL_set_tlsext_host_name(c.ssl, "a.test");
    return SSL_connect(c.ssl) == 1;
  }
  // Reads until the server closes; false when the 5 s guard ran out first.
  static bool readUntilClosed(TlsClient& c, std::string& into) {
    char buffer[4096];
    int n;
    while ((n = SSL_read(c.ssl, buffer, sizeof buffer)) > 0)
      into.append(buffer, static_cast<std::size_t>(n));
    return !(errno == EAGAIN || errno == EWOULDBLOCK);
  }

  std::mutex statesMutex;
  std::vector<ConnState> states;
  test::TempDir dir;
  SharedTables shared;
  Tables& tables = test::unguarded(shared);
  TlsConfig tls;
  EngineContext app;
  Engine engine{2};
  std::unique_ptr<ServerRecord> server;
  std::uint16_t port = 0;
};

TEST_F(TlsServer, CertificateChosenByServerNameOverEveryProtocol) {
  std::string a = addCertificate({"a.test"}, "a.test");
  std::string b = addCertificate({"b.test", "extra.test"}, "b.test");
  std::string wild = addCertificate({"*.wild.test"}, "*.wild.test");
  start();
  ASSERT_NE(port, 0);
  struct Case {
    std::string host;
    std::string trusted;
  };
  const Case cases[] = {
      {"a.test", a},
      {"b.test", b},
      {"x.wild.test", wild},  // the name with its first label replaced by "*"
      {"extra.test", b},      // not in the map: the first certificate that covers it
  };
  for (Protocol protocol : {Protocol::Http2, Protocol::Http11, Protocol::NoAlpn}) {
    for (const auto& c : cases) {
      Fetch f = fetch(c.host, "/hello", protocol, c.trusted);
      ASSERT_EQ(f.code, CURLE_OK) << c.host << ": " << f.error;
      EXPECT_EQ(f.status, 200);
      EXPECT_EQ(f.body, protocol == Protocol::Http2 ? "hello h2" : "hello h1") << c.host;
      EXPECT_EQ(f.version,
                protocol == Protocol::Http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    }
  }
  // A name nothing covers gets the first certificate.
  Fetch other = fetch("other.test", "/hello", Protocol::Http2);
  EXPECT_EQ(other.code, CURLE_OK) << other.error;
}

TEST_F(TlsServer, ListenerStartsLateAndASecondStartChangesNothing) {
  EXPECT_EQ(server->boundPort, 0);  // no certificate: not listening
  std::string a = addCertificate({"a.test"}, "a.test");
  start();
  ASSERT_NE(port, 0);
  EXPECT_EQ(fetch("a.test", "/hello", Protocol::Http2, a).body, "hello h2");

  std::string b = addCertificate({"b.test"}, "b.test");
  {
    test::CaptureStdout capture;
    safeServerStart(*server, engine);
    EXPECT_EQ(capture.text(),
              "listen tcp :" + std::to_string(port) + ": bind: Address already in use\n");
  }
  // The running listener sees the new certificate at the next handshake.
  EXPECT_EQ(fetch("b.test", "/hello", Protocol::Http11, b).body, "hello h1");
  EXPECT_EQ(fetch("a.test", "/hello", Protocol::Http11, a).body, "hello h1");

  // With the list emptied, handshakes fail but the listener stays.
  shared.write([this](Tables&) { tls.clear(); });
  EXPECT_NE(fetch("a.test", "/hello", Protocol::Http2).code, CURLE_OK);
}

TEST_F(TlsServer, PlainHttpOnTheTlsPortGetsTheFixedAnswer) {
  addCertificate({"a.test"}, "a.test");
  start();
  test::RawClient c;
  ASSERT_TRUE(c.connect(port));
  c.send("GET / HTTP/1.1\r\nHost: a.test\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(c.readUntilClose(3000ms, &closed),
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  EXPECT_TRUE(closed);
}

TEST_F(TlsServer, Http2LimitsAndHeaderOrder) {
  addCertificate({"a.test"}, "a.test");
  start();
  const std::string authority = "a.test:" + std::to_string(port);

  // :path of MUB + 1 bytes.
  Fetch uri = fetch("a.test", "/" + std::string(100, 'p'), Protocol::Http2);
  ASSERT_EQ(uri.code, CURLE_OK) << uri.error;
  EXPECT_EQ(uri.status, 414);
  EXPECT_EQ(uri.body, "ZENVA Vorna\n414\n");
  auto date = std::find_if(uri.headers.begin(), uri.headers.end(),
                           [](const std::string& h) { return h.rfind("date:", 0) == 0; });
  ASSERT_NE(date, uri.headers.end());
  ASSERT_NE(date + 1, uri.headers.end());
  EXPECT_EQ(*(date + 1), "server: ZENVA Vorna");
  EXPECT_EQ(*(date - 1), "content-length: 16");

  // Header list (names plus values, pseudo-headers included) of exactly MHB, then MHB + 1,
  // with a path that is also too long: the size wins.
  auto padded = [&](std::size_t total, const std::string& path) {
    std::size_t fixed = 7 + 3 + 7 + 5 + 10 + authority.size() + 5 + path.size() + 5;
    return "x-pad: " + std::string(total - fixed, 'v');
  };
  EXPECT_EQ(fetch("a.test", "/hello", Protocol::Http2, "", {padded(1000, "/hello")}).status, 200);
  std::string longPath = "/" + std::string(150, 'p');
  Fetch large = fetch("a.test", longPath, Protocol::Http2, "", {padded(1001, longPath)});
  EXPECT_EQ(large.status, 431) << large.error;
  EXPECT_EQ(large.body, "ZENVA Vorna\n431\n");

  // One value longer than MHB ends the connection with COMPRESSION_ERROR (nghttp shows the
  // GOAWAY frame); a value of exactly MHB bytes is only too large as part of the list.
  Fetch huge =
      fetch("a.test", "/hello", Protocol::Http2, "", {"x-huge: " + std::string(1001, 'h')});
  EXPECT_NE(huge.code, CURLE_OK);
  std::string frames = run("nghttp -nv -H 'x-huge: " + std::string(1001, 'h') +
                           "' https://127.0.0.1:" + std::to_string(port) + "/hello");
  EXPECT_NE(frames.find("recv GOAWAY frame"), std::string::npos) << frames;
  EXPECT_NE(frames.find("error_code=COMPRESSION_ERROR(0x09)"), std::string::npos) << frames;
  EXPECT_EQ(
      fetch("a.test", "/hello", Protocol::Http2, "", {"x-big: " + std::string(1000, 'h')}).status,
      431);

  // Bodies both ways over HTTP/2, and a streamed answer larger than the flow-control window.
  std::string post(300000, 'q');
  EXPECT_EQ(fetch("a.test", "/echo", Protocol::Http2, "", {}, &post).body, post);
  EXPECT_EQ(fetch("a.test", "/big", Protocol::Http2).body.size(), 64u * 16384u);
}

TEST_F(TlsServer, Http2WithoutPrefaceIsClosedWithinASecond) {
  addCertificate({"a.test"}, "a.test");
  start();
  TlsClient c;
  ASSERT_TRUE(tlsConnect(c, "\x02h2", 3));
  auto begin = std::chrono::steady_clock::now();
  std::string ignored;
  EXPECT_TRUE(readUntilClosed(c, ignored));  // closed by the server, not by the 5 s guard
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
}

TEST_F(TlsServer, StalledHandshakeIsClosedAtTheDeadline) {
  addCertificate({"a.test"}, "a.test");
  start();
  shared.write([](Tables& t) { t.timeouts.readHeader = 300'000'000; });  // the smallest one
  test::RawClient c;
  ASSERT_TRUE(c.connect(port));
  c.send(std::string("\x16\x03\x01", 3));  // the start of a ClientHello, then nothing
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.waitClosed(4000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
}

TEST_F(TlsServer, Http2StatesAndIdleGoaway) {
  addCertificate({"a.test"}, "a.test");
  start();
  ASSERT_EQ(fetch("a.test", "/hello", Protocol::Http2).body, "hello h2");
  EXPECT_EQ(statesSeen(6),
            (std::vector<ConnState>{ConnState::New, ConnState::Active, ConnState::Idle,
                                    ConnState::Active, ConnState::Idle, ConnState::Closed}));

  // An idle connection is told goodbye with GOAWAY (NO_ERROR) after IT, then closed.
  shared.write([](Tables& t) { t.timeouts.idle = 300'000'000; });
  TlsClient c;
  ASSERT_TRUE(tlsConnect(c, "\x02h2", 3));
  std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  ASSERT_EQ(SSL_write(c.ssl, preface.data(), static_cast<int>(preface.size())),
            static_cast<int>(preface.size()));
  std::string frames;
  EXPECT_TRUE(readUntilClosed(c, frames));
  bool goaway = false;
  for (std::size_t at = 0; at + 9 <= frames.size();) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(frames[i]); };
    std::size_t length = (byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2);
    if (byte(at + 3) == 0x7 && at + 9 + 8 <= frames.size()) {
      goaway = byte(at + 13) == 0 && byte(at + 14) == 0 && byte(at + 15) == 0 && byte(at + 16) == 0;
    }
    at += 9 + length;
  }
  EXPECT_TRUE(goaway);
}

TEST_F(TlsServer, Http2TrailersEndTheRequestBody) {
  addCertificate({"a.test"}, "a.test");
  start();
  shared.write([](Tables& t) { t.timeouts.idle = 300'000'000; });
  TlsClient c;
  ASSERT_TRUE(tlsConnect(c, "\x02h2", 3));
  auto frame = [](unsigned char type, unsigned char flags, std::string_view payload) {
    std::string f;
    f.push_back(static_cast<char>(payload.size() >> 16));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size()));
    f.push_back(static_cast<char>(type));
    f.push_back(static_cast<char>(flags));
    f.append(std::string("\0\0\0\x01", 4));  // stream 1
    f.append(payload);
    return f;
  };
  // HPACK: :method POST, :scheme https (static entries), :path "/echo" and :authority
  // "a.test" as literals with indexed names; the trailer "x-t: 1" as a literal.
  const std::string request = std::string(
      "\x83\x87\x04\x05/echo\x01\x06"
      "a.test",
      17);
  const std::string trailer = std::string(
      "\x00\x03x-t\x01"
      "1",
      7);
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + std::string("\0\0\0\x04\0\0\0\0\0", 9) +
                      frame(0x1, 0x4, request) +       // HEADERS, END_HEADERS
                      frame(0x0, 0x0, "abc") +         // DATA
                      frame(0x1, 0x4 | 0x1, trailer);  // HEADERS, END_HEADERS | END_STREAM
  ASSERT_EQ(SSL_write(c.ssl, bytes.data(), static_cast<int>(bytes.size())),
            static_cast<int>(bytes.size()));
  std::string frames;
  EXPECT_TRUE(readUntilClosed(c, frames));
  // The body ended with the trailers: the echo came back, not the read timeout's failure.
  EXPECT_NE(frames.find("abc"), std::string::npos);
  EXPECT_EQ(frames.find("error"), std::string::npos);
}

TEST_F(TlsServer, H2loadCompletesWithoutErrors) {
  addCertificate({"a.test"}, "a.test");
  start();
  std::string output =
      run("h2load -n 4000 -c 4 -m 32 https://127.0.0.1:" + std::to_string(port) + "/hello");
  EXPECT_NE(output.find("4000 succeeded, 0 failed, 0 errored"), std::string::npos) << output;
}

}  // namespace
}  // namespace vorna::net

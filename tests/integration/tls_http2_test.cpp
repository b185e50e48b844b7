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

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "core/setting_defaults.hpp"
#include "http/file_response.hpp"
#include "net/http/error_pages.hpp"
#include "net/runtime/asio_util.hpp"
#include "net/server/servers.hpp"
#include "serving/engine_context.hpp"
#include "support/test_support.hpp"

namespace vorna::net {
namespace {

using namespace std::chrono_literals;

// What the handlers below saw, for the tests to check.
std::atomic<int> countedRequests{0};
std::mutex abandonMutex;
std::vector<Abandoned> abandonReasons;
// The file "/file" answers with.
std::string servedFile;

vorna::Awaitable<void> handler(SharedTables& shared, ResponseWriter& w, Request& r) {
  if (r.path == "/count") {
    ++countedRequests;
    std::string answer = "counted";
    co_await w.write(answer);
  } else if (r.path == "/abandon") {
    // Waits on nothing but the client: a stand-in for a handler that waits on a program.
    const Abandoned why = co_await w.abandoned();
    {
      std::lock_guard lock(abandonMutex);
      abandonReasons.push_back(why);
    }
    if (why == Abandoned::Deadline) co_await Error(serving::errorPages(shared), w, "late", 504);
  } else if (r.path == "/late-reader") {
    // Reads its body only after a while (after the client may have reset the stream).
    asio::steady_timer wait(co_await asio::this_coro::executor);
    wait.expires_after(300ms);
    co_await wait.async_wait(useNoThrow);
    char buffer[16384];
    std::error_code ec;
    while (co_await r.body->read(buffer, ec) > 0) {
    }
  } else if (r.path == "/fields") {
    w.header().set("X-Evil", "a\r\nInjected: 1");
    w.header().set("X-Mixed-Case", "Value");
    std::string answer = "fields";
    co_await w.write(answer);
  } else if (r.path == "/hello") {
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
  } else if (r.path == "/begin-then-read") {
    // Answers before it reads its body, as a streaming program can.
    std::string start = "started";
    co_await w.write(start);
    co_await w.flush();
    char buffer[4096];
    std::error_code ec;
    while (co_await r.body->read(buffer, ec) > 0) {
    }
    std::string end = "done";
    co_await w.write(end);
  } else if (r.path == "/file") {
    co_await serveFile(serving::errorPages(shared), w, r, servedFile);
  } else if (r.path == "/big") {
    std::string piece(16384, 'b');
    for (int i = 0; i < 64; ++i) {
      if (co_await w.write(piece)) break;
    }
  } else {
    co_await Error(serving::errorPages(shared), w, "not found", 404);
  }
}

// One HTTP/2 frame as the client writes it.
std::string h2Frame(unsigned char type, unsigned char flags, std::uint32_t stream,
                    std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(stream >> shift));
  f.append(payload);
  return f;
}

// A 32-bit value as four bytes in network order.
std::string be32(std::uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
  return out;
}

// HPACK block of a request: :method (GET or POST, static entries), :scheme https, then :path
// and :authority "a.test" as literals with indexed names.
std::string requestBlock(bool post, const std::string& path) {
  std::string block = post ? "\x83\x87" : "\x82\x87";
  block += '\x04';
  block += static_cast<char>(path.size());
  block += path;
  block += "\x01\x06";
  block += "a.test";
  return block;
}

struct H2Frame {
  unsigned type = 0;
  unsigned flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// The complete frames in `bytes` (the server's, after the TLS layer).
std::vector<H2Frame> parseFrames(std::string_view bytes) {
  std::vector<H2Frame> frames;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  for (std::size_t at = 0; at + 9 <= bytes.size();) {
    std::size_t length = (byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2);
    if (at + 9 + length > bytes.size()) break;
    H2Frame f;
    f.type = byte(at + 3);
    f.flags = byte(at + 4);
    f.stream =
        ((byte(at + 5) & 0x7fu) << 24) | (byte(at + 6) << 16) | (byte(at + 7) << 8) | byte(at + 8);
    f.payload = std::string(bytes.substr(at + 9, length));
    frames.push_back(std::move(f));
    at += 9 + length;
  }
  return frames;
}

// The resident memory of this process, in bytes.
std::size_t residentBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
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
  // Reads what arrives within `period` (the connection may stay open).
  static std::string readFor(TlsClient& c, std::chrono::milliseconds period) {
    std::string into;
    auto until = std::chrono::steady_clock::now() + period;
    timeval slice{0, 50'000};
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    char buffer[16384];
    while (std::chrono::steady_clock::now() < until) {
      int n = SSL_read(c.ssl, buffer, sizeof buffer);
      if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
      } else if (!(errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      }
    }
    timeval limit{5, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return into;
  }
  static bool writeAll(TlsClient& c, std::string_view bytes) {
    return SSL_write(c.ssl, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  // The client preface and `settings` (id/value pairs), then the server's first flight read
  // and acknowledged, so that the server's own settings are in force for what follows.
  bool h2Start(TlsClient& c, const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings) {
    std::string payload;
    for (auto [id, value] : settings) {
      payload.push_back(static_cast<char>(id >> 8));
      payload.push_back(static_cast<char>(id));
      payload += be32(value);
    }
    if (!tlsConnect(c, "\x02h2", 3)) return false;
    if (!writeAll(c, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2Frame(0x4, 0, 0, payload)))
      return false;
    std::string first;
    for (int i = 0; i < 20; ++i) {
      first += readFor(c, 50ms);
      for (const H2Frame& f : parseFrames(first)) {
        if (f.type == 0x4 && (f.flags & 1) == 0) return writeAll(c, h2Frame(0x4, 0x1, 0, ""));
      }
    }
    return false;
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

// HTTP/1.1 over each TLS version with a raw OpenSSL client: the handshake completes (a TLS 1.2
// client waits for the server's Finished), small and large answers (a file among them) and a
// large request body cross intact, the session can be resumed from the tickets the server sent, and
// the server's close comes with close_notify.
TEST_F(TlsServer, Http11OverEachVersionResumesAndClosesCleanly) {
  addCertificate({"a.test"}, "a.test");
  start();
  const std::string bigBody(100'000, 'p');
  // A file larger than one batch of the TLS transport's file sends.
  std::string fileBody;
  for (int i = 0; fileBody.size() < 300'000; ++i) fileBody += std::to_string(i) + ",";
  servedFile = dir.dir() + "served.txt";
  std::ofstream(servedFile) << fileBody;
  const std::string exchange =
      "GET /hello HTTP/1.1\r\nHost: a.test\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: a.test\r\nContent-Length: " +
      std::to_string(bigBody.size()) + "\r\n\r\n" + bigBody +
      "GET /big HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n";
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SSL_SESSION* saved = nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(testing::Message()
                   << "version " << std::hex << version << " attempt " << attempt);
      TlsClient c;
      c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      timeval limit{5, 0};
      ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      c.ctx = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_min_proto_version(c.ctx, version);
      SSL_CTX_set_max_proto_version(c.ctx, version);
      c.ssl = SSL_new(c.ctx);
      SSL_set_fd(c.ssl, c.fd);
      SSL_set_tlsext_host_name(c.ssl, "a.test");
      if (saved != nullptr) SSL_set_session(c.ssl, saved);
      ASSERT_EQ(SSL_connect(c.ssl), 1);
      EXPECT_EQ(SSL_session_reused(c.ssl), attempt == 1 ? 1 : 0);

      // The file first, alone: all of it must come while the client waits.
      ASSERT_TRUE(writeAll(c, "GET /file HTTP/1.1\r\nHost: a.test\r\n\r\n"));
      std::string file;
      char buffer[16384];
      for (int n = 0; file.find(fileBody) == std::string::npos &&
                      (n = SSL_read(c.ssl, buffer, sizeof buffer)) > 0;) {
        file.append(buffer, static_cast<std::size_t>(n));
      }
      EXPECT_NE(file.find("Content-Length: " + std::to_string(fileBody.size()) + "\r\n"),
                std::string::npos);
      EXPECT_TRUE(file.ends_with("\r\n\r\n" + fileBody));

      // Quiet long enough for the connection to park: the exchange wakes it on the same session.
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(writeAll(c, exchange));
      std::string answers;
      ASSERT_TRUE(readUntilClosed(c, answers));
      EXPECT_EQ(SSL_get_error(c.ssl, 0), SSL_ERROR_ZERO_RETURN) << "no close_notify";
      // The three answers in order; /big is chunked, so its letters are counted.
      const std::size_t hello = answers.find("\r\n\r\nhello h1");
      const std::size_t echo = answers.find(bigBody);
      const std::size_t big = answers.find("HTTP/1.1 200", echo);
      EXPECT_NE(hello, std::string::npos);
      EXPECT_NE(echo, std::string::npos);
      ASSERT_NE(big, std::string::npos);
      EXPECT_EQ(std::count(answers.begin() + static_cast<std::ptrdiff_t>(big), answers.end(), 'b'),
                64 * 16384);
      EXPECT_TRUE(answers.ends_with("0\r\n\r\n"));

      // Our close_notify too: a TLS 1.2 session dropped without it may not be resumed.
      SSL_shutdown(c.ssl);
      if (saved == nullptr) saved = SSL_get1_session(c.ssl);
      ASSERT_NE(saved, nullptr);
      ASSERT_EQ(SSL_SESSION_is_resumable(saved), 1);
    }
    SSL_SESSION_free(saved);
  }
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

  // Names go out in lower case, and a value's line breaks as spaces (a peer refuses them).
  Fetch fields = fetch("a.test", "/fields", Protocol::Http2);
  ASSERT_EQ(fields.code, CURLE_OK) << fields.error;
  for (const char* line : {"x-evil: a  Injected: 1", "x-mixed-case: Value"}) {
    EXPECT_NE(std::find(fields.headers.begin(), fields.headers.end(), line), fields.headers.end())
        << line;
  }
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

// The server stops: a stream in flight is answered under a GOAWAY that names it, then the
// connection closes; a connection that arrives afterwards gets its GOAWAY at once.
TEST_F(TlsServer, Http2DrainAnswersTheStreamInFlightUnderGoaway) {
  addCertificate({"a.test"}, "a.test");
  start();
  TlsClient busy;
  ASSERT_TRUE(h2Start(busy, {}));
  ASSERT_TRUE(writeAll(busy, h2Frame(0x1, 0x4, 1, requestBlock(true, "/late-reader"))));
  // New, then Active and Idle for the preface, then Active for the stream.
  ASSERT_EQ(statesSeen(4).size(), 4u);
  engine.drain();
  ASSERT_TRUE(writeAll(busy, h2Frame(0x0, 0x1, 1, "body")));
  std::string frames;
  EXPECT_TRUE(readUntilClosed(busy, frames));
  std::optional<std::string> goaway;
  bool answered = false;
  for (const H2Frame& f : parseFrames(frames)) {
    if (f.type == 0x7) goaway = f.payload;
    if (f.type == 0x1 && f.stream == 1) answered = true;
  }
  ASSERT_TRUE(goaway);
  EXPECT_EQ(goaway->substr(0, 8), be32(1) + be32(0));  // last stream 1, NO_ERROR
  EXPECT_TRUE(answered);

  TlsClient late;
  ASSERT_TRUE(tlsConnect(late, "\x02h2", 3));
  ASSERT_TRUE(writeAll(late, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2Frame(0x4, 0, 0, "")));
  frames.clear();
  EXPECT_TRUE(readUntilClosed(late, frames));
  goaway.reset();
  for (const H2Frame& f : parseFrames(frames)) {
    if (f.type == 0x7) goaway = f.payload;
  }
  ASSERT_TRUE(goaway);
  EXPECT_EQ(goaway->substr(0, 8), be32(0) + be32(0));
  EXPECT_TRUE(engine.waitForNoConnections(std::chrono::steady_clock::now() + 3s));
}

TEST_F(TlsServer, Http2TrailersEndTheRequestBody) {
  addCertificate({"a.test"}, "a.test");
  start();
  shared.write([](Tables& t) { t.timeouts.idle = 300'000'000; });
  TlsClient c;
  ASSERT_TRUE(tlsConnect(c, "\x02h2", 3));
  auto frame = [](unsigned char type, unsigned char flags, std::string_view payload) {
    return h2Frame(type, flags, 1, payload);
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

// A stream reset in the same read as its HEADERS never reaches a handler; the next one does.
TEST_F(TlsServer, Http2StreamResetBeforeItsHandlerStartsRunsNothing) {
  addCertificate({"a.test"}, "a.test");
  start();
  countedRequests = 0;
  TlsClient c;
  ASSERT_TRUE(h2Start(c, {}));
  const std::string cancel = be32(0x8);  // RST_STREAM, CANCEL
  ASSERT_TRUE(writeAll(c, h2Frame(0x1, 0x4 | 0x1, 1, requestBlock(false, "/count")) +
                              h2Frame(0x3, 0, 1, cancel) +
                              h2Frame(0x1, 0x4 | 0x1, 3, requestBlock(false, "/count"))));
  std::string frames = readFor(c, 500ms);
  bool answered3 = false;
  for (const H2Frame& f : parseFrames(frames)) answered3 |= f.stream == 3 && f.type == 0x0;
  EXPECT_TRUE(answered3);
  EXPECT_EQ(countedRequests.load(), 1);
}

// A handler waiting on outside work learns why its answer can no longer be delivered: the
// stream was reset, or the write deadline passed (and then its small answer still goes out).
TEST_F(TlsServer, Http2HandlerIsToldWhenItsAnswerIsAbandoned) {
  addCertificate({"a.test"}, "a.test");
  start();
  {
    std::lock_guard lock(abandonMutex);
    abandonReasons.clear();
  }
  auto reasons = [] {
    std::lock_guard lock(abandonMutex);
    return abandonReasons;
  };
  TlsClient c;
  ASSERT_TRUE(h2Start(c, {}));
  ASSERT_TRUE(writeAll(c, h2Frame(0x1, 0x4 | 0x1, 1, requestBlock(false, "/abandon"))));
  readFor(c, 200ms);
  ASSERT_TRUE(reasons().empty());
  ASSERT_TRUE(writeAll(c, h2Frame(0x3, 0, 1, be32(0x8))));
  readFor(c, 300ms);
  EXPECT_EQ(reasons(), std::vector<Abandoned>{Abandoned::ClientGone});

  shared.write([](Tables& t) { t.timeouts.write = 500'000'000; });
  ASSERT_TRUE(writeAll(c, h2Frame(0x1, 0x4 | 0x1, 3, requestBlock(false, "/abandon"))));
  std::string frames = readFor(c, 1500ms);
  EXPECT_EQ(reasons(), (std::vector<Abandoned>{Abandoned::ClientGone, Abandoned::Deadline}));
  std::string body;
  bool reset = false;
  for (const H2Frame& f : parseFrames(frames)) {
    if (f.stream == 3 && f.type == 0x0) body += f.payload;
    reset |= f.stream == 3 && f.type == 0x3;
  }
  EXPECT_EQ(body, "ZENVA Vorna\n504\n");
  EXPECT_FALSE(reset);
}

// An answer made while the request body failed (here: the read deadline passed) is reset, not
// ended: the client must not take it for a complete one.
TEST_F(TlsServer, Http2AnswerToABodyThatFailedIsReset) {
  addCertificate({"a.test"}, "a.test");
  start();
  shared.write([](Tables& t) { t.timeouts.read = 500'000'000; });
  TlsClient c;
  ASSERT_TRUE(h2Start(c, {}));
  ASSERT_TRUE(writeAll(c, h2Frame(0x1, 0x4, 1, requestBlock(true, "/begin-then-read")) +
                              h2Frame(0x0, 0, 1, "abc")));  // the body never ends
  std::string frames = readFor(c, 1500ms);
  std::string body;
  bool reset = false;
  bool ended = false;
  for (const H2Frame& f : parseFrames(frames)) {
    if (f.stream != 1) continue;
    if (f.type == 0x0) body += f.payload;
    if ((f.type == 0x0 || f.type == 0x1) && (f.flags & 0x1) != 0) ended = true;
    reset |= f.type == 0x3;
  }
  EXPECT_EQ(body, "started");
  EXPECT_TRUE(reset);
  EXPECT_FALSE(ended);
}

// Body bytes a reset stream left unread free the connection window once: here 5 MiB of reset
// streams (read again by their late handlers) and 4 MiB held unread must not reopen the
// 16 MiB window, which opens only once half of it has really been used.
TEST_F(TlsServer, Http2ResetStreamBodyIsCreditedOnce) {
  addCertificate({"a.test"}, "a.test");
  start();
  shared.write([](Tables& t) { t.timeouts.write = 30'000'000'000; });
  TlsClient c;
  ASSERT_TRUE(h2Start(c, {}));
  const std::string piece(16384, 'd');
  std::uint32_t stream = 1;
  for (int i = 0; i < 9; ++i, stream += 2) {
    const bool reset = i < 5;
    std::string bytes =
        h2Frame(0x1, 0x4, stream, requestBlock(true, reset ? "/late-reader" : "/abandon"));
    for (int k = 0; k < 64; ++k) bytes += h2Frame(0x0, 0, stream, piece);  // 1 MiB, its window
    if (reset) bytes += h2Frame(0x3, 0, stream, be32(0x8));
    ASSERT_TRUE(writeAll(c, bytes));
  }
  std::string frames = readFor(c, 1000ms);  // the late readers have read by now
  std::uint64_t reopened = 0;
  for (const H2Frame& f : parseFrames(frames)) {
    if (f.type == 0x8 && f.stream == 0 && f.payload.size() == 4) {
      auto b = [&](int i) {
        return static_cast<std::uint64_t>(static_cast<unsigned char>(f.payload[i]));
      };
      reopened += (b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3)) & 0x7fffffffu;
    }
  }
  EXPECT_EQ(reopened, 0u);
}

// A peer that asks for many large answers and opens no window costs a bounded amount of
// memory: queues follow the window, and a connection's streams share one cap.
TEST_F(TlsServer, Http2ZeroWindowPeersCostBoundedMemory) {
  addCertificate({"a.test"}, "a.test");
  start();
  shared.write([](Tables& t) { t.timeouts.write = 30'000'000'000; });
  const std::size_t before = residentBytes();
  std::vector<std::unique_ptr<TlsClient>> clients;
  for (int k = 0; k < 2; ++k) {
    clients.push_back(std::make_unique<TlsClient>());
    TlsClient& c = *clients.back();
    ASSERT_TRUE(h2Start(c, {{0x4, 0}}));  // SETTINGS_INITIAL_WINDOW_SIZE 0
    std::string bytes;
    for (std::uint32_t stream = 1; stream < 400; stream += 2) {
      bytes += h2Frame(0x1, 0x4 | 0x1, stream, requestBlock(false, "/big"));
    }
    ASSERT_TRUE(writeAll(c, bytes));
  }
  for (auto& c : clients) readFor(*c, 500ms);
  const std::size_t grown = residentBytes() - std::min(before, residentBytes());
  // Each stream queued a quarter of its megabyte before: 100 MB for these 400 streams.
  EXPECT_LT(grown, 32u * 1024 * 1024);
  // The server still answers.
  EXPECT_EQ(fetch("a.test", "/hello", Protocol::Http2).body, "hello h2");
}

// A peer that stops reading TCP is closed once the socket takes nothing for the write
// deadline, even though the stream resets cannot reach it.
TEST_F(TlsServer, Http2PeerThatStopsReadingIsClosedAtTheWriteDeadline) {
  addCertificate({"a.test"}, "a.test");
  start();
  // Only the write deadline may close it: idle for longer than the test.
  shared.write([](Tables& t) {
    t.timeouts.write = 1'000'000'000;
    t.timeouts.idle = 300'000'000'000;
  });
  TlsClient c;
  ASSERT_TRUE(h2Start(c, {{0x4, 0x7fffffff}}));
  std::string bytes = h2Frame(0x8, 0, 0, be32(0x7fffffff - 65535));  // connection window
  // 100 MiB of answers: far more than the socket buffers hold.
  for (std::uint32_t stream = 1; stream < 200; stream += 2) {
    bytes += h2Frame(0x1, 0x4 | 0x1, stream, requestBlock(false, "/big"));
  }
  ASSERT_TRUE(writeAll(c, bytes));
  // The client reads nothing from here on.
  auto closed = [this] {
    std::lock_guard lock(statesMutex);
    return std::find(states.begin(), states.end(), ConnState::Closed) != states.end();
  };
  auto until = std::chrono::steady_clock::now() + 6s;
  while (!closed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(closed());
}

// A file over HTTP/2, whole and as several ranges: the file's bytes are read into the frames
// as they leave, after what was written before them and before what is written after them
// (the multipart boundaries).
TEST_F(TlsServer, Http2FileWholeAndInRanges) {
  addCertificate({"a.test"}, "a.test");
  start();
  std::string fileBody;
  for (int i = 0; fileBody.size() < 200'000; ++i) fileBody += std::to_string(i) + ",";
  servedFile = dir.dir() + "served.txt";
  std::ofstream(servedFile) << fileBody;

  Fetch whole = fetch("a.test", "/file", Protocol::Http2);
  ASSERT_EQ(whole.code, CURLE_OK) << whole.error;
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == fileBody) << whole.body.size() << " bytes";

  Fetch ranges =
      fetch("a.test", "/file", Protocol::Http2, "", {"Range: bytes=0-9,100000-170000,-5"});
  ASSERT_EQ(ranges.code, CURLE_OK) << ranges.error;
  EXPECT_EQ(ranges.status, 206);
  const std::size_t first = ranges.body.find("\r\n\r\n" + fileBody.substr(0, 10) + "\r\n--");
  const std::size_t second =
      ranges.body.find("\r\n\r\n" + fileBody.substr(100'000, 70'001) + "\r\n--", first);
  const std::size_t third =
      ranges.body.find("\r\n\r\n" + fileBody.substr(fileBody.size() - 5) + "\r\n--", second);
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_NE(third, std::string::npos);
  EXPECT_TRUE(ranges.body.ends_with("--\r\n"));
}

// A file cut short while its answer waits for the peer's window: the stream is reset (the
// answer must not pass for complete, nor carry bytes that are not the file's), and the
// connection goes on serving.
TEST_F(TlsServer, Http2FileCutShortMidAnswerResetsOnlyItsStream) {
  addCertificate({"a.test"}, "a.test");
  start();
  servedFile = dir.dir() + "served.txt";
  std::ofstream(servedFile) << std::string(200'000, 'f');
  TlsClient c;
  ASSERT_TRUE(h2Start(c, {{0x4, 16384}}));  // SETTINGS_INITIAL_WINDOW_SIZE
  ASSERT_TRUE(writeAll(c, h2Frame(0x1, 0x5, 1, requestBlock(false, "/file"))));
  std::string first = readFor(c, 300ms);
  std::size_t data = 0;
  for (const H2Frame& f : parseFrames(first)) {
    if (f.type == 0x0 && f.stream == 1) data += f.payload.size();
  }
  EXPECT_EQ(data, 16384u);  // all the window allows

  ASSERT_EQ(::truncate(servedFile.c_str(), 20'000), 0);
  ASSERT_TRUE(writeAll(c, h2Frame(0x8, 0, 0, be32(1'000'000)) +
                              h2Frame(0x8, 0, 1, be32(1'000'000)) +
                              h2Frame(0x1, 0x5, 3, requestBlock(false, "/hello"))));
  bool reset = false;
  bool ended = false;
  std::string hello;
  for (const H2Frame& f : parseFrames(readFor(c, 500ms))) {
    if (f.stream == 1 && f.type == 0x3) reset = true;
    if (f.stream == 1 && f.type == 0x0 && (f.flags & 0x1) != 0) ended = true;
    if (f.stream == 1 && f.type == 0x0) {
      EXPECT_EQ(f.payload.find_first_not_of('f'), std::string::npos);
    }
    if (f.stream == 3 && f.type == 0x0) hello += f.payload;
  }
  EXPECT_TRUE(reset);
  EXPECT_FALSE(ended);
  EXPECT_EQ(hello, "hello h2");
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

// The real binary behind HAProxy on loopback, with VORNA_PROXY_FROM naming HAProxy's address:
// requests from another loopback address reach a CGI program through HAProxy's send-proxy
// (version 1) and send-proxy-v2 on both ports, TLS passed through on the HTTPS one, and the
// program sees the client's address, not HAProxy's. Direct connections from an untrusted
// address, or with a malformed header, are closed without an answer; without the variable a
// PROXY line is one more bad request. Skipped only when haproxy is not installed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/test_support.hpp"

namespace vorna::test {
namespace {

namespace fs = std::filesystem;

const std::string kHaproxy = "/usr/sbin/haproxy";
// HAProxy connects to the server from 127.0.0.1; the clients come from 127.0.0.2 and 127.0.0.3.
const std::string kClientAddress = "127.0.0.2";
const std::string kUntrustedAddress = "127.0.0.3";

// Sends `bytes` from `source` and returns all the server sent until it closed (or 3 s).
std::string exchangeFrom(const std::string& source, std::uint16_t port, const std::string& bytes) {
  int fd = connectFrom(source, port);
  if (fd < 0) return "(no connection)";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string raw;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, n);
  ::close(fd);
  return raw;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Two sites answering "/who.cgi" with a program that prints the address it was given:
// plain.test over HTTP, safe.test over HTTPS with a self-signed certificate.
class ProxyProtocolE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string program = tools.dir() + "who.sh";
    tools.writeFile("who.sh",
                    "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s %s' "
                    "\"$REMOTE_ADDR\" \"$REMOTE_PORT\"\n");
    ::chmod(program.c_str(), 0755);
    start.writeFile("plain.test/@/who.cgi", "");
    start.writeFile("safe.test/@/who.cgi", "");
    start.writeFile("vorna.config", R"({"plain.test":{"":{"?":{"cgi":")" + program +
                                        R"("}}},"safe.test":{"":{"?":{"cgi":")" + program +
                                        R"("},"!":{"S":"1"}}}})");
    chain = start.dir() + "safe.test/fullchain.pem";
    ASSERT_TRUE(
        writeSelfSignedCertificate({"safe.test"}, chain, start.dir() + "safe.test/privkey.pem"));
  }

  // Starts the server; `proxyFrom` is VORNA_PROXY_FROM, none when empty.
  void startServer(const std::string& proxyFrom) {
    httpPort = freePort();
    httpsPort = freePort();
    std::map<std::string, std::string> env{{"VORNA_HTTP_PORT", std::to_string(httpPort)},
                                           {"VORNA_HTTPS_PORT", std::to_string(httpsPort)},
                                           {"VORNA_DIR", start.dir()},
                                           {"VORNA_PASS_SECONDS", "1"}};
    if (!proxyFrom.empty()) env["VORNA_PROXY_FROM"] = proxyFrom;
    ASSERT_TRUE(server.start(env, start.dir()));
    ASSERT_TRUE(server.waitForOutput("safe.test cert enabled.\n", 10s)) << server.output();
    ASSERT_TRUE(waitForPort(httpPort, 10s)) << server.output();
    ASSERT_TRUE(waitForPort(httpsPort, 10s)) << server.output();
  }

  // HAProxy in the foreground: four TCP listeners, each passing to one server port with one
  // header version.
  void startHaproxy() {
    for (auto& p : haproxyPorts) p = freePort();
    const std::string http = "127.0.0.1:" + std::to_string(httpPort);
    const std::string https = "127.0.0.1:" + std::to_string(httpsPort);
    const struct {
      const char* name;
      std::uint16_t port;
      std::string server;
      const char* option;
    } listeners[] = {{"http_v1", haproxyPorts[0], http, "send-proxy"},
                     {"http_v2", haproxyPorts[1], http, "send-proxy-v2"},
                     {"https_v1", haproxyPorts[2], https, "send-proxy"},
                     {"https_v2", haproxyPorts[3], https, "send-proxy-v2"}};
    std::string config =
        "global\n  nbthread 1\n  maxconn 64\n"
        "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 10s\n"
        "  timeout server 10s\n";
    for (const auto& l : listeners) {
      config += std::string("listen ") + l.name + "\n  bind 127.0.0.1:" + std::to_string(l.port) +
                "\n  server vorna " + l.server + " " + l.option + "\n";
    }
    tools.writeFile("haproxy.cfg", config);
    ASSERT_TRUE(haproxy.start({kHaproxy, "-f", tools.dir() + "haproxy.cfg", "-db"}, {},
                              tools.path() / "haproxy.log"));
    for (std::uint16_t port : haproxyPorts) {
      ASSERT_TRUE(waitForPort(port, 10s)) << slurp(tools.path() / "haproxy.log");
    }
  }

  TempDir start;
  TempDir tools;
  std::string chain;
  ServerProcess server;
  BackgroundProcess haproxy;
  std::uint16_t httpPort = 0;
  std::uint16_t httpsPort = 0;
  std::uint16_t haproxyPorts[4] = {};
};

TEST_F(ProxyProtocolE2e, ThroughHaproxyTheProgramSeesTheClientsAddress) {
  if (!fs::exists(kHaproxy)) GTEST_SKIP() << "haproxy is not installed (scripts/install-deps.sh)";
  startServer("127.0.0.1");
  ASSERT_NO_FATAL_FAILURE(startHaproxy());

  struct Case {
    const char* name;
    int listener;  // index into haproxyPorts
    bool tls;
    bool http2;
  };
  const Case cases[] = {
      {"HTTP, version 1 header", 0, false, false},
      {"HTTP, version 2 header", 1, false, false},
      {"HTTPS with HTTP/2, version 1 header", 2, true, true},
      {"HTTPS with HTTP/1.1, version 2 header", 3, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = c.tls ? "safe.test" : "plain.test";
    const std::string port = std::to_string(haproxyPorts[c.listener]);
    const std::string url = (c.tls ? "https://" : "http://") + host + ":" + port + "/who.cgi";
    Fetched f =
        fetch(url, c.tls ? chain : "", host + ":" + port + ":127.0.0.1", c.http2, kClientAddress);
    ASSERT_EQ(f.code, CURLE_OK) << f.error << "\n" << server.errors();
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.version, c.http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(f.body, kClientAddress + " " + std::to_string(f.localPort));
  }
  EXPECT_EQ(server.errors().find("proxy:"), std::string::npos) << server.errors();
}

TEST_F(ProxyProtocolE2e, UntrustedSourcesAndMalformedHeadersAreClosedUnanswered) {
  startServer("127.0.0.1,::1");
  const std::string request =
      "GET /who.cgi HTTP/1.1\r\nHost: plain.test\r\nConnection: close\r\n\r\n";
  const std::string header = "PROXY TCP4 203.0.113.7 127.0.0.1 4242 80\r\n";
  // The same header from the trusted address is served under the address it names.
  auto served = parseResponse(exchangeFrom("127.0.0.1", httpPort, header + request));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "203.0.113.7 4242");

  EXPECT_EQ(exchangeFrom(kUntrustedAddress, httpPort, header + request), "");
  EXPECT_EQ(exchangeFrom(kUntrustedAddress, httpsPort, header), "");
  EXPECT_EQ(exchangeFrom("127.0.0.1", httpPort, request), "");
  EXPECT_EQ(exchangeFrom("127.0.0.1", httpPort, "PROXY TCP4 203.0.113.7\r\n" + request), "");
  EXPECT_EQ(exchangeFrom("127.0.0.1", httpsPort, "PROXY TCP9 x\r\n"), "");
  EXPECT_NE(server.errors().find("proxy: header from 127.0.0.1:"), std::string::npos)
      << server.errors();
}

TEST_F(ProxyProtocolE2e, WithoutTheVariableNothingChanges) {
  startServer("");
  const std::string request =
      "GET /who.cgi HTTP/1.1\r\nHost: plain.test\r\nConnection: close\r\n\r\n";
  auto direct = parseResponse(exchangeFrom(kClientAddress, httpPort, request));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->body.substr(0, kClientAddress.size() + 1), kClientAddress + " ");
  auto proxyLine = parseResponse(exchangeFrom(
      kClientAddress, httpPort, "PROXY TCP4 203.0.113.7 127.0.0.1 4242 80\r\n" + request));
  ASSERT_TRUE(proxyLine);
  EXPECT_EQ(proxyLine->status, 400);
  EXPECT_EQ(server.output().find("Proxy env var set."), std::string::npos);
}

}  // namespace
}  // namespace vorna::test

// The PROXY protocol on the HTTP/1.x engine in process: a loopback listener that trusts
// 127.0.0.1 (or not), raw sockets sending hand-made headers, a handler that answers with the
// peer address it was given, and a hook that records which addresses it heard of.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "config/setting_keys.hpp"
#include "core/setting_defaults.hpp"
#include "net/server/servers.hpp"
#include "serving/engine_context.hpp"
#include "support/test_support.hpp"

namespace vorna::net {
namespace {

using namespace std::chrono_literals;
using test::RawClient;

// Builds a 28-byte version 2 header: 12 signature bytes, 0x21 for version 2 with the PROXY
// command, 0x11 for TCP over IPv4, then the length 0x000c. Those 12 bytes are two 4-byte addresses
// and two 2-byte ports, so source must hold exactly four numbers or the length no longer matches.
std::string v2Tcp4(std::initializer_list<int> source, int port) {
  // The explicit 16 is needed because the literal holds NUL bytes; without it the string would end
  // at the first one, after four bytes.
  std::string header("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16);
  for (int b : source) header.push_back(static_cast<char>(b));
  header.append({127, 0, 0, 1});
  // Ports go high byte first: 61000 is 0xEE48, so 0xEE is sent and then 0x48. The fixed
  // destination port below, 0x0050, is 80.
  header.push_back(static_cast<char>(port >> 8));
  header.push_back(static_cast<char>(port & 0xff));
  header.append({0x00, 0x50});
  return header;
}

// Command 0x20 is LOCAL and the length is zero, so no address follows and the connection keeps its
// own.
const std::string kLocalV2("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16);

// Each test calls start() itself instead of relying on SetUp, because the trusted list differs
// between tests and has to be in app before the server is created from it.
class ProxyProtocolEngine : public ::testing::Test {
 protected:
  // Starts the server; `trusted` is VORNA_PROXY_FROM's list, nullopt for none.
  void start(std::optional<std::string> trusted) {
    tables.settings.productName = "ZENVA Vorna";
    tables.responsePages[0] = "ZENVA Vorna\\n{VORNA_RESPONSE_CODE}";
    applyAllSettingDefaults(tables);
    // Set after the defaults so that these limits are the ones in force. Direct writes through
    // tables happen only before engine.start(); a later change goes through shared.write.
    tables.maxUriBytes = 4096;
    tables.maxHeaderBytes = 8192;
    Handler handler = [](ResponseWriter& w, Request& r) -> vorna::Awaitable<void> {
      co_await w.write(r.remoteAddr);
    };
    ConnStateHook hook = [this](std::string_view remote, ConnState state) {
      // The hook runs for the engine while the test thread reads heard, hence the lock. The
      // address is copied into a string because a string_view does not own its text.
      std::lock_guard lock(mutex);
      heard.emplace_back(remote, state);
      return true;
    };
    app = serving::engineContext(shared, hook);
    if (trusted) {
      std::string error;
      app.trustedProxies = TrustedProxies::parse(*trusted, error);
      ASSERT_TRUE(app.trustedProxies) << error;
    }
    server = createHttpServer(app, engine, handler, 0);
    port = server->boundPort;
    ASSERT_NE(port, 0);
    engine.start();
  }
  // Stops the engine while mutex and heard still exist: they are declared after engine, so they
  // are destroyed before it.
  void TearDown() override { engine.stop(); }

  // The addresses the hook heard of once the last connection closed.
  std::vector<std::pair<std::string, ConnState>> heardOnceClosed() {
    // After 3 s the list is returned as it stands, so a missing Closed report shows up in the
    // caller's comparison and not as a hang.
    auto until = std::chrono::steady_clock::now() + 3s;
    for (;;) {
      {
        // The lock is released before the sleep, or the hook could not add the report being waited
        // for.
        std::lock_guard lock(mutex);
        if ((!heard.empty() && heard.back().second == ConnState::Closed) ||
            std::chrono::steady_clock::now() > until) {
          return heard;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  // Does not wait, for the test that expects no report and so has no Closed entry to wait for.
  std::vector<std::pair<std::string, ConnState>> heardSoFar() {
    std::lock_guard lock(mutex);
    return heard;
  }

  // The client's own "127.0.0.1:port".
  static std::string ownAddress(const RawClient& c) {
    // The client's local end is the peer address the server sees; sin_port is in network byte
    // order.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &length);
    return "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  }

  SharedTables shared;
  Tables& tables = test::unguarded(shared);
  EngineContext app;
  Engine engine{2};
  std::unique_ptr<ServerRecord> server;
  std::uint16_t port = 0;
  std::mutex mutex;
  std::vector<std::pair<std::string, ConnState>> heard;
};

// Asks for a close, so readUntilClose returns after the answer and does not use up its time limit.
const std::string kRequest = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";

TEST_F(ProxyProtocolEngine, TheHeadersClientIsTheOneServedAndReported) {
  // The loopback client matches the second entry, so the whole list has to be honoured.
  start("10.0.0.0/8, 127.0.0.1");
  struct Case {
    const char* name;
    std::string header;
    std::string client;  // "" for the connection's own address
  };
  const Case cases[] = {
      {"v1 TCP4", "PROXY TCP4 203.0.113.7 127.0.0.1 4242 80\r\n", "203.0.113.7:4242"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::7 ::1 4242 80\r\n", "[2001:db8::7]:4242"},
      {"v2 TCP4", v2Tcp4({198, 51, 100, 9}, 61000), "198.51.100.9:61000"},
      {"v2 LOCAL", kLocalV2, ""},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      // The previous round waited for its Closed report, so none of its entries can land in this
      // one.
      heard.clear();
    }
    RawClient client;
    ASSERT_TRUE(client.connect(port));
    const std::string expected = c.client.empty() ? ownAddress(client) : c.client;
    // Header and request in one segment: the request after the header is not lost.
    client.send(c.header + kRequest);
    auto response = test::parseResponse(client.readUntilClose(3000ms));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, expected);
    // The New report is checked too: it must already carry the header's client, not the address of
    // the connection.
    for (const auto& [remote, state] : heardOnceClosed()) EXPECT_EQ(remote, expected);
  }
}

TEST_F(ProxyProtocolEngine, AHeaderInPiecesThenTwoRequestsOnOneConnection) {
  start("127.0.0.1");
  RawClient client;
  ASSERT_TRUE(client.connect(port));
  const std::string header = v2Tcp4({192, 0, 2, 1}, 1234);
  // The cuts fall at awkward places: after 5 bytes, inside the signature, and after 15, between
  // the two length bytes. The last 13 header bytes then arrive together with both requests.
  client.send(header.substr(0, 5));
  std::this_thread::sleep_for(30ms);
  client.send(header.substr(5, 10));
  std::this_thread::sleep_for(30ms);
  // The first request leaves out Connection: close, so the second is served on the same connection
  // and must still get the header's address.
  client.send(header.substr(15) + "GET / HTTP/1.1\r\nHost: a\r\n\r\n" + kRequest);
  auto first = test::parseResponse(client.readResponse());
  auto second = test::parseResponse(client.readUntilClose(3000ms));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "192.0.2.1:1234");
  EXPECT_EQ(second->body, "192.0.2.1:1234");
}

TEST_F(ProxyProtocolEngine, ABadMissingOrLateHeaderClosesWithoutAnswerOrReport) {
  start("127.0.0.1");
  // The last two cases send nothing further, so this deadline has to end them well within the 3 s
  // read limit.
  shared.write([](Tables& t) {
    t.timeouts.*config::timeoutField("RHT") = std::chrono::nanoseconds(300ms).count();
  });
  const std::string cases[] = {
      kRequest,                                                      // no header at all
      "PROXY TCP4 203.0.113.7 127.0.0.1 04242 80\r\n" + kRequest,    // malformed
      "PROXY UNKNOWN " + std::string(200, 'x') + "\r\n" + kRequest,  // over 107 bytes
      "PROXY TCP4 203.0.113.7 127.0.0.1",                            // never finished
      "",                                                            // never begun
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    RawClient client;
    ASSERT_TRUE(client.connect(port));
    client.send(bytes);
    bool closed = false;
    EXPECT_EQ(client.readUntilClose(3000ms, &closed), "");
    EXPECT_TRUE(closed);
  }
  // Not even New was reported for these connections, unlike one from an untrusted source.
  EXPECT_TRUE(heardSoFar().empty());
}

TEST_F(ProxyProtocolEngine, AnUntrustedSourceIsClosedEvenWithAValidHeader) {
  start("10.0.0.0/8,::1");
  RawClient client;
  ASSERT_TRUE(client.connect(port));
  const std::string own = ownAddress(client);
  client.send("PROXY TCP4 203.0.113.7 127.0.0.1 4242 80\r\n" + kRequest);
  bool closed = false;
  EXPECT_EQ(client.readUntilClose(3000ms, &closed), "");
  EXPECT_TRUE(closed);
  // Reported under its own address, so a flood of them is counted like any other.
  using Heard = std::pair<std::string, ConnState>;
  EXPECT_EQ(heardOnceClosed(),
            (std::vector<Heard>{{own, ConnState::New}, {own, ConnState::Closed}}));
}

TEST_F(ProxyProtocolEngine, WithoutTrustedSourcesAHeaderIsJustABadRequest) {
  start(std::nullopt);
  RawClient client;
  ASSERT_TRUE(client.connect(port));
  // With no trusted list the PROXY line is read as the request line, which it is not a valid form
  // of.
  client.send("PROXY TCP4 203.0.113.7 127.0.0.1 4242 80\r\n" + kRequest);
  auto response = test::parseResponse(client.readUntilClose(3000ms));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 400);

  RawClient plain;
  ASSERT_TRUE(plain.connect(port));
  plain.send(kRequest);
  auto served = test::parseResponse(plain.readUntilClose(3000ms));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, ownAddress(plain));
}

}  // namespace
}  // namespace vorna::net

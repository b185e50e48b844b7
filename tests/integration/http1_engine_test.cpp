// The HTTP/1.x engine in process: a real listener on a loopback port, two engine threads,
// small handlers, and raw sockets that check the bytes on the wire.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "config/setting_keys.hpp"
#include "core/setting_defaults.hpp"
#include "net/http/error_pages.hpp"
#include "net/runtime/asio_util.hpp"
#include "net/server/servers.hpp"
#include "serving/engine_context.hpp"
#include "support/test_support.hpp"

namespace vorna::net {
namespace {

using namespace std::chrono_literals;
using test::RawClient;

std::int64_t queryNumber(const Request& r) {
  auto pos = r.rawQuery.find("n=");
  return pos == std::string::npos ? 0 : std::stoll(r.rawQuery.substr(pos + 2));
}

vorna::Awaitable<void> testHandler(SharedTables& shared, ResponseWriter& w, Request& r) {
  if (r.path == "/hello") {
    co_await w.write("hello");
  } else if (r.path == "/html") {
    co_await w.write("  <html><body>x</body></html>");
  } else if (r.path == "/echo") {
    std::string body;
    char buffer[1000];
    std::error_code ec;
    for (;;) {
      std::size_t n = co_await r.body->read(buffer, ec);
      if (ec) co_return;
      if (n == 0) break;
      body.append(buffer, n);
    }
    w.header().set("Content-Type", "application/octet-stream");
    co_await w.write(body);
  } else if (r.path == "/big") {
    std::string piece(1000, 'x');
    for (std::int64_t left = queryNumber(r); left > 0; left -= 1000) {
      if (co_await w.write(std::string_view(piece).substr(0, std::min<std::int64_t>(left, 1000))))
        break;
    }
  } else if (r.path == "/crlf") {
    w.header().set("X-Evil", "a\r\nInjected: 1");
    co_await w.write("ok");
  } else if (r.path == "/date") {
    w.header().set("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
    co_await w.write("ok");
  } else if (r.path == "/nothing") {
    co_return;
  } else {
    co_await Error(serving::errorPages(shared), w, "not found", 404);
  }
}

struct HookLog {
  std::mutex mutex;
  std::vector<ConnState> states;
  bool refuseNew = false;
  std::vector<ConnState> snapshot() {
    std::lock_guard lock(mutex);
    return states;
  }
};

class Http1Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    tables.settings.productName = "ZENVA Vorna";
    tables.responsePages[0] = "ZENVA Vorna\\n{VORNA_RESPONSE_CODE}";
    applyAllSettingDefaults(tables);
    Handler handler = [this](ResponseWriter& w, Request& r) { return testHandler(shared, w, r); };
    ConnStateHook hook = [this](std::string_view, ConnState state) {
      std::lock_guard lock(hooks.mutex);
      hooks.states.push_back(state);
      return !(state == ConnState::New && hooks.refuseNew);
    };
    app = serving::engineContext(shared, hook);
    server = createHttpServer(app, engine, handler, 0);
    port = server->boundPort;
    ASSERT_NE(port, 0);
    engine.start();
  }
  void TearDown() override { engine.stop(); }

  RawClient connect() {
    RawClient c;
    EXPECT_TRUE(c.connect(port));
    return c;
  }
  // One request on a fresh connection; returns everything until the server closes or 3 s.
  std::string exchange(std::string_view request) {
    RawClient c = connect();
    c.send(request);
    return c.readUntilClose(3000ms);
  }
  // The closed report comes after the socket closes; give it a moment to arrive.
  void waitForStates(std::size_t count) {
    auto until = std::chrono::steady_clock::now() + 3s;
    while (hooks.snapshot().size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
  }
  void setTimeout(const char* key, std::chrono::nanoseconds value) {
    shared.write([&](Tables& t) { t.timeouts.*config::timeoutField(key) = value.count(); });
  }

  SharedTables shared;

  Tables& tables = test::unguarded(shared);
  EngineContext app;
  HookLog hooks;
  Engine engine{2};
  std::unique_ptr<ServerRecord> server;
  std::uint16_t port = 0;
};

std::vector<std::string> headLines(const std::string& response) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = response.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    lines.push_back(response.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

std::vector<std::string> headerNames(const std::string& response) {
  std::vector<std::string> names;
  auto lines = headLines(response);
  for (std::size_t i = 1; i < lines.size(); ++i)
    names.push_back(lines[i].substr(0, lines[i].find(':')));
  return names;
}

TEST_F(Http1Engine, SmallAnswerGetsLengthDateServerAndSniffedType) {
  RawClient c = connect();
  c.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string raw = c.readResponse();
  auto r = test::parseResponse(raw);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(headerNames(raw),
            (std::vector<std::string>{"Content-Length", "Date", "Server", "Content-Type"}));
  EXPECT_EQ(r->headers["content-length"], "5");
  EXPECT_EQ(r->headers["server"], "ZENVA Vorna");
  EXPECT_EQ(r->headers["content-type"], "text/plain; charset=UTF-8");
  EXPECT_EQ(r->headers["date"].size(), 29u);
  EXPECT_EQ(r->body, "hello");

  c.send("GET /html HTTP/1.1\r\nHost: a\r\n\r\n");
  r = test::parseResponse(c.readResponse());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers["content-type"], "text/html; charset=UTF-8");

  c.send("GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n");
  raw = c.readResponse();
  EXPECT_EQ(headerNames(raw), (std::vector<std::string>{"Content-Length", "Date", "Server"}));
  EXPECT_NE(raw.find("Content-Length: 0\r\n"), std::string::npos);
}

TEST_F(Http1Engine, DefaultErrorPageAndServerAfterDate) {
  RawClient c = connect();
  c.send("GET /missing HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string raw = c.readResponse();
  auto r = test::parseResponse(raw);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "ZENVA Vorna\n404\n");
  EXPECT_EQ(r->headers["content-type"], "text/plain; charset=UTF-8");
  EXPECT_EQ(headerNames(raw), (std::vector<std::string>{"Content-Type", "X-Content-Type-Options",
                                                        "Content-Length", "Date", "Server"}));
  // An error answer leaves the connection usable.
  c.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(test::parseResponse(c.readResponse())->body, "hello");
}

TEST_F(Http1Engine, UriAndHeadLimitsAnswerWithExactBytes) {
  const std::string uri414 =
      "HTTP/1.1 414 Request URI Too Long\r\nContent-Type: text/plain; charset=UTF-8\r\n"
      "X-Content-Type-Options: nosniff\r\nServer: ZENVA Vorna\r\nConnection: close\r\n\r\n"
      "ZENVA Vorna\n414\n";
  EXPECT_EQ(exchange("GET /" + std::string(100, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n"), uri414);
  auto ok = test::parseResponse(exchange("GET /" + std::string(99, 'a') +
                                         " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 404);

  auto headOf = [](std::size_t bytes) {
    std::string start = "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\nX-Pad: ";
    return start + std::string(bytes - start.size() - 4, 'p') + "\r\n\r\n";
  };
  std::string tooLarge = exchange(headOf(1001));
  EXPECT_EQ(tooLarge.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << tooLarge;
  EXPECT_EQ(test::parseResponse(tooLarge)->body, "ZENVA Vorna\n431\n");
  EXPECT_EQ(test::parseResponse(exchange(headOf(1000)))->status, 200);

  // Limits are read live, on the very next request of an open connection.
  shared.write([](Tables& t) { t.maxUriBytes = 200; });
  RawClient c = connect();
  c.send("GET /" + std::string(150, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(test::parseResponse(c.readResponse())->status, 404);
  shared.write([](Tables& t) { t.maxUriBytes = 100; });
  c.send("GET /" + std::string(150, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(test::parseResponse(c.readResponse())->status, 414);
}

TEST_F(Http1Engine, MalformedHeadsAreAnsweredAndClosed) {
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"BAD\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n",
       400},
      {std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a") + '\0' + "b\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    std::string raw = exchange(c.request);
    auto r = test::parseResponse(raw);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_EQ(r->headers.count("date"), 0u);
  }
}

TEST_F(Http1Engine, KeepAlivePipeliningAndHttp10) {
  RawClient c = connect();
  c.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\nGET /missing HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(test::parseResponse(c.readResponse())->body, "hello");
  EXPECT_EQ(test::parseResponse(c.readResponse())->status, 404);

  // HTTP/1.0 closes unless it asks for keep-alive.
  bool closed = false;
  RawClient old = connect();
  old.send("GET /hello HTTP/1.0\r\n\r\n");
  std::string raw = old.readUntilClose(3000ms, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(raw.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);

  RawClient kept = connect();
  kept.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto r = test::parseResponse(kept.readResponse());
  EXPECT_EQ(r->headers["connection"], "keep-alive");
  kept.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(test::parseResponse(kept.readResponse())->body, "hello");

  // "Connection: close" from a 1.1 client is honoured and echoed.
  RawClient closing = connect();
  closing.send("GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  raw = closing.readUntilClose(3000ms, &closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos);
}

TEST_F(Http1Engine, RequestBodiesLengthChunkedAndContinue) {
  RawClient c = connect();
  c.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello world");
  EXPECT_EQ(test::parseResponse(c.readResponse())->body, "hello world");
  c.send(
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(test::parseResponse(c.readResponse())->body, "hello world");

  // 100 Continue comes when the handler first reads the body, not before.
  c.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.readResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("abc");
  EXPECT_EQ(test::parseResponse(c.readResponse())->body, "abc");

  // An unread body is drained so the connection can serve the next request.
  c.send("POST /hello HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" +
         std::string(5000, 'z'));
  EXPECT_EQ(test::parseResponse(c.readResponse())->body, "hello");
  c.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(test::parseResponse(c.readResponse())->body, "hello");

  // More unread body than is drained: the answer says the connection closes, and the close is
  // graceful, so the client reads the whole answer although it is still sending.
  RawClient big = connect();
  const std::size_t announced = 4 * 1024 * 1024;
  big.send("POST /hello HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(announced) +
           "\r\n\r\n" + std::string(64 * 1024, 'z'));
  auto answered = test::parseResponse(big.readResponse());
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body, "hello");
  EXPECT_EQ(answered->headers["connection"], "close");
  EXPECT_TRUE(big.waitClosed(3000ms));

  // A broken chunked body ends the connection.
  RawClient broken = connect();
  broken.send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_TRUE(broken.waitClosed(3000ms));
}

TEST_F(Http1Engine, ExpectationsOptionsAndHead) {
  auto failed =
      test::parseResponse(exchange("GET /hello HTTP/1.1\r\nHost: a\r\nExpect: teapot\r\n\r\n"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 417);
  EXPECT_EQ(failed->body, "");

  RawClient c = connect();
  c.send("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n");
  auto options = test::parseResponse(c.readResponse());
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->headers["content-length"], "0");

  c.send("HEAD /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string head = c.readResponse(true);
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
  c.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");  // no stray body bytes came before this
  EXPECT_EQ(test::parseResponse(c.readResponse())->body, "hello");
}

TEST_F(Http1Engine, StreamedAnswersAndHeaderSafety) {
  RawClient c = connect();
  c.send("GET /big?n=100000 HTTP/1.1\r\nHost: a\r\n\r\n");
  auto big = test::parseResponse(c.readResponse());
  EXPECT_EQ(big->headers["transfer-encoding"], "chunked");
  EXPECT_EQ(big->headers.count("content-length"), 0u);
  EXPECT_EQ(big->body.size(), 100000u);

  bool closed = false;
  RawClient old = connect();
  old.send("GET /big?n=100000 HTTP/1.0\r\n\r\n");
  std::string raw = old.readUntilClose(3000ms, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(test::parseResponse(raw)->body.size(), 100000u);
  EXPECT_EQ(raw.find("Transfer-Encoding"), std::string::npos);

  c.send("GET /crlf HTTP/1.1\r\nHost: a\r\n\r\n");
  raw = c.readResponse();
  EXPECT_NE(raw.find("X-Evil: a  Injected: 1\r\n"), std::string::npos);
  EXPECT_EQ(raw.find("\r\nInjected"), std::string::npos);

  c.send("GET /date HTTP/1.1\r\nHost: a\r\n\r\n");
  auto dated = test::parseResponse(c.readResponse());
  EXPECT_EQ(dated->headers["date"], "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(dated->headers.count("server"), 0u);
}

TEST_F(Http1Engine, IdleAndHeadTimeoutsAreReadLive) {
  setTimeout("IT", 200ms);
  RawClient idle = connect();
  idle.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(test::parseResponse(idle.readResponse())->body, "hello");
  EXPECT_TRUE(idle.waitClosed(3000ms));

  setTimeout("RHT", 200ms);
  RawClient slow = connect();
  slow.send("GET /hello HTTP/1.1\r\nHo");
  bool closed = false;
  EXPECT_EQ(slow.readUntilClose(3000ms, &closed), "");  // no answer, just closed
  EXPECT_TRUE(closed);

  // Zero means no limit.
  setTimeout("IT", 0ns);
  setTimeout("RHT", 0ns);
  RawClient patient = connect();
  patient.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(test::parseResponse(patient.readResponse())->body, "hello");
  EXPECT_FALSE(patient.waitClosed(600ms));
  patient.send("GET /hel");
  EXPECT_FALSE(patient.waitClosed(600ms));
  patient.send("lo HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(test::parseResponse(patient.readResponse())->body, "hello");
}

// A new connection whose client has not spoken yet waits without a request in hand, parked
// after a quiet while, and is served when its request comes; the head's deadline counts from
// accept: first bytes late in it do not earn the head a fresh one.
TEST_F(Http1Engine, NewConnectionsWaitForTheirFirstBytesUnderTheHeadDeadline) {
  setTimeout("RHT", 800ms);
  RawClient late = connect();
  std::this_thread::sleep_for(300ms);  // parked by now
  late.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(test::parseResponse(late.readResponse())->body, "hello");

  for (const char* first : {"G", "GET /hel"}) {  // before and after the four bytes of a start
    RawClient slow = connect();
    std::this_thread::sleep_for(500ms);
    slow.send(first);
    const auto sent = std::chrono::steady_clock::now();
    bool closed = false;
    EXPECT_EQ(slow.readUntilClose(3000ms, &closed), "") << first;
    EXPECT_TRUE(closed) << first;
    // Closed about 300 ms after the bytes (800 ms from accept), not 800 ms after them.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 650ms) << first;
  }
}

// An idle keep-alive connection is served again, at once or after a quiet while (parked
// meanwhile), under the idle deadline set by its last answer, and a stop closes it at once, just
// answered or long quiet.
TEST_F(Http1Engine, IdleConnectionsAreServedAgainAndClosedOnTime) {
  setTimeout("IT", 2s);
  auto hello = [](RawClient& c) {
    c.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
    auto r = test::parseResponse(c.readResponse());
    return r ? r->body : "";
  };
  RawClient back = connect();
  RawClient partial = connect();
  ASSERT_EQ(hello(back), "hello");
  ASSERT_EQ(hello(partial), "hello");
  EXPECT_EQ(hello(back), "hello");     // at once: back within the quiet time
  std::this_thread::sleep_for(600ms);  // both are parked by now, and still counted open
  EXPECT_FALSE(engine.waitForNoConnections(std::chrono::steady_clock::now()));
  EXPECT_EQ(hello(back), "hello");
  std::this_thread::sleep_for(900ms);
  // Half a request line does not renew the idle deadline of the answer 1.5 s ago...
  partial.send("GE");
  EXPECT_TRUE(partial.waitClosed(1200ms));
  // ...while the connection that came back had a fresh one from its last answer.
  EXPECT_EQ(hello(back), "hello");
  back.close();
  EXPECT_TRUE(engine.waitForNoConnections(std::chrono::steady_clock::now() + 3s));

  // A stop closes an idle connection at once.
  for (auto quietFor : {0ms, 600ms}) {
    RawClient idle = connect();
    ASSERT_EQ(hello(idle), "hello");
    std::this_thread::sleep_for(quietFor);
    engine.drain();
    EXPECT_TRUE(idle.waitClosed(1000ms)) << quietFor.count();
    EXPECT_TRUE(engine.waitForNoConnections(std::chrono::steady_clock::now() + 3s));
  }
}

TEST_F(Http1Engine, ConnectionStatesReachTheHook) {
  {
    RawClient c = connect();
    c.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
    c.readResponse();
    c.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
    c.readResponse();
  }
  waitForStates(6);
  EXPECT_EQ(hooks.snapshot(),
            (std::vector<ConnState>{ConnState::New, ConnState::Active, ConnState::Idle,
                                    ConnState::Active, ConnState::Idle, ConnState::Closed}));

  {
    std::lock_guard lock(hooks.mutex);
    hooks.states.clear();
    hooks.refuseNew = true;
  }
  RawClient refused = connect();
  EXPECT_TRUE(refused.waitClosed(3000ms));
  waitForStates(2);
  EXPECT_EQ(hooks.snapshot(), (std::vector<ConnState>{ConnState::New, ConnState::Closed}));
}

TEST_F(Http1Engine, ThousandKeepAliveConnectionsAndAStalledReader) {
  // A client that asks for a large answer and never reads it must not hold a thread.
  RawClient stalled = connect();
  stalled.send("GET /big?n=200000000 HTTP/1.1\r\nHost: a\r\n\r\n");

  std::vector<RawClient> clients(1000);
  for (auto& c : clients) ASSERT_TRUE(c.connect(port));
  for (int round = 0; round < 2; ++round) {
    for (auto& c : clients) ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
    int answered = 0;
    for (auto& c : clients) {
      auto r = test::parseResponse(c.readResponse(false, 5000ms));
      if (r && r->body == "hello") ++answered;
    }
    EXPECT_EQ(answered, 1000) << "round " << round;
  }
}

}  // namespace
}  // namespace vorna::net

#include "net/runtime/socket_readiness.hpp"

#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <optional>

#include "net/runtime/tcp_transport.hpp"

namespace vorna::net {
namespace {

using namespace std::chrono_literals;

// A loopback connection: the server end as a connection's transport on `context`, the client
// end as a plain blocking socket.
class SocketReadiness : public ::testing::Test {
 protected:
  SocketReadiness() {
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
    client.connect(acceptor.local_endpoint());
    TcpSocket accepted(context.get_executor());
    acceptor.accept(accepted);
    transport.emplace(std::move(accepted));
  }

  void clientSends(std::string_view bytes) { asio::write(client, asio::buffer(bytes)); }

  // Lets the reactor take the socket's pending readiness from epoll while nothing waits on it.
  void reactorTakesEdges() {
    asio::steady_timer timer(context, 50ms);
    timer.async_wait([](std::error_code) {});
    context.run_one();
    context.restart();
  }

  // Starts a wait; `result` gets its error code when it completes.
  void startWait(std::optional<std::error_code>& result) {
    asio::co_spawn(
        context,
        [&]() -> Awaitable<void> {
          auto [ec] = co_await transport->waitReadable();
          result = ec;
        },
        asio::detached);
  }

  // Runs the loop until `done` holds or `limit` passes.
  template <class Done>
  void runUntil(Done done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      context.run_for(10ms);
      context.restart();
    }
  }

  // A wait started now, run until it completes or `limit` passes.
  std::optional<std::error_code> waitFor(std::chrono::milliseconds limit) {
    std::optional<std::error_code> result;
    startWait(result);
    runUntil([&] { return result.has_value(); }, limit);
    return result;
  }

  std::size_t readNow(std::size_t size, std::error_code& ec) {
    buffer.resize(size);
    return transport->readNow(std::span(buffer), ec);
  }

  asio::io_context context;
  asio::io_context clientContext;
  asio::ip::tcp::socket client{clientContext};
  std::optional<TcpTransport> transport;
  std::vector<char> buffer;
};

TEST_F(SocketReadiness, WaitAfterAnEmptyReadEndsWhenBytesArrive) {
  std::error_code ec;
  EXPECT_EQ(readNow(64, ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);

  std::optional<std::error_code> result;
  startWait(result);
  runUntil([] { return false; }, 100ms);
  EXPECT_FALSE(result) << "nothing was sent yet";

  clientSends("GET");
  runUntil([&] { return result.has_value(); }, 5s);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(readNow(64, ec), 3u);
}

// Bytes whose edge the reactor took while no wait was pending must not be waited past: the
// empty read before them no longer says the socket is empty. Likewise after a read that filled
// its whole buffer, which says nothing about what is left.
TEST_F(SocketReadiness, BytesAnnouncedWhileNobodyWaitedEndTheNextWaitAtOnce) {
  struct Case {
    const char* name;
    std::size_t readBefore;  // 0: an empty read before the bytes come
  };
  for (const Case& c : {Case{"empty read, then bytes", 0}, Case{"full read, bytes left", 4}}) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    if (c.readBefore == 0) {
      readNow(64, ec);
      ASSERT_EQ(ec, asio::error::would_block);
      clientSends("GET /");
      reactorTakesEdges();
    } else {
      clientSends("GET /");
      reactorTakesEdges();
      ASSERT_EQ(readNow(c.readBefore, ec), c.readBefore);
    }
    const auto result = waitFor(3s);
    ASSERT_TRUE(result) << "the wait missed bytes that were there";
    EXPECT_FALSE(*result);
    // Take what is there, so that the next case starts from an empty socket.
    readNow(64, ec);
    ASSERT_FALSE(ec);
    readNow(64, ec);
    ASSERT_EQ(ec, asio::error::would_block);
  }
}

// The || operator cancels the wait that did not finish first; the socket then waits as before.
TEST_F(SocketReadiness, CancelledWaitEndsAndTheNextOneStillWorks) {
  using namespace asio::experimental::awaitable_operators;
  std::error_code ec;
  readNow(64, ec);
  ASSERT_EQ(ec, asio::error::would_block);

  bool timerWon = false;
  asio::co_spawn(
      context,
      [&]() -> Awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        auto winner = co_await (transport->waitReadable() || timer.async_wait(useNoThrow));
        timerWon = winner.index() == 1;
      },
      asio::detached);
  runUntil([&] { return timerWon; }, 3s);
  ASSERT_TRUE(timerWon) << "the cancelled wait did not end";

  clientSends("x");
  const auto result = waitFor(3s);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

}  // namespace
}  // namespace vorna::net

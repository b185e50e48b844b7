#include "net/runtime/proxy_reception.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "base/log.hpp"
#include "net/runtime/asio_util.hpp"
#include "net/runtime/proxy_header.hpp"
#include "net/runtime/socket_deadline.hpp"

namespace vorna::net {

Awaitable<std::optional<std::string>> receiveProxyHeader(TcpSocket& socket,
                                                         const std::string& remote,
                                                         DeadlineSweeper& sweeper,
                                                         std::int64_t timeoutNanos) {
  ProxyHeaderParser parser;
  SocketDeadline deadline(socket);
  deadline.attach(sweeper);
  deadline.set(deadlineAfter(Clock::now(), timeoutNanos));
  // The bytes are looked at in place (MSG_PEEK) and only the header's are then taken: a
  // version 1 line shows its end only once read, and what follows it must stay in the socket.
  char bytes[kMaxProxyV2Bytes];
  const int fd = socket.native_handle();
  while (parser.status() == ProxyHeaderParser::Status::NeedMore) {
    auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, useNoThrow);
    if (ec || deadline.expired) break;
    const ssize_t seen = ::recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    if (seen < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (seen <= 0) break;  // closed or reset before the header ended
    const std::size_t used = parser.feed(std::string_view(bytes, static_cast<std::size_t>(seen)));
    if (parser.status() == ProxyHeaderParser::Status::Invalid) break;
    if (::recv(fd, bytes, used, MSG_DONTWAIT) != static_cast<ssize_t>(used)) {
      deadline.detach();
      co_return std::nullopt;  // reset between the look and the take
    }
  }
  deadline.detach();

  switch (parser.status()) {
    case ProxyHeaderParser::Status::Complete:
      if (!parser.client().carried) co_return remote;
      co_return formatProxiedClient(parser.client());
    case ProxyHeaderParser::Status::Invalid:
      logErrorLine("proxy: header from " + remote + " refused: " + std::string(parser.error()));
      break;
    case ProxyHeaderParser::Status::NeedMore:
      // A balancer's connection that sent nothing (a health check) ends silently.
      if (deadline.expired && parser.received() > 0) {
        logErrorLine("proxy: header from " + remote + " not complete in time");
      }
      break;
  }
  co_return std::nullopt;
}

}  // namespace vorna::net

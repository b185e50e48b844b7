#pragma once
// A deadline for the steps of a connection before its protocol runs (the PROXY protocol
// header, the TLS handshake): when it passes, the socket's pending operations are cancelled.
// Thread: the socket's own io_context thread, like the sweeper it attaches to.
#include <asio/ip/tcp.hpp>

#include "net/runtime/deadline_sweeper.hpp"

namespace vorna::net {

class SocketDeadline final : public DeadlineWatch {
 public:
  explicit SocketDeadline(asio::ip::tcp::socket& socket) : socket_(socket) {}
  void onSweep(Clock::time_point now) override {
    if (now >= deadline) {
      deadline = kNoDeadline;
      expired = true;
      std::error_code ignored;
      socket_.cancel(ignored);
    }
  }
  Clock::time_point deadline = kNoDeadline;
  bool expired = false;

 private:
  asio::ip::tcp::socket& socket_;
};

}  // namespace vorna::net

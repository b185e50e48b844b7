#pragma once
// A deadline for the steps of a connection before its protocol runs (the PROXY protocol
// header, the TLS handshake): when it passes, the socket's pending operations are cancelled.
// Thread: the socket's own io_context thread, like the sweeper it attaches to.
#include <asio/ip/tcp.hpp>

#include "net/runtime/deadline_sweeper.hpp"
#include "net/runtime/tcp_socket.hpp"

namespace vorna::net {

class SocketDeadline final : public DeadlineWatch {
 public:
  explicit SocketDeadline(TcpSocket& socket) : socket_(socket) {}
  void onSweep(Clock::time_point now) override {
    if (now >= deadline_) {
      deadline_ = kNoDeadline;
      expired = true;
      std::error_code ignored;
      socket_.cancel(ignored);
    }
  }
  Clock::time_point earliestDeadline() const override { return deadline_; }
  void set(Clock::time_point deadline) {
    deadline_ = deadline;
    deadlineSet(deadline);
  }
  bool expired = false;

 private:
  TcpSocket& socket_;
  Clock::time_point deadline_ = kNoDeadline;
};

}  // namespace vorna::net

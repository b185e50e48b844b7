#pragma once
// Readability waits that need no system call when a read has just found the socket empty.
//
// Asio registers a socket with epoll once, edge-triggered. An asynchronous wait for
// readability re-arms that registration with epoll_ctl every time (about a microsecond here,
// once per keep-alive request), because bytes may have come in since the last edge without
// anyone noticing. Asio's reactor keeps, per socket, a flag for exactly that question ("may
// bytes be there that no edge will announce?"): it sets the flag at every edge it takes from
// epoll, whether a wait is pending or not, and clears it only when a receive reaches the end
// of the stream; while it is clear, a wait is queued without the re-arm.
//
// A read that found the socket empty (nothing there, or fewer bytes than it asked for) is as
// good as that: every byte arriving after it raises a new edge, which sets the flag again.
// markDrained clears the flag after such a read; asyncWaitReadable then queues its wait without
// the re-arm while the flag stays clear, and re-arms as Asio does otherwise. Both run on the
// socket's own thread, as the reactor's edges do, so no edge can fall between the read and the
// clearing.
//
// This reaches into Asio's epoll reactor, so it is built for the Asio release it was written
// against; with any other (or another reactor) both fall back to Asio's own wait.
#include <asio/async_result.hpp>
#include <asio/detail/config.hpp>
#include <asio/socket_base.hpp>
#include <asio/version.hpp>
#include <memory>
#include <system_error>

#include "net/runtime/tcp_socket.hpp"

#if ASIO_VERSION == 102201 && defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#define VORNA_EPOLL_READINESS 1
#include <asio/associated_cancellation_slot.hpp>
#include <asio/detail/epoll_reactor.hpp>
#include <asio/detail/handler_cont_helpers.hpp>
#include <asio/detail/reactive_wait_op.hpp>
#endif

namespace vorna::net {

#if VORNA_EPOLL_READINESS
namespace readiness_detail {

using Reactor = asio::detail::epoll_reactor;
using DescriptorState = Reactor::descriptor_state;

// Names for members Asio keeps private, taken through an explicit instantiation (where access
// is not checked) and handed out by a friend function.
template <class Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type member(Tag) { return Member; }
};
struct MaySpeculate {
  using type = bool (DescriptorState::*)[Reactor::max_ops];
  friend type member(MaySpeculate);
};
struct ReactorOf {
  using type = Reactor* DescriptorState::*;
  friend type member(ReactorOf);
};
template struct Expose<MaySpeculate, &DescriptorState::try_speculative_>;
template struct Expose<ReactorOf, &DescriptorState::reactor_>;

// The socket's implementation is a protected member of asio::basic_socket.
struct SocketAccess : TcpSocket {
  static auto& implementation(TcpSocket& socket) {
    return (socket.*&SocketAccess::impl_).get_implementation();
  }
};

// Per-operation cancellation (the || operator of coroutines): the wait alone is cancelled.
class WaitCancellation {
 public:
  WaitCancellation(Reactor* reactor, Reactor::per_descriptor_data* data, int descriptor)
      : reactor_(reactor), data_(data), descriptor_(descriptor) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total))) {
      reactor_->cancel_ops_by_key(descriptor_, *data_, Reactor::read_op, this);
    }
  }

 private:
  Reactor* reactor_;
  Reactor::per_descriptor_data* data_;
  int descriptor_;
};

template <class Handler>
void startWait(TcpSocket& socket, Handler& handler) {
  auto& impl = SocketAccess::implementation(socket);
  DescriptorState* state = impl.reactor_data_;
  Reactor& reactor = *(state->*member(ReactorOf{}));
  // Bytes may be there unannounced unless the last read found the socket empty.
  const bool drained = !(state->*member(MaySpeculate{}))[Reactor::read_op];
  const bool isContinuation = ::asio_handler_cont_helpers::is_continuation(handler);
  auto slot = asio::get_associated_cancellation_slot(handler);
  using Op = asio::detail::reactive_wait_op<Handler, TcpSocket::executor_type>;
  typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
  p.p = new (p.v) Op(std::error_code(), handler, socket.get_executor());
  if (slot.is_connected()) {
    p.p->cancellation_key_ =
        &slot.template emplace<WaitCancellation>(&reactor, &impl.reactor_data_, impl.socket_);
  }
  // "Speculative" lets the reactor skip the re-arm; the operation itself (a wait) completes
  // at once if the reactor tries it, which it does only while the flag is set, and then it
  // re-arms as before.
  reactor.start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, p.p, isContinuation,
                   drained);
  p.v = p.p = nullptr;
}

}  // namespace readiness_detail
#endif

// After a read on the socket's thread found nothing more to take (would_block, or fewer bytes
// than asked for): the next asyncWaitReadable needs no re-arm.
inline void markDrained(TcpSocket& socket) {
#if VORNA_EPOLL_READINESS
  using namespace readiness_detail;
  if (DescriptorState* state = SocketAccess::implementation(socket).reactor_data_) {
    (state->*member(MaySpeculate{}))[Reactor::read_op] = false;
  }
#else
  (void)socket;
#endif
}

// Waits until the socket is readable, as socket.async_wait(wait_read, token) does.
template <class Token>
auto asyncWaitReadable(TcpSocket& socket, Token&& token) {
#if VORNA_EPOLL_READINESS
  auto& impl = readiness_detail::SocketAccess::implementation(socket);
  // A closed socket, or one Asio has not made non-blocking: Asio's own wait reports or
  // handles it.
  if (impl.reactor_data_ == nullptr ||
      (impl.state_ & asio::detail::socket_ops::non_blocking) == 0) {
    return socket.async_wait(asio::socket_base::wait_read, std::forward<Token>(token));
  }
  return asio::async_initiate<Token, void(std::error_code)>(
      [&socket](auto handler) { readiness_detail::startWait(socket, handler); }, token);
#else
  return socket.async_wait(asio::socket_base::wait_read, std::forward<Token>(token));
#endif
}

}  // namespace vorna::net

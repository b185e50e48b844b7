#pragma once
// Completion token for coroutines that take errors as values instead of exceptions.
#include <asio/bind_allocator.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <new>

namespace vorna::net {

inline constexpr auto useNoThrow = asio::experimental::as_tuple(useAwaitable);

// Memory of exactly the size asked for, from operator new. Asio maps std::allocator onto its
// thread's recycled blocks, which are sized for the larger operations of busy connections: an
// operation that stays pending for long (an idle connection's wait) would hold one for all
// that time.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { ::operator delete(p); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const {
    return true;
  }
};

// useNoThrow for an operation that may stay pending for long.
inline auto useNoThrowExact() {
  return asio::experimental::as_tuple(asio::bind_allocator(ExactAllocator<void>(), useAwaitable));
}

// True once the calling coroutine has been asked to stop (the || operator cancels the one
// that did not finish first).
inline Awaitable<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Completes only when the calling coroutine is cancelled.
inline Awaitable<void> untilCancelled() {
  asio::steady_timer never(co_await asio::this_coro::executor);
  never.expires_at(asio::steady_timer::time_point::max());
  co_await never.async_wait(useNoThrow);
}

}  // namespace vorna::net

#pragma once
// Completion token for coroutines that take errors as values instead of exceptions.
#include <asio/cancellation_type.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vorna::net {

inline constexpr auto useNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// True once the calling coroutine has been asked to stop (the || operator cancels the one
// that did not finish first).
inline asio::awaitable<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Completes only when the calling coroutine is cancelled.
inline asio::awaitable<void> untilCancelled() {
  asio::steady_timer never(co_await asio::this_coro::executor);
  never.expires_at(asio::steady_timer::time_point::max());
  co_await never.async_wait(useNoThrow);
}

}  // namespace vorna::net

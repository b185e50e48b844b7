#pragma once
// Completion token for coroutines that take errors as values instead of exceptions.
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace vorna::net {

inline constexpr auto useNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace vorna::net

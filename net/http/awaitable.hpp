#pragma once
// The server's coroutine type: Asio's awaitable bound to the engine thread's own io_context
// executor rather than the type-erased asio::any_io_executor. Every awaited operation makes
// and drops copies of its coroutine's executor (work tracking, dispatch); with the erased type
// each of those went through a table of functions, about a tenth of the instructions of a
// request. A coroutine is still resumed on its own thread as before.
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

namespace vorna {

using IoExecutor = asio::io_context::executor_type;

template <class T = void>
using Awaitable = asio::awaitable<T, IoExecutor>;

// The completion token that resumes such a coroutine.
inline constexpr asio::use_awaitable_t<IoExecutor> useAwaitable{};

}  // namespace vorna

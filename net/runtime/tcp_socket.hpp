#pragma once
// The socket type of every connection: bound to its thread's io_context by type rather than
// through asio::any_io_executor, so that each socket, and each pending operation on it, holds
// an 8-byte executor instead of a 56-byte type-erased one and calls it directly. An idle
// connection is mostly its socket and one pending wait.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace vorna::net {

using TcpSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

}  // namespace vorna::net

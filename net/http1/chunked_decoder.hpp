#pragma once
// Incremental decoder of the chunked transfer coding (RFC 9112 section 7.1). It reads the
// framing from the caller's buffer in place and points at chunk data, so no byte is copied
// twice. Trailer fields are read and dropped.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorna::net {

class ChunkedDecoder {
 public:
  enum class Result { NeedMore, Data, Done, Error };

  // Consumes framing bytes from the front of `in`, adding their count to `used`, until chunk
  // data is available (Data: `available` bytes at in[used] belong to the body; the caller
  // takes some with took()), the body ended (Done), more bytes are needed or the framing is
  // malformed.
  Result advance(std::string_view in, std::size_t& used, std::size_t& available);

  // The caller consumed `n` bytes of the chunk data reported by advance().
  void took(std::size_t n) { remaining_ -= n; }

  void reset() { *this = ChunkedDecoder{}; }

 private:
  enum class State { Size, Data, DataEnd, Trailer, Done };
  State state_ = State::Size;
  std::uint64_t remaining_ = 0;
  std::size_t trailerBytes_ = 0;
};

}  // namespace vorna::net

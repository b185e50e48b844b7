/*
 * Runs ChunkedDecoder over whole wire strings cut into pieces of chosen sizes, with one helper
 * playing the part of a connection's read loop. The helper reduces every outcome to the decoded
 * body or nullopt, so valid framing is checked by its body and broken or oversized framing by
 * nullopt.
 */
#include "net/http1/chunked_decoder.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace vorna::net {
namespace {

// Decodes `wire` fed `step` bytes at a time; nullopt on a framing error or a missing end.
std::optional<std::string> decode(std::string_view wire, std::size_t step) {
  ChunkedDecoder decoder;
  std::string buffer;
  std::string body;
  std::size_t fed = 0;
  // The decoder is asked before anything is fed, so it must cope with an empty buffer. On Data,
  // `used` framing bytes stand before `available` body bytes; both are erased and the decoder is
  // asked again, as the buffer may hold another chunk.
  for (;;) {
    std::size_t used = 0;
    std::size_t available = 0;
    auto result = decoder.advance(buffer, used, available);
    if (result == ChunkedDecoder::Result::Data) {
      body.append(buffer, used, available);
      decoder.took(available);
      buffer.erase(0, used + available);
      continue;
    }
    buffer.erase(0, used);
    if (result == ChunkedDecoder::Result::Done) return body;
    if (result == ChunkedDecoder::Result::Error) return std::nullopt;
    // `fed` may overshoot the wire after the last piece; stopping here keeps substr from starting
    // past the end, which would throw.
    if (fed >= wire.size()) return std::nullopt;
    buffer.append(wire.substr(fed, step));
    fed += step;
  }
}

TEST(ChunkedDecoder, DecodesInAnySplit) {
  struct Case {
    std::string wire;
    std::string body;
  };
  const Case cases[] = {
      {"0\r\n\r\n", ""},
      {"5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
      {"A;name=value\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"a  \r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", "0123456789"},
      {"3\nabc\r\n0\n\n", "abc"},
  };
  for (const auto& c : cases) {
    // Step 1 splits inside every CRLF; the last step delivers the wire in one piece.
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.wire.size()}) {
      EXPECT_EQ(decode(c.wire, step), c.body) << c.wire << " step " << step;
    }
  }
}

TEST(ChunkedDecoder, RefusesBrokenFraming) {
  const char* cases[] = {
      "x\r\nabc\r\n0\r\n\r\n",       // not hex
      "\r\n",                        // no size
      "3\r\nabcX\r\n0\r\n\r\n",      // data not followed by CRLF
      "3\r\nabc\n0\r\n\r\n",         // bare LF after data
      "11111111111111111\r\n",       // 17 hex digits
      "3 x\r\nabc\r\n0\r\n\r\n",     // junk after size
      "3;\x01\r\nabc\r\n0\r\n\r\n",  // control byte in an extension
  };
  for (const char* wire : cases) EXPECT_EQ(decode(wire, 1), std::nullopt) << wire;
}

TEST(ChunkedDecoder, BoundsLinesAndTrailers) {
  std::string longExtension = "1;" + std::string(5000, 'e') + "\r\na\r\n0\r\n\r\n";
  EXPECT_EQ(decode(longExtension, 64), std::nullopt);
  std::string manyTrailers = "0\r\n";
  // Each trailer line is only 15 bytes, but together they make 30000: the section as a whole is
  // bounded.
  for (int i = 0; i < 2000; ++i) manyTrailers += "T: vvvvvvvvvv\r\n";
  manyTrailers += "\r\n";
  EXPECT_EQ(decode(manyTrailers, 512), std::nullopt);
}

}  // namespace
}  // namespace vorna::net

// Fuzzes the HTTP/1.x head parser and the chunked decoder. The first bytes choose the limits
// and the split points, so the incremental paths are exercised as well as the whole-buffer one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http1/chunked_decoder.hpp"
#include "net/http1/http1_parser.hpp"

using namespace vorna::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::int64_t maxHead = 64 + data[0] * 8;
  const std::int64_t maxUri = 8 + data[1] * 4;
  const std::size_t step = 1 + data[2] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 3), size - 3);

  Http1HeadParser whole;
  whole.start(maxHead, maxUri);
  Request r1;
  Http1Head h1;
  HeadStatus once = whole.parse(input, r1, h1);

  Http1HeadParser pieces;
  pieces.start(maxHead, maxUri);
  Request r2;
  Http1Head h2;
  HeadStatus status = HeadStatus::NeedMore;
  for (std::size_t n = std::min(step, input.size()); status == HeadStatus::NeedMore; n += step) {
    n = std::min(n, input.size());
    status = pieces.parse(input.substr(0, n), r2, h2);
    if (n == input.size()) break;
  }
  // Feeding in pieces reaches the verdict of feeding everything at once, except that a failure
  // found before the whole allowance arrived becomes an oversized head when it all came at once.
  bool earlyFailure = status != HeadStatus::NeedMore && status != HeadStatus::Complete;
  if (status != once && !(earlyFailure && once == HeadStatus::HeadersTooLarge)) __builtin_trap();
  if (once == HeadStatus::Complete) {
    if (whole.headLength() > input.size() ||
        static_cast<std::int64_t>(whole.headLength()) > maxHead) {
      __builtin_trap();
    }
    if (r1.target != r2.target || r1.path != r2.path || r1.host != r2.host) __builtin_trap();
    if (static_cast<std::int64_t>(r1.target.size()) > maxUri) __builtin_trap();
  }

  ChunkedDecoder decoder;
  std::string buffer;
  std::size_t fed = 0;
  for (int rounds = 0; rounds < 100000; ++rounds) {
    std::size_t used = 0;
    std::size_t available = 0;
    auto result = decoder.advance(buffer, used, available);
    if (used > buffer.size() || used + available > buffer.size()) __builtin_trap();
    if (result == ChunkedDecoder::Result::Data) {
      decoder.took(available);
      buffer.erase(0, used + available);
      continue;
    }
    buffer.erase(0, used);
    if (result != ChunkedDecoder::Result::NeedMore || fed >= input.size()) break;
    buffer.append(input.substr(fed, step));
    fed += step;
  }
  return 0;
}

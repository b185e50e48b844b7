// Fuzzes the PROXY protocol header parser. The first byte chooses the size of the pieces, so
// the incremental path is compared with feeding everything at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/runtime/proxy_header.hpp"

using namespace vorna::net;

namespace {

struct Verdict {
  ProxyHeaderParser::Status status;
  std::size_t used;
  std::string client;
};

Verdict feedInSteps(std::string_view input, std::size_t step) {
  ProxyHeaderParser parser;
  std::size_t at = 0;
  while (at < input.size() && parser.status() == ProxyHeaderParser::Status::NeedMore) {
    const std::string_view piece = input.substr(at, step);
    const std::size_t taken = parser.feed(piece);
    // Never more than offered, and everything while the header is incomplete.
    if (taken > piece.size()) __builtin_trap();
    if (parser.status() == ProxyHeaderParser::Status::NeedMore && taken != piece.size()) {
      __builtin_trap();
    }
    at += taken;
  }
  Verdict v{parser.status(), at, {}};
  if (v.status == ProxyHeaderParser::Status::Complete) {
    if (at > kMaxProxyV2Bytes) __builtin_trap();
    if (parser.client().carried) v.client = formatProxiedClient(parser.client());
  }
  if (v.status == ProxyHeaderParser::Status::Invalid && parser.error().empty()) __builtin_trap();
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 32;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const Verdict whole = feedInSteps(input, input.size() + 1);
  const Verdict pieces = feedInSteps(input, step);
  if (whole.status != pieces.status || whole.client != pieces.client) __builtin_trap();
  if (whole.status == ProxyHeaderParser::Status::Complete && whole.used != pieces.used) {
    __builtin_trap();
  }
  return 0;
}

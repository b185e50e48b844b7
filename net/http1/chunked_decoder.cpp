/*
 * Walks a chunked body as a state machine over input that may arrive in pieces. The caller keeps
 * unconsumed bytes and calls advance again with more; used moves only past complete size lines,
 * chunk endings and trailer lines. Chunk data is reported through available and not consumed here.
 * For "5\r\nhello\r\n0\r\n\r\n", the size line moves used by 3 and 5 bytes are then offered.
 */
#include "net/http1/chunked_decoder.hpp"

#include <algorithm>
#include <cstdint>

#include "base/text.hpp"

namespace vorna::net {
namespace {

// Longest chunk-size line (with extensions) and the most trailer bytes accepted.
constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxTrailerBytes = 16384;

// chunk-size [ BWS ";" chunk-ext ]: hex digits, then optional white space and extensions,
// which are ignored.
bool parseSizeLine(std::string_view line, std::uint64_t& size) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t i = 0;
  size = 0;
  for (; i < line.size(); ++i) {
    int v = hexValue(line[i]);
    if (v < 0) break;
    // Another shift by four would push set bits out of the top.
    if (size > (UINT64_MAX >> 4)) return false;
    size = (size << 4) | static_cast<unsigned>(v);
  }
  // At least one digit is required; the cap of 16 also stops long runs of leading zeros, which the
  // overflow test lets through.
  if (i == 0 || i > 16) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i == line.size()) return true;
  if (line[i] != ';') return false;
  for (; i < line.size(); ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

ChunkedDecoder::Result ChunkedDecoder::advance(std::string_view in, std::size_t& used,
                                               std::size_t& available) {
  available = 0;
  for (;;) {
    std::string_view rest = in.substr(used);
    switch (state_) {
      case State::Size: {
        std::size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) {
          // A line still without its newline is limited too, so the caller never has to buffer an
          // endless one.
          return rest.size() > kMaxLine ? Result::Error : Result::NeedMore;
        }
        if (nl > kMaxLine || !parseSizeLine(rest.substr(0, nl), remaining_)) return Result::Error;
        used += nl + 1;
        state_ = remaining_ == 0 ? State::Trailer : State::Data;
        break;
      }
      case State::Data: {
        // Reached once the chunk's bytes have all been taken; a zero size line goes straight to
        // the trailer instead.
        if (remaining_ == 0) {
          state_ = State::DataEnd;
          break;
        }
        if (rest.empty()) return Result::NeedMore;
        // Compared in 64 bits, so a huge chunk size is not cut down before the minimum is taken.
        available = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size()));
        return Result::Data;
      }
      case State::DataEnd: {
        if (rest.size() < 2) {
          // A wrong first byte fails at once, while a lone CR waits for its LF.
          if (!rest.empty() && rest[0] != '\r') return Result::Error;
          return Result::NeedMore;
        }
        if (rest[0] != '\r' || rest[1] != '\n') return Result::Error;
        used += 2;
        state_ = State::Size;
        break;
      }
      case State::Trailer: {
        std::size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) {
          // The unfinished line counts toward the limit but is not added to trailerBytes_, as it
          // will be seen again.
          return trailerBytes_ + rest.size() > kMaxTrailerBytes ? Result::Error : Result::NeedMore;
        }
        trailerBytes_ += nl + 1;
        if (trailerBytes_ > kMaxTrailerBytes) return Result::Error;
        std::string_view line = rest.substr(0, nl);
        used += nl + 1;
        if (line.empty() || line == "\r") state_ = State::Done;
        break;
      }
      case State::Done:
        return Result::Done;
    }
  }
}

}  // namespace vorna::net

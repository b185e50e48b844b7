#pragma once
// Rules every response writer (HTTP/1.x and HTTP/2) applies the same way. Each protocol keeps
// only its framing and its encoding of the fields.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_words.hpp"
#include "net/http/http_date.hpp"
#include "net/http/http_message.hpp"

namespace vorna::net {

// Body bytes a response may hold before its headers go out; a response that ends within it is
// sent with a computed Content-Length.
inline constexpr std::size_t kFirstOutputBuffer = 4096;

// Holds `data` in `pending` while all written so far fits the first output buffer (true);
// false when it does not, and the head must go out before it.
bool holdInFirstOutput(std::string& pending, std::string_view data);

// True when the handler has returned (`final`) with its whole body held in the first output
// buffer (`held` bytes), so the length can be sent; a HEAD answer must have written something
// to measure. Each protocol adds its own conditions (a declared length, a transfer coding).
constexpr bool lengthFromFirstOutput(bool final, bool head, std::size_t held) {
  return final && (!head || held > 0);
}

// The valid Content-Length the handler declared, if any.
std::optional<std::size_t> declaredLength(const HeaderTable& header);
// The same from the field's value, already looked up (null when there is none).
std::optional<std::size_t> declaredLength(const std::string* value);

// True when the handler declared a valid Content-Length of exactly `length` bytes: a first
// write of that size is the whole body and can go out with the head without being held.
inline bool declaresLength(const HeaderTable& header, std::size_t length) {
  return declaredLength(header) == length;
}

// The Content-Type to add by sniffing the first body bytes (`pending` then `upcoming`, 512 at
// most), or "" when the handler set a type, the body is encoded, the status has no body, or no
// body byte was written.
std::string_view sniffedResponseType(const HeaderTable& header, int status,
                                     std::string_view pending, std::string_view upcoming);

// True when `value` holds a CR or LF, which no field value may carry out.
inline bool hasLineBreak(std::string_view value) {
  using namespace byte_words;
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    const std::uint64_t x = load(value.data() + i);
    if ((bytesEqual(x, '\r') | bytesEqual(x, '\n')) != 0) return true;
  }
  for (; i < value.size(); ++i) {
    if (value[i] == '\r' || value[i] == '\n') return true;
  }
  return false;
}

// Copies `value` to `out`, which has room for it, with every CR and LF written as a space, so a
// handler's value can never end its field or the head; returns the end of the copy.
inline char* putFieldValue(char* out, std::string_view value) {
  if (value.empty()) return out;
  std::memcpy(out, value.data(), value.size());
  char* const end = out + value.size();
  // Values almost never hold a line break: one scan, a word at a time, finds that out.
  if (hasLineBreak(value)) {
    for (char* c = out; c != end; ++c) {
      if (*c == '\r' || *c == '\n') *c = ' ';
    }
  }
  return end;
}

// Appends `value` to `out` as putFieldValue writes it.
void appendFieldValue(std::string& out, std::string_view value);

// Hands `add(name, value)` the fields the server adds, in order: Date (now) then Server. A
// handler that set its own Date gets neither.
template <class Add>
void addServerFields(const HeaderTable& header, std::string_view productName, Add&& add) {
  if (header.has("Date")) return;
  add(std::string_view("Date"), currentHttpDate());
  add(std::string_view("Server"), productName);
}

// The same fields as HTTP/1.x head lines ("Date: ...\r\nServer: ...\r\n"), or "" when the
// handler set its own Date. Written once per second on each thread; the view holds until the
// thread's next call.
std::string_view serverFieldLines(const HeaderTable& header, std::string_view productName);

// "OPTIONS *" asks about the server, not a resource: the engine answers it itself, with 200
// and an empty body, and no handler sees it.
bool isServerWideOptions(const Request& r);
void answerServerWideOptions(ResponseWriter& w);

}  // namespace vorna::net

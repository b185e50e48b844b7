/*
 * Turns a program's raw output into header lines, a header set and a final status. `CgiLineReader`
 * cuts lines from a fixed buffer that the caller fills on NeedMore; `cgiHeaderLine` files each
 * line into a `CgiHead`, and `cgiStatus` judges the result once the block has ended. Messages are
 * collected in `log` for the caller to write, with `quoteText` making odd bytes visible.
 */
#include "serving/cgi/cgi_headers.hpp"

#include <cstring>

namespace vorna::serving {
namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // `strchr` also finds the terminating null, so a zero byte has to be ruled out first.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string_view trimValue(std::string_view v) {
  constexpr std::string_view kSpace = " \t\r\n";
  std::size_t first = v.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return v.substr(first, v.find_last_not_of(kSpace) - first + 1);
}

// Length of the valid UTF-8 sequence starting at `s[i]`, or 0.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
  // Checked before any following byte is read, so a sequence cut off by the end of the text gives
  // 0.
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
  }
  // These lead bytes allow only part of the usual range for the second byte. For example e0 80 af
  // would spell "/" in three bytes; it gives 0, and `quoteText` then escapes each byte.
  if (n == 3 && c == 0xe0 && byte(i + 1) < 0xa0) return 0;   // overlong
  if (n == 3 && c == 0xed && byte(i + 1) >= 0xa0) return 0;  // surrogate
  if (n == 4 && c == 0xf0 && byte(i + 1) < 0x90) return 0;   // overlong
  if (n == 4 && c == 0xf4 && byte(i + 1) >= 0x90) return 0;  // beyond U+10FFFF
  return n;
}

}  // namespace

// A returned `line` points into the buffer, so use it before calling again: a later call may move
// the bytes. Consuming a line advances `start_` past its line feed, which is why `rest()` begins
// with the body once the blank line has been taken. After the end of output, an unterminated
// remainder still counts as a line.
CgiLineReader::Result CgiLineReader::next(std::string_view& line) {
  std::string_view held = rest();
  std::size_t lf = held.find('\n');
  if (lf != std::string_view::npos) {
    line = held.substr(0, lf);
    start_ += lf + 1;
  } else if (end_ - start_ == buffer_.size()) {
    // The held bytes fill the buffer without a line feed, so no further read could complete the
    // line.
    return Result::TooLong;
  } else if (!ended_) {
    // Move what is held to the front, so the whole buffer is free for this line.
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    return Result::NeedMore;
  } else if (held.empty()) {
    return Result::End;
  } else {
    line = held;
    start_ = end_;
  }
  if (line.ends_with('\r')) line.remove_suffix(1);
  return Result::Line;
}

// Returns false only for an unusable Status, which stops the reading. A line without a colon or
// with an invalid name is logged and skipped, yet still counts in `head.lines`.
bool cgiHeaderLine(std::string_view line, CgiHead& head, std::vector<std::string>& log) {
  ++head.lines;
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    log.push_back("cgi: bogus header line: " + std::string(line));
    return true;
  }
  std::string_view name = line.substr(0, colon);
  bool valid = !name.empty();
  for (char c : name) valid = valid && isTokenChar(static_cast<unsigned char>(c));
  if (!valid) {
    log.push_back("cgi: invalid header name: " + quoteText(name));
    return true;
  }
  std::string_view value = trimValue(line.substr(colon + 1));
  if (name != "Status") {
    head.headers.add(net::canonicalHeaderName(name), value);
    return true;
  }
  if (value.size() < 3) {
    log.push_back("cgi: bogus status (short): " + quoteText(value));
    return false;
  }
  // Three digits from 100 to 999; a sign or a leading zero never makes one.
  int code = 0;
  for (char c : value.substr(0, 3)) {
    // A non-digit makes the code negative and later digits cannot bring it back: "1x9" goes 1,
    // -1000, -9991. "099" gives 99 and fails the same test, while "404 Not Found" gives 404.
    code = c >= '0' && c <= '9' ? code * 10 + (c - '0') : -1000;
  }
  if (code < 100) {
    log.push_back("cgi: bogus status: " + quoteText(value));
    log.push_back("cgi: line was " + quoteText(line));
    return false;
  }
  head.status = code;
  return true;
}

int cgiStatus(const CgiHead& head, bool blankLine, std::vector<std::string>& log) {
  if (head.lines == 0 || !blankLine) {
    log.emplace_back("cgi: no headers");
    return 0;
  }
  // Zero means no Status line was stored, as stored codes are at least 100. An explicit status
  // comes first, so a 201 with a Location stays 201.
  if (head.status != 0) return head.status;
  if (!head.headers.get("Location").empty()) return 302;
  if (!head.headers.has("Content-Type")) {
    log.emplace_back("cgi: missing required Content-Type in headers");
    return 0;
  }
  return 200;
}

std::string quoteText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0xc2 && i + 1 < text.size() && (text[i + 1] & 0xe0) == 0x80) {
      // A C1 control character, printed by its code point.
      unsigned char low = static_cast<unsigned char>(text[i + 1]);
      out.append("\\u00").push_back(kHex[low >> 4]);
      out.push_back(kHex[low & 0xf]);
      i += 2;
      continue;
    }
    if (c >= 0x80) {
      if (std::size_t n = utf8Length(text, i)) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
    }
    // The index moves on before the switch because its cases `continue` the outer loop; only
    // `default` reaches the test below.
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    // Remaining control bytes, DEL and bytes that formed no sequence become two hex digits, such
    // as \x1b for 0x1b.
    if (c < 0x20 || c >= 0x7f) {
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace vorna::serving

/*
 * Turns a Range field into byte ranges of a representation and writes the text that frames them in
 * the answer. selectRanges works in two passes: it first parses the whole list into AskedRange
 * values, where one malformed element makes the field ignored, and only then fits them to the
 * size. The resulting ByteRange values feed contentRangeValue and, for a multipart body,
 * ByteRangesLayout, whose bodyLength must get the same ranges that the parts are written from.
 */
#include "http/http_ranges.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <random>

#include "net/http/http_message.hpp"

namespace vorna::net {
namespace {

bool isOws(char c) { return c == ' ' || c == '\t'; }

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && isOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOws(s.back())) s.remove_suffix(1);
  return s;
}

// 1*DIGIT that fits in a signed 64-bit integer.
std::optional<std::int64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars alone would accept a leading '-', so this check is what makes "--5" fail instead of
  // becoming a suffix of -5.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Positions as written in the field, not yet compared with the size. parseAskedRange never returns
// both members absent, which lets selectRanges read `last` unchecked when `first` is missing.
struct AskedRange {
  std::optional<std::int64_t> first;  // absent for a suffix range
  std::optional<std::int64_t> last;   // absent for "first-"; the suffix length otherwise
};

// One element of the range set: an int-range or a suffix-range (other-range is not a bytes
// form).
std::optional<AskedRange> parseAskedRange(std::string_view s) {
  std::size_t dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = s.substr(0, dash);
  std::string_view b = s.substr(dash + 1);
  AskedRange one;
  if (a.empty()) {  // suffix-range = "-" suffix-length
    one.last = parseDigits(b);
    if (!one.last) return std::nullopt;
    return one;
  }
  one.first = parseDigits(a);
  if (!one.first) return std::nullopt;
  if (!b.empty()) {
    one.last = parseDigits(b);
    // A backwards range such as "5-2" counts as malformed, not as empty, so it voids the whole
    // field.
    if (!one.last || *one.last < *one.first) return std::nullopt;
  }
  return one;
}

}  // namespace

RangeSelection selectRanges(std::string_view value, std::int64_t size) {
  RangeSelection whole;
  constexpr std::string_view kUnit = "bytes";
  std::size_t eq = value.find('=');
  if (eq == std::string_view::npos || !equalsIgnoreCase(value.substr(0, eq), kUnit)) return whole;

  // The range set is a list: empty elements are allowed, at least one range must be present.
  std::vector<AskedRange> asked;
  std::string_view rest = value.substr(eq + 1);
  for (;;) {
    std::size_t comma = rest.find(',');
    std::string_view element = trimOws(rest.substr(0, comma));
    if (!element.empty()) {
      std::optional<AskedRange> one = parseAskedRange(element);
      if (!one) return whole;
      asked.push_back(*one);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (asked.empty()) return whole;

  RangeSelection selection;
  selection.kind = RangeSelection::Kind::Partial;
  std::int64_t total = 0;
  for (const AskedRange& one : asked) {
    ByteRange range;
    if (!one.first) {
      std::int64_t suffix = *one.last;
      // A zero-length range must not be stored: its last position, first + length - 1, would fall
      // before its first.
      if (suffix == 0 || size == 0) continue;
      // For size 200, "-50" gives first 150 and length 50, while "-500" is cut to first 0 and
      // length 200.
      range.length = std::min(suffix, size);
      range.first = size - range.length;
    } else {
      if (*one.first >= size) continue;
      range.first = *one.first;
      // `last` is inclusive, hence size - 1 here and the + 1 below: "5-" and "5-99" of 10 bytes
      // both give length 5.
      std::int64_t last = one.last ? std::min(*one.last, size - 1) : size - 1;
      range.length = last - range.first + 1;
    }
    // With size 10, "0-7,5-9" selects 8 bytes and then 5; 5 > 10 - 8, so the whole representation
    // is sent.
    if (range.length > size - total) return whole;  // total stays within size: no overflow
    total += range.length;
    selection.ranges.push_back(range);
  }
  if (selection.ranges.empty()) selection.kind = RangeSelection::Kind::Unsatisfiable;
  return selection;
}

std::string contentRangeValue(const ByteRange& range, std::int64_t size) {
  return "bytes " + std::to_string(range.first) + "-" +
         std::to_string(range.first + range.length - 1) + "/" + std::to_string(size);
}

std::string unsatisfiedRangeValue(std::int64_t size) { return "bytes */" + std::to_string(size); }

std::string makeByteRangesBoundary() {
  unsigned char bytes[16];
  // RAND_bytes returns 1 on success; on any other result std::random_device fills the bytes, so a
  // boundary is still produced.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string ByteRangesLayout::mediaType() const {
  return "multipart/byteranges; boundary=" + boundary_;
}

std::string ByteRangesLayout::partHead(const ByteRange& range, bool first) const {
  std::string out;
  if (!first) out.append("\r\n");
  out.append("--").append(boundary_).append("\r\n");
  if (!contentType_.empty()) out.append("Content-Type: ").append(contentType_).append("\r\n");
  out.append("Content-Range: ").append(contentRangeValue(range, size_)).append("\r\n\r\n");
  return out;
}

std::string ByteRangesLayout::closing() const { return "\r\n--" + boundary_ + "--\r\n"; }

// Measures the real heads, because their size varies with the digits in Content-Range and the
// first lacks the leading CRLF. A change to partHead or closing is therefore counted here by
// itself.
std::int64_t ByteRangesLayout::bodyLength(const std::vector<ByteRange>& ranges) const {
  std::int64_t total = static_cast<std::int64_t>(closing().size());
  bool first = true;
  for (const ByteRange& range : ranges) {
    total += static_cast<std::int64_t>(partHead(range, first).size()) + range.length;
    first = false;
  }
  return total;
}

}  // namespace vorna::net

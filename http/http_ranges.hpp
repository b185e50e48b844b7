#pragma once
// Byte ranges of a representation (RFC 9110 section 14): reading a Range field against the
// representation's size, the Content-Range values of the answer, and the exact layout and
// length of a multipart/byteranges body (RFC 9110 section 14.6).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorna::net {

// The bytes first .. first + length - 1 of the representation.
struct ByteRange {
  std::int64_t first = 0;
  std::int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

struct RangeSelection {
  enum class Kind {
    Whole,          // send the whole representation with 200
    Partial,        // send `ranges` with 206
    Unsatisfiable,  // answer 416 with "Content-Range: bytes */size"
  };
  Kind kind = Kind::Whole;
  std::vector<ByteRange> ranges;  // in the order requested; only for Partial
};

// Reads a Range field value for a representation of `size` bytes.
// - A unit other than "bytes" (compared without case) or a value that breaks the grammar of
//   RFC 9110 section 14.1.1 is ignored: Whole.
// - Ranges that start at or beyond the end, and the suffix "-0", select nothing and are dropped;
//   last positions past the end are cut to the end; a suffix longer than the representation
//   means all of it. When nothing is left (always so for an empty representation):
//   Unsatisfiable.
// - When the lengths of the selected ranges add up to more than `size` (overlapping or
//   repeated ranges), the field is ignored: Whole.
RangeSelection selectRanges(std::string_view value, std::int64_t size);

// "bytes FIRST-LAST/SIZE" for a selected range.
std::string contentRangeValue(const ByteRange& range, std::int64_t size);
// "bytes */SIZE", sent with 416.
std::string unsatisfiedRangeValue(std::int64_t size);

// A fresh boundary for a multipart/byteranges body: 32 lower-case hex digits from the
// cryptographic random generator, so that no file can be built to contain it in advance.
std::string makeByteRangesBoundary();

// The multipart/byteranges body is, for each part, partHead(part) followed by the part's bytes,
// and after the last part closing(). The first part's head has no leading CRLF.
class ByteRangesLayout {
 public:
  // `contentType` is the type of the whole representation, repeated in every part; an empty
  // one is left out of the parts.
  ByteRangesLayout(std::string boundary, std::string contentType, std::int64_t size)
      : boundary_(std::move(boundary)), contentType_(std::move(contentType)), size_(size) {}

  // The Content-Type of the answer: "multipart/byteranges; boundary=...".
  std::string mediaType() const;
  std::string partHead(const ByteRange& range, bool first) const;
  std::string closing() const;
  // The exact length of the whole body for `ranges`.
  std::int64_t bodyLength(const std::vector<ByteRange>& ranges) const;

 private:
  std::string boundary_;
  std::string contentType_;
  std::int64_t size_;
};

}  // namespace vorna::net

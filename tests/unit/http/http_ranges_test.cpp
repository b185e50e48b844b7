#include "http/http_ranges.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

namespace vorna::net {
namespace {

using Kind = RangeSelection::Kind;

struct RangeCase {
  const char* value;
  std::int64_t size;
  Kind kind;
  std::vector<ByteRange> ranges;  // {first, length}
};

TEST(HttpRangesTest, SelectsRangesAgainstTheSize) {
  const std::vector<RangeCase> cases = {
      // Single ranges: closed, open, suffix, cut at the end.
      {"bytes=0-0", 100, Kind::Partial, {{0, 1}}},
      {"bytes=10-19", 100, Kind::Partial, {{10, 10}}},
      {"bytes=90-", 100, Kind::Partial, {{90, 10}}},
      {"bytes=0-", 100, Kind::Partial, {{0, 100}}},
      {"bytes=-10", 100, Kind::Partial, {{90, 10}}},
      {"bytes=-500", 100, Kind::Partial, {{0, 100}}},
      {"bytes=95-1000", 100, Kind::Partial, {{95, 5}}},
      {"bytes=99-99", 100, Kind::Partial, {{99, 1}}},
      // The unit is case-insensitive; white space and empty elements around commas are allowed.
      {"Bytes=1-2", 100, Kind::Partial, {{1, 2}}},
      {"bytes=0-1 ,\t, 5-6,", 100, Kind::Partial, {{0, 2}, {5, 2}}},
      // Several ranges keep the requested order, also when they overlap within the size.
      {"bytes=50-59,0-9,-5", 100, Kind::Partial, {{50, 10}, {0, 10}, {95, 5}}},
      {"bytes=0-9,5-14", 100, Kind::Partial, {{0, 10}, {5, 10}}},
      // Ranges past the end are dropped; when none is left the request cannot be satisfied.
      {"bytes=100-", 100, Kind::Unsatisfiable, {}},
      {"bytes=100-200,300-", 100, Kind::Unsatisfiable, {}},
      {"bytes=-0", 100, Kind::Unsatisfiable, {}},
      {"bytes=200-300,0-4", 100, Kind::Partial, {{0, 5}}},
      {"bytes=0-0", 0, Kind::Unsatisfiable, {}},
      {"bytes=-1", 0, Kind::Unsatisfiable, {}},
      // Lengths adding up to more than the size: the field is ignored.
      {"bytes=0-,0-", 100, Kind::Whole, {}},
      {"bytes=0-60,40-99", 100, Kind::Whole, {}},
      {"bytes=0-49,50-99", 100, Kind::Partial, {{0, 50}, {50, 50}}},
      {"bytes=-100,-1", 100, Kind::Whole, {}},
      // Other units and broken syntax are ignored.
      {"items=0-1", 100, Kind::Whole, {}},
      {"bytes 0-1", 100, Kind::Whole, {}},
      {"bytes =0-1", 100, Kind::Whole, {}},
      {"bytes=", 100, Kind::Whole, {}},
      {"bytes=,", 100, Kind::Whole, {}},
      {"bytes=5", 100, Kind::Whole, {}},
      {"bytes=5-3", 100, Kind::Whole, {}},
      {"bytes=-", 100, Kind::Whole, {}},
      {"bytes=a-b", 100, Kind::Whole, {}},
      {"bytes=+1-2", 100, Kind::Whole, {}},
      {"bytes=1 - 2", 100, Kind::Whole, {}},
      {"bytes=0-1,x", 100, Kind::Whole, {}},
      {"bytes=0-1,200-", 0, Kind::Unsatisfiable, {}},
      {"bytes=99999999999999999999-", 100, Kind::Whole, {}},
      {"bytes=0-99999999999999999999", 100, Kind::Whole, {}},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " size " + std::to_string(c.size));
    RangeSelection s = selectRanges(c.value, c.size);
    EXPECT_EQ(s.kind, c.kind);
    if (c.kind == Kind::Partial) {
      EXPECT_EQ(s.ranges, c.ranges);
    }
  }
}

TEST(HttpRangesTest, LargeOffsetsDoNotOverflow) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  RangeSelection s = selectRanges("bytes=0-9223372036854775807", kMax);
  ASSERT_EQ(s.kind, Kind::Partial);
  EXPECT_EQ(s.ranges, (std::vector<ByteRange>{{0, kMax}}));
  EXPECT_EQ(selectRanges("bytes=-9223372036854775807,-9223372036854775807", kMax).kind,
            Kind::Whole);
}

TEST(HttpRangesTest, ContentRangeValues) {
  EXPECT_EQ(contentRangeValue({0, 1}, 1), "bytes 0-0/1");
  EXPECT_EQ(contentRangeValue({90, 10}, 100), "bytes 90-99/100");
  EXPECT_EQ(unsatisfiedRangeValue(100), "bytes */100");
  EXPECT_EQ(unsatisfiedRangeValue(0), "bytes */0");
}

TEST(HttpRangesTest, BoundariesAreFreshHexStrings) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string b = makeByteRangesBoundary();
    EXPECT_EQ(b.size(), 32u);
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 20u);
}

// The exact body of a two-part answer, and the length announced for it.
TEST(HttpRangesTest, ByteRangesLayoutMatchesTheBody) {
  const std::string content = "0123456789abcdefghij";
  const std::vector<ByteRange> ranges = {{2, 3}, {15, 5}};
  ByteRangesLayout layout("BND", "text/plain; charset=UTF-8", 20);
  EXPECT_EQ(layout.mediaType(), "multipart/byteranges; boundary=BND");

  std::string body;
  bool first = true;
  for (const ByteRange& r : ranges) {
    body += layout.partHead(r, first) + content.substr(r.first, r.length);
    first = false;
  }
  body += layout.closing();
  EXPECT_EQ(body,
            "--BND\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Range: bytes 2-4/20\r\n"
            "\r\n"
            "234"
            "\r\n--BND\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Range: bytes 15-19/20\r\n"
            "\r\n"
            "fghij"
            "\r\n--BND--\r\n");
  EXPECT_EQ(layout.bodyLength(ranges), static_cast<std::int64_t>(body.size()));

  // An empty type is left out of the parts, and the length follows.
  ByteRangesLayout untyped("B", "", 20);
  EXPECT_EQ(untyped.partHead({0, 1}, true), "--B\r\nContent-Range: bytes 0-0/20\r\n\r\n");
  EXPECT_EQ(untyped.bodyLength({{0, 1}, {5, 1}}),
            static_cast<std::int64_t>(untyped.partHead({0, 1}, true).size() + 1 +
                                      untyped.partHead({5, 1}, false).size() + 1 +
                                      untyped.closing().size()));
}

}  // namespace
}  // namespace vorna::net

/*
 * Checks that HTTP dates are written in the fixed-length GMT form and read back from IMF-fixdate,
 * RFC 850 and asctime text. Formatting is compared with known instants, then with gmtime_r over
 * long sweeps in which each formatted date must also parse back to the second it came from. Most
 * parses are given a fixed current time, so two-digit years resolve the same way whenever the
 * tests run. The cached and current dates build on the same text form and are checked last.
 */
#include "net/http/http_date.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace vorna::net {
namespace {

using namespace std::string_view_literals;

constexpr std::int64_t kNov1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// As the reference for two-digit years this makes 94 mean 1994, since 2094 would lie 71 years
// ahead, while 00 means 2000.
constexpr std::int64_t kNow = 1700000000;     // Tue, 14 Nov 2023 22:13:20 GMT

TEST(HttpDateTest, FormatsKnownInstants) {
  struct Case {
    std::int64_t unixSeconds;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {kNov1994, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  // divisible by 400: a leap year
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},  // divisible by 100 only: no 29 Feb
      {-2203977600, "Wed, 28 Feb 1900 00:00:00 GMT"},
      {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      // Out of the four-digit range: clamped to its ends.
      {253402300800, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {std::numeric_limits<std::int64_t>::max(), "Fri, 31 Dec 9999 23:59:59 GMT"},
      {std::numeric_limits<std::int64_t>::min(), "Sat, 01 Jan 0000 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unixSeconds);
    // Two guard bytes follow the date. Both must survive, so formatHttpDate may not even add a
    // terminating NUL, and the text has to be read with an explicit length.
    char out[kHttpDateLength + 2];
    out[kHttpDateLength] = '#';
    out[kHttpDateLength + 1] = '#';
    formatHttpDate(c.unixSeconds, out);
    EXPECT_EQ(std::string_view(out, kHttpDateLength), c.text);
    EXPECT_EQ(std::string_view(out + kHttpDateLength, 2), "##");  // nothing written past the end
    EXPECT_EQ(httpDate(c.unixSeconds), c.text);
  }
}

// The C library's calendar is the reference; every formatted instant must also parse back.
TEST(HttpDateTest, MatchesGmtimeAndRoundTripsOverTheWholeRange) {
  // Indexed by tm_wday, where 0 is Sunday, and by tm_mon, where 0 is January. Fixed English names
  // keep the expected text independent of the locale, which strftime would follow.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct Sweep {
    std::int64_t first;
    std::int64_t last;
    std::int64_t step;
  };
  // The extra second in the daily step moves the time of day as well. The second sweep spans 73414
  // days, so the drift reaches only 73413 seconds (20:23:33) on the last one and no day is
  // skipped.
  const std::vector<Sweep> sweeps = {
      {-62135596800, 253402300799, 2629741},  // 0001 to 9999, about monthly at drifting times
      {-2208988800, 4133980799, 86400 + 1},   // every day of 1900..2100, including each 29 Feb
  };
  for (const auto& sweep : sweeps) {
    for (std::int64_t t = sweep.first; t <= sweep.last; t += sweep.step) {
      std::time_t tt = static_cast<std::time_t>(t);
      std::tm tm{};
      ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
      char expected[64];
      std::snprintf(expected, sizeof expected, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                    kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                    tm.tm_hour, tm.tm_min, tm.tm_sec);
      // ASSERT stops at the first wrong instant, where EXPECT could print a failure for each of
      // many thousands of steps.
      std::string text = httpDate(t);
      ASSERT_EQ(text, expected) << t;
      ASSERT_EQ(parseHttpDate(text, kNow), t) << text;
    }
  }
}

TEST(HttpDateTest, ParsesEachForm) {
  struct Case {
    std::string_view text;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov1994},
      {"Sun Nov  6 08:49:37 1994", kNov1994},
      {"Sun Nov 06 08:49:37 1994", kNov1994},  // asctime allows a two-digit day as well
      {"Thu Feb 29 23:59:59 2024", 1709251199},
      {"Tuesday, 29-Feb-00 00:00:00 GMT", 951782400},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      // A leap second is accepted and lands on the following second.
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},
  };
  // The parser returns an optional, so a rejected date compares unequal to the expected second and
  // is reported as a failure without being dereferenced.
  for (const auto& c : cases) {
    EXPECT_EQ(parseHttpDate(c.text, kNow), c.expected) << c.text;
  }
  // The form without a clock argument reads IMF-fixdate the same way.
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), kNov1994);
}

// The weekday in each text is the true one for the expected year: 1 January is a Sunday in 2073, a
// Tuesday in 1974 and a Saturday in 2101.
TEST(HttpDateTest, TwoDigitYearsStayWithinFiftyYearsOfNow) {
  constexpr std::int64_t kJun2099 = 4083955200;
  struct Case {
    std::string_view text;
    std::int64_t now;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {"Sunday, 01-Jan-73 00:00:00 GMT", kNow, 3250454400},        // 2073: exactly 50 years ahead
      {"Tuesday, 01-Jan-74 00:00:00 GMT", kNow, 126230400},        // 2074 would be 51: so 1974
      {"Saturday, 01-Jan-01 00:00:00 GMT", kJun2099, 4133980800},  // 2101, not 2001
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseHttpDate(c.text, c.now), c.expected) << c.text;
  }
}

// Most entries are a valid date with one detail altered, so an entry that starts to parse points
// at the rule that was loosened. The entry with an embedded NUL needs the sv suffix, because a
// plain literal would be cut at the NUL and become a valid date.
TEST(HttpDateTest, RejectsMalformedDates) {
  const std::vector<std::string_view> cases = {
      "",
      "784111777",
      "1994-11-06T08:49:37Z",
      // IMF-fixdate variations.
      " Sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT ",
      "Sun, 06 Nov 1994 08:49:37 GMT\0"sv,
      "Sun, 06 Nov 1994 08:49:37",
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 06 Nov 1994 08:49:37 gmt",
      "Sun, 06 Nov 1994 08:49:37 +0000",
      "sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 nov 1994 08:49:37 GMT",
      "Sun, 06 Foo 1994 08:49:37 GMT",
      "Sunday, 06 Nov 1994 08:49:37 GMT",
      "Sun,  06 Nov 1994 08:49:37 GMT",
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "Sun, +6 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 94 08:49:37 GMT",
      "Sun, 06 Nov 01994 08:49:37 GMT",
      "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:3x GMT",
      "Sun, 06 Nov 1994 08:49",
      // Dates and times that do not exist.
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Wed, 31 Nov 1994 08:49:37 GMT",
      "Thu, 29 Feb 1900 00:00:00 GMT",
      "Wed, 30 Feb 2000 00:00:00 GMT",
      "Sun, 32 Dec 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:61 GMT",
      // RFC 850 variations.
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sun, 06-Nov-94 08:49:37 GMT",
      "Sunday, 06-Nov-94 08:49:37",
      "sunday, 06-Nov-94 08:49:37 GMT",
      // asctime variations.
      "Sun Nov 6 08:49:37 1994",
      "Sun Nov  6 08:49:37 1994 GMT",
      "Sun Nov  6 08:49:37 94",
      "Sun Nov  0 08:49:37 1994",
      "Sun, Nov  6 08:49:37 1994",
  };
  for (std::string_view text : cases) {
    // The quotes make leading and trailing spaces visible in a failure message.
    EXPECT_EQ(parseHttpDate(text, kNow), std::nullopt) << '"' << text << '"';
  }
}

// The order of calls matters: a first use, a long jump, the next second, then a step back. Going
// back to 0 would fail if the cache refreshed its text only for later seconds.
TEST(HttpDateTest, CachedDateFollowsTheSecondAskedFor) {
  CachedHttpDate cache;
  EXPECT_EQ(cache.at(0), "Thu, 01 Jan 1970 00:00:00 GMT");  // the second it starts out holding
  EXPECT_EQ(cache.at(kNov1994), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(cache.at(kNov1994 + 1), "Sun, 06 Nov 1994 08:49:38 GMT");
  EXPECT_EQ(cache.at(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// The clock may tick between calls, so the date is bounded by a reading on each side instead of
// being compared for equality. Both readings are whole seconds, as is the date.
TEST(HttpDateTest, CurrentDateIsTheClockTime) {
  std::int64_t before = vorna::unixSeconds();
  std::string_view now = currentHttpDate();
  std::int64_t after = vorna::unixSeconds();
  auto parsed = parseHttpDate(now);
  // Guards the dereferences below, which need a parsed value.
  ASSERT_TRUE(parsed.has_value()) << now;
  EXPECT_GE(*parsed, before);
  EXPECT_LE(*parsed, after);
}

}  // namespace
}  // namespace vorna::net

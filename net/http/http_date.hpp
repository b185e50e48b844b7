#pragma once
// HTTP-date (RFC 9110 section 5.6.7): writing the preferred IMF-fixdate form, e.g.
// "Sun, 06 Nov 1994 08:49:37 GMT", and reading it plus the two obsolete forms recipients must
// still accept. Times are Unix seconds; no locale, time zone or shared state is involved.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::net {

// Every IMF-fixdate is exactly this long.
inline constexpr std::size_t kHttpDateLength = 29;

// Writes the IMF-fixdate for `unixSeconds` into out[0..28], with no terminating NUL. Instants
// outside years 0000..9999 are clamped to the nearest one that four year digits can show.
// Does not allocate.
void formatHttpDate(std::int64_t unixSeconds, char out[kHttpDateLength]);

// The same as a string.
std::string httpDate(std::int64_t unixSeconds);

// Reads an HTTP-date in any of its three forms:
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT"
//   asctime      "Sun Nov  6 08:49:37 1994"
// Matching is exact: case-sensitive names, fixed field widths and single spaces, no
// surrounding whitespace, "GMT" as the only zone, and a date and time that exist (second 60
// is allowed for a leap second and counts as the next second). The day name is checked to be
// a day name but not against the date. Returns nothing for any other text.
// RFC 850 years have two digits; they are taken as the year with those digits that lies within
// 50 years of `nowUnixSeconds`, never more than 50 ahead of it.
std::optional<std::int64_t> parseHttpDate(std::string_view text, std::int64_t nowUnixSeconds);

// As above, against the current time.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

// Remembers the IMF-fixdate of the last second it was asked for, so that many calls within one
// second format it once. Not shared between threads.
class CachedHttpDate {
 public:
  CachedHttpDate() { formatHttpDate(second_, text_); }

  // The IMF-fixdate for `unixSeconds`. The view points into this object and holds until the
  // next call with a different second.
  std::string_view at(std::int64_t unixSeconds) {
    if (unixSeconds != second_) {
      formatHttpDate(unixSeconds, text_);
      second_ = unixSeconds;
    }
    return {text_, kHttpDateLength};
  }

 private:
  std::int64_t second_ = 0;
  char text_[kHttpDateLength];
};

// The current time as an IMF-fixdate, for a Date header field, from a cache owned by the calling
// thread. The view holds on this thread until its next call.
std::string_view currentHttpDate();

}  // namespace vorna::net

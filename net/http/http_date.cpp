#include "net/http/http_date.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/clock.hpp"

namespace vorna::net {
namespace {

constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::int64_t kSecondsPerDay = 86400;

constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar. Counts in 400-year eras
// (146097 days each) of years starting on 1 March, so the leap day ends a year.
constexpr std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2;
  std::int64_t era = floorDiv(year, 400);
  std::int64_t yearOfEra = year - era * 400;  // [0, 399]
  std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;  // 719468: days from 0000-03-01 to 1970-01-01
}

struct CivilDate {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// The inverse of daysFromCivil.
constexpr CivilDate civilFromDays(std::int64_t days) {
  days += 719468;
  std::int64_t era = floorDiv(days, 146097);
  std::int64_t dayOfEra = days - era * 146097;  // [0, 146096]
  std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;  // 0 = March
  int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  return {yearOfEra + era * 400 + (month <= 2), month, day};
}

constexpr std::int64_t kFirstFormattable = daysFromCivil(0, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kLastFormattable = daysFromCivil(10000, 1, 1) * kSecondsPerDay - 1;

bool isLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysInMonth(std::int64_t year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

void putDigits(char* out, std::int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// The fields of a date as written, before any range checks.
struct DateFields {
  std::int64_t year = 0;
  int month = 0;  // 1..12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  bool twoDigitYear = false;
};

// Consumes the text front to back; each step either matches and advances or fails.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool literal(std::string_view s) {
    if (!text_.substr(pos_).starts_with(s)) return false;
    pos_ += s.size();
    return true;
  }

  // Exactly `width` ASCII digits.
  template <typename Int>
  bool digits(std::size_t width, Int& value) {
    if (text_.size() - pos_ < width) return false;
    Int v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    value = v;
    pos_ += width;
    return true;
  }

  // One of `names`; stores its index. A name that is a prefix of the text is enough, so the
  // caller's next literal decides between "Sun" and "Sunday".
  template <std::size_t N>
  bool oneOf(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  bool month(int& month) {
    if (!oneOf(kMonthNames, month)) return false;
    ++month;
    return true;
  }

  // hour ":" minute ":" second, two digits each.
  bool timeOfDay(DateFields& f) {
    return digits(2, f.hour) && literal(":") && digits(2, f.minute) && literal(":") &&
           digits(2, f.second);
  }

  bool atEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool scanImfFixdate(std::string_view text, DateFields& f) {
  f = {};
  Scanner s(text);
  int dayName;
  return s.oneOf(kDayNames, dayName) && s.literal(", ") && s.digits(2, f.day) && s.literal(" ") &&
         s.month(f.month) && s.literal(" ") && s.digits(4, f.year) && s.literal(" ") &&
         s.timeOfDay(f) && s.literal(" GMT") && s.atEnd();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool scanRfc850(std::string_view text, DateFields& f) {
  f = {};
  f.twoDigitYear = true;
  Scanner s(text);
  int dayName;
  return s.oneOf(kLongDayNames, dayName) && s.literal(", ") && s.digits(2, f.day) &&
         s.literal("-") && s.month(f.month) && s.literal("-") && s.digits(2, f.year) &&
         s.literal(" ") && s.timeOfDay(f) && s.literal(" GMT") && s.atEnd();
}

// "Sun Nov  6 08:49:37 1994"; the day is two digits or a space and one digit.
bool scanAsctime(std::string_view text, DateFields& f) {
  f = {};
  Scanner s(text);
  int dayName;
  return s.oneOf(kDayNames, dayName) && s.literal(" ") && s.month(f.month) && s.literal(" ") &&
         (s.literal(" ") ? s.digits(1, f.day) : s.digits(2, f.day)) && s.literal(" ") &&
         s.timeOfDay(f) && s.literal(" ") && s.digits(4, f.year) && s.atEnd();
}

// RFC 9110: a two-digit year that would be more than 50 years in the future means the most
// recent past year with the same last two digits. One 50 or more years back is moved a century
// on, so the result always falls in (now - 50, now + 50].
std::int64_t expandTwoDigitYear(std::int64_t twoDigits, std::int64_t nowUnixSeconds) {
  // Clamped so that an absurd "now" cannot push the arithmetic below out of range.
  std::int64_t now = std::clamp(nowUnixSeconds, kFirstFormattable, kLastFormattable);
  std::int64_t nowYear = civilFromDays(floorDiv(now, kSecondsPerDay)).year;
  std::int64_t year = floorDiv(nowYear, 100) * 100 + twoDigits;
  if (year > nowYear + 50) year -= 100;
  if (year <= nowYear - 50) year += 100;
  return year;
}

template <typename NowFn>
std::optional<std::int64_t> parseWith(std::string_view text, NowFn now) {
  DateFields f;
  if (!scanImfFixdate(text, f) && !scanAsctime(text, f) && !scanRfc850(text, f)) {
    return std::nullopt;
  }
  if (f.twoDigitYear) f.year = expandTwoDigitYear(f.year, now());
  if (f.day < 1 || f.day > daysInMonth(f.year, f.month) || f.hour > 23 || f.minute > 59 ||
      f.second > 60) {
    return std::nullopt;
  }
  return daysFromCivil(f.year, f.month, f.day) * kSecondsPerDay + f.hour * 3600 + f.minute * 60 +
         f.second;
}

}  // namespace

void formatHttpDate(std::int64_t unixSeconds, char out[kHttpDateLength]) {
  std::int64_t t = std::clamp(unixSeconds, kFirstFormattable, kLastFormattable);
  std::int64_t days = floorDiv(t, kSecondsPerDay);
  std::int64_t secondOfDay = t - days * kSecondsPerDay;
  CivilDate date = civilFromDays(days);
  // 1970-01-01 was a Thursday (index 4); the +11 keeps the remainder of a negative day positive.
  std::size_t weekday = static_cast<std::size_t>((days % 7 + 11) % 7);

  std::memcpy(out, kDayNames[weekday].data(), 3);
  std::memcpy(out + 3, ", ", 2);
  putDigits(out + 5, date.day, 2);
  out[7] = ' ';
  std::memcpy(out + 8, kMonthNames[static_cast<std::size_t>(date.month - 1)].data(), 3);
  out[11] = ' ';
  putDigits(out + 12, date.year, 4);
  out[16] = ' ';
  putDigits(out + 17, secondOfDay / 3600, 2);
  out[19] = ':';
  putDigits(out + 20, secondOfDay / 60 % 60, 2);
  out[22] = ':';
  putDigits(out + 23, secondOfDay % 60, 2);
  std::memcpy(out + 25, " GMT", 4);
}

std::string httpDate(std::int64_t unixSeconds) {
  std::string text(kHttpDateLength, '\0');
  formatHttpDate(unixSeconds, text.data());
  return text;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text, std::int64_t nowUnixSeconds) {
  return parseWith(text, [nowUnixSeconds] { return nowUnixSeconds; });
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  // The clock is read only for an RFC 850 date.
  return parseWith(text, [] { return vorna::unixSeconds(); });
}

std::string_view currentHttpDate() {
  thread_local CachedHttpDate cache;
  return cache.at(vorna::unixSeconds());
}

}  // namespace vorna::net

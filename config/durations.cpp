/*
 * Converts duration texts to signed nanosecond counts and back. Parsing adds up number and unit
 * groups from left to right in 128-bit arithmetic and checks the range as it goes, so "2m30s"
 * becomes 120 s plus 30 s. Formatting works on the unsigned magnitude and puts the sign in front.
 */
#include "config/durations.hpp"

#include <array>
#include <limits>
#include <utility>

namespace vorna {
namespace {

using Wide = __int128;

constexpr std::array<std::pair<std::string_view, std::int64_t>, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Writes `value / scale` in decimal with the fraction's trailing zeros removed.
std::string decimalText(std::uint64_t value, std::uint64_t scale) {
  std::string text = std::to_string(value / scale);
  std::uint64_t rest = value % scale;
  if (rest == 0) return text;
  std::string fraction;
  // Goes digit by digit so that zeros after the point survive: 1'050'000 over 1'000'000 leaves
  // 50'000, giving "050000" and, once trimmed, "1.05". `scale` must be a power of ten.
  for (std::uint64_t digit = scale / 10; digit > 0; digit /= 10) {
    fraction += static_cast<char>('0' + rest / digit);
    rest %= digit;
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return text + "." + fraction;
}

}  // namespace

std::optional<std::int64_t> parseDuration(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" are accepted too.
  if (text == "0") return 0;
  if (text.empty()) return std::nullopt;

  // The magnitude may reach 2^63 only for a negative total.
  const Wide limit = Wide(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  Wide total = 0;
  while (!text.empty()) {
    Wide whole = 0;
    std::size_t wholeDigits = 0;
    while (!text.empty() && isDigit(text[0])) {
      whole = whole * 10 + (text[0] - '0');
      // Checked at each digit, so `whole` stays within 2^63 and its product with the largest unit,
      // below 2^42, fits 128 bits.
      if (whole > limit) return std::nullopt;
      ++wholeDigits;
      text.remove_prefix(1);
    }
    Wide fraction = 0;
    Wide scale = 1;
    std::size_t fractionDigits = 0;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      while (!text.empty() && isDigit(text[0])) {
        // Digits past the eighteenth cannot change a nanosecond count; they are read and dropped.
        if (fractionDigits < 18) {
          fraction = fraction * 10 + (text[0] - '0');
          scale *= 10;
        }
        ++fractionDigits;
        text.remove_prefix(1);
      }
    }
    // Refuses "." and "h", while ".5s" and "1.s" each have a digit and pass.
    if (wholeDigits == 0 && fractionDigits == 0) return std::nullopt;

    // The list puts "ms" before "m", so the first unit that matches is the right one.
    std::int64_t unit = 0;
    for (const auto& [name, nanos] : kUnits) {
      if (text.starts_with(name)) {
        unit = nanos;
        text.remove_prefix(name.size());
        break;
      }
    }
    // A number without a unit, such as "5" or the end of "1m30", stops here.
    if (unit == 0) return std::nullopt;

    // Multiplying before dividing keeps the precision: "1.5s" gives 1 * 10^9 + 5 * 10^9 / 10 =
    // 1'500'000'000.
    total += whole * unit + fraction * unit / scale;
    if (total > limit) return std::nullopt;
  }
  return static_cast<std::int64_t>(negative ? -total : total);
}

std::string durationText(std::int64_t nanos) {
  if (nanos == 0) return "0s";
  std::string sign = nanos < 0 ? "-" : "";
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude has no
  // signed counterpart.
  std::uint64_t value =
      nanos < 0 ? 0 - static_cast<std::uint64_t>(nanos) : static_cast<std::uint64_t>(nanos);
  constexpr std::uint64_t second = 1'000'000'000;
  if (value < second) return sign + decimalText(value, 1'000'000) + "ms";
  std::string text = sign;
  const std::uint64_t hours = value / (3600 * second);
  const std::uint64_t minutes = value / (60 * second) % 60;
  if (hours > 0) text += std::to_string(hours) + "h";
  // Zero minutes are written once hours are present: 3'605.5 s gives "1h0m5.5s".
  if (hours > 0 || minutes > 0) text += std::to_string(minutes) + "m";
  return text + decimalText(value % (60 * second), second) + "s";
}

}  // namespace vorna

#pragma once
// Whole numbers as the console and the configuration file write them.
#include <charconv>
#include <optional>
#include <string_view>

namespace vorna::config {

// Decimal digits with an optional leading "+" or "-", within the range of Int; no spaces.
template <class Int>
std::optional<Int> parseWholeNumber(std::string_view text) {
  const bool plus = !text.empty() && text[0] == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || text[0] == '+' || (plus && text[0] == '-')) return std::nullopt;
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace vorna::config

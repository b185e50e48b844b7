/*
 * Turns the operator's list into ranges and tests addresses against them. Parsing splits at
 * commas, trims each entry and stops at the first bad one, so a list is accepted whole or not at
 * all. Entries and tested addresses pass through the same 16-byte mapping, which lets one
 * bit-prefix comparison serve both families.
 */
#include "net/http/trusted_proxies.hpp"

#include <charconv>

namespace vorna::net {
namespace {

std::array<std::uint8_t, 16> mappedBytes(const asio::ip::address& address) {
  if (address.is_v4()) {
    return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
  }
  return address.to_v6().to_bytes();
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether the first `bits` bits of `a` and `b` agree.
bool samePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                unsigned bits) {
  std::size_t whole = bits / 8;
  for (std::size_t i = 0; i < whole; ++i) {
    if (a[i] != b[i]) return false;
  }
  unsigned rest = bits % 8;
  // Returning here also keeps a 128-bit prefix from reading a[16], past the end of the array.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

std::optional<TrustedProxies::Range> TrustedProxies::parseRange(std::string_view entry) {
  const std::size_t slash = entry.find('/');
  const std::string_view addressText = entry.substr(0, slash);
  // A zone ("fe80::1%eth0") names no range of sources.
  if (addressText.empty() || addressText.find('%') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(addressText), ec);
  if (ec) return std::nullopt;
  const unsigned familyBits = address.is_v4() ? 32 : 128;
  // An entry without a slash keeps the full width and so matches a single address.
  unsigned prefix = familyBits;
  if (slash != std::string_view::npos) {
    const std::string_view prefixText = entry.substr(slash + 1);
    const char* last = prefixText.data() + prefixText.size();
    auto [end, pec] = std::from_chars(prefixText.data(), last, prefix);
    if (prefixText.empty() || pec != std::errc() || end != last || prefix > familyBits) {
      return std::nullopt;
    }
  }
  // An IPv4 prefix moves past the 96 mapped bits: /8 becomes 104. Host bits stay in the network,
  // but samePrefix never compares them.
  return Range{mappedBytes(address), prefix + (128 - familyBits)};
}

std::optional<TrustedProxies> TrustedProxies::parse(std::string_view list, std::string& error) {
  TrustedProxies trusted;
  for (;;) {
    const std::size_t comma = list.find(',');
    // An empty list or a trailing comma yields an empty entry, which parseRange refuses.
    const std::string_view entry = trimBlanks(list.substr(0, comma));
    std::optional<Range> range = parseRange(entry);
    if (!range) {
      error = "not an address or range: \"" + std::string(entry) + "\"";
      return std::nullopt;
    }
    trusted.ranges_.push_back(*range);
    if (comma == std::string_view::npos) return trusted;
    list.remove_prefix(comma + 1);
  }
}

bool TrustedProxies::contains(const asio::ip::address& address) const {
  const std::array<std::uint8_t, 16> bytes = mappedBytes(address);
  for (const Range& range : ranges_) {
    if (samePrefix(bytes, range.network, range.prefixBits)) return true;
  }
  return false;
}

}  // namespace vorna::net

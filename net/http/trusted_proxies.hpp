#pragma once
// The sources allowed to open connections with a PROXY protocol header: single addresses and
// CIDR ranges, IPv4 and IPv6, as the operator lists them ("127.0.0.1,10.0.0.0/8,::1").
#include <array>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::net {

class TrustedProxies {
 public:
  // Reads a comma-separated list; blanks around an entry are ignored. Returns nullopt and sets
  // `error` to a one-line reason when an entry is not an address or a range.
  static std::optional<TrustedProxies> parse(std::string_view list, std::string& error);

  // Whether `address` lies in a listed range; an IPv4-mapped IPv6 address counts as IPv4.
  bool contains(const asio::ip::address& address) const;

 private:
  // IPv4 is kept in its IPv4-mapped IPv6 form, with the prefix length counted from there, so
  // both families match in one comparison.
  struct Range {
    std::array<std::uint8_t, 16> network{};
    unsigned prefixBits = 0;
  };
  static std::optional<Range> parseRange(std::string_view entry);

  std::vector<Range> ranges_;
};

}  // namespace vorna::net

// The trusted sources of PROXY protocol headers: lists as operators write them, and which peer
// addresses (as the listener sees them, IPv4 possibly mapped into IPv6) they let in.
#include "net/http/trusted_proxies.hpp"

#include <gtest/gtest.h>

namespace vorna::net {
namespace {

TEST(TrustedProxies, AddressesAndRangesOfBothFamilies) {
  std::string error;
  auto trusted =
      TrustedProxies::parse(" 127.0.0.1 ,10.0.0.0/8,2001:db8:100::/40,::1,192.0.2.7/31", error);
  ASSERT_TRUE(trusted) << error;
  struct Case {
    const char* peer;
    bool trusted;
  };
  const Case cases[] = {
      {"127.0.0.1", true},         // a listed address
      {"::ffff:127.0.0.1", true},  // the same on the dual-stack listener
      {"127.0.0.2", false},        // its neighbour
      {"10.255.1.2", true},        // inside a /8
      {"::ffff:10.0.0.1", true},   // inside it, mapped
      {"11.0.0.1", false},         // just outside
      {"192.0.2.6", true},         // host bits of a range's address do not matter
      {"192.0.2.7", true},         // the other one of the /31
      {"192.0.2.8", false},        // outside the /31
      {"::1", true},               // a listed IPv6 address
      {"::2", false},              // its neighbour
      {"2001:db8:1ff::9", true},   // inside a /40
      {"2001:db8:200::9", false},  // just outside
      {"::a00:1", false},          // IPv4-compatible, not mapped: another address
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trusted->contains(asio::ip::make_address(c.peer)), c.trusted) << c.peer;
  }
}

TEST(TrustedProxies, EveryAddressBehindAZeroPrefix) {
  std::string error;
  auto v4 = TrustedProxies::parse("0.0.0.0/0", error);
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->contains(asio::ip::make_address("203.0.113.9")));
  EXPECT_FALSE(v4->contains(asio::ip::make_address("2001:db8::1")));
  auto v6 = TrustedProxies::parse("::/0", error);
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->contains(asio::ip::make_address("2001:db8::1")));
  EXPECT_TRUE(v6->contains(asio::ip::make_address("203.0.113.9")));
}

TEST(TrustedProxies, EntriesThatAreNoAddressStopTheList) {
  for (const char* list :
       {"", "127.0.0.1,", "localhost", "10.0.0.0/33", "::1/129", "10.0.0.0/", "10.0.0.0/8x",
        "10.0.0.0/-1", "10.0.0.0/+8", "fe80::1%eth0", "1.2.3", "127.0.0.1;10.0.0.1"}) {
    std::string error;
    EXPECT_FALSE(TrustedProxies::parse(list, error)) << list;
    EXPECT_NE(error.find("not an address or range"), std::string::npos) << list;
  }
}

}  // namespace
}  // namespace vorna::net

/*
 * Checks two address helpers: ipAddr, which reduces a peer's text to its bare address, and
 * guard::extendDenial, which raises a count in the shared deniedIps table only for an address
 * already listed there.
 */
#include "net/http/peer_address.hpp"

#include <gtest/gtest.h>

#include "guard/denials.hpp"
#include "support/test_support.hpp"

namespace vorna::net {
namespace {

TEST(PeerAddress, IpAddrTakesThePortOff) {
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.7:443", "203.0.113.7"}, {"[2001:db8::1]:443", "2001:db8::1"},
      {"[2001:db8::1", "2001:db8::1"},    {"2001:db8::1", "2001:db8::1"},
      {"127.0.0.1", "127.0.0.1"},         {"[::ffff:1.2.3.4]:80", "::ffff:1.2.3.4"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ipAddr(in), out) << in;
}

TEST(Denials, ExtendOnlyListedAddresses) {
  SharedTables shared;
  Tables& tables = test::unguarded(shared);
  tables.deniedIps["10.0.0.1"] = 1000;
  EXPECT_TRUE(guard::extendDenial(shared, "10.0.0.1"));
  EXPECT_TRUE(guard::extendDenial(shared, "10.0.0.1"));
  EXPECT_EQ(tables.deniedIps["10.0.0.1"], 1002);
  EXPECT_FALSE(guard::extendDenial(shared, "10.0.0.2"));
  // Asked with count, since operator[] would itself insert the missing address.
  EXPECT_EQ(tables.deniedIps.count("10.0.0.2"), 0u);
}

}  // namespace
}  // namespace vorna::net

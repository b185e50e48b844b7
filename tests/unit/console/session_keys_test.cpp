/*
 * Checks the form and uniqueness of generated session keys, and that secrets match only byte for
 * byte.
 */
#include "console/session_keys.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/text.hpp"

namespace vorna::console {
namespace {

TEST(SessionKeys, SixtyFourLowerHexDigitsNeverRepeated) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string key = newSessionKey();
    ASSERT_EQ(key.size(), 64u);
    ASSERT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    // insert() yields false for a key already seen, so one repeat among the 1000 fails the test.
    ASSERT_TRUE(seen.insert(key).second) << key;
  }
}

TEST(SameSecret, EqualOnlyWhenEveryByteAndTheLengthMatch) {
  struct Case {
    std::string_view given, secret;
    bool same;
  };
  // A prefix, a trailing space or one empty side must not match.
  for (const Case& c :
       {Case{"Rolqe", "Rolqe", true}, Case{"", "", true}, Case{"rolqe", "Rolqe", false},
        Case{"Rolq", "Rolqe", false}, Case{"Rolqe ", "Rolqe", false}, Case{"", "Rolqe", false},
        Case{"Rolqe", "", false}}) {
    EXPECT_EQ(sameSecret(c.given, c.secret), c.same) << c.given << " / " << c.secret;
  }
}

}  // namespace
}  // namespace vorna::console

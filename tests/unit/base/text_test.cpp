#include "base/text.hpp"

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(Text, HexValueAtTheEdgesOfEachDigitRange) {
  struct Case {
    char c;
    int value;
  };
  const Case cases[] = {
      {'0', 0},  {'9', 9},   {'a', 10}, {'f', 15},    {'A', 10},    {'F', 15},
      {'/', -1}, {':', -1},  {'`', -1}, {'g', -1},    {'@', -1},    {'G', -1},
      {' ', -1}, {'\0', -1}, {'x', -1}, {'\xb0', -1}, {'\xe1', -1},
  };
  for (const Case& c : cases) EXPECT_EQ(hexValue(c.c), c.value) << static_cast<int>(c.c);
}

TEST(Text, CaseFoldingTouchesAsciiLettersOnly) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"", "", true},
      {"Host", "Hosts", false},
      {"@[\\]^_", "`{|}~\x7f", false},  // 32 apart, but not letters
      {"\xc3\x84", "\xc3\xa4", false},  // "Ä" and "ä": not ASCII
      {"\xc4", "\xe4", false},          // Latin-1 bytes 32 apart
  };
  for (const Case& c : cases) EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal) << c.a;

  EXPECT_EQ(lowerCaseAscii("AZaz@[`{\xc4-WWW.Example.ORG"), "azaz@[`{\xc4-www.example.org");
  std::string text = "MiXeD.HTML";
  toLowerAscii(text);
  EXPECT_EQ(text, "mixed.html");
}

}  // namespace
}  // namespace vorna

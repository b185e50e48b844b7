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
      // Eight bytes and more go a word at a time, the last word overlapping.
      {"ABCDEFGH", "abcdefgh", true},
      {"ACCEPT-ENCODING", "accept-encoding", true},
      {"If-Modified-Since", "If-Modified-Sincf", false},
      {"Content-Type@[\\]^_", "content-type`{|}~\x7f", false},
      {"X-Forwarded-For-\xc4", "x-forwarded-for-\xe4", false},
  };
  for (const Case& c : cases) EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal) << c.a;

  // Within a word, every pair of bytes compares as the byte-wise folding says.
  for (int x = 0; x < 256; ++x) {
    for (int y = 0; y < 256; ++y) {
      std::string a = "Word-Key", b = "word-key";
      a[5] = static_cast<char>(x);
      b[5] = static_cast<char>(y);
      const bool expected = lowerAscii(static_cast<char>(x)) == lowerAscii(static_cast<char>(y));
      ASSERT_EQ(equalsIgnoreCase(a, b), expected) << x << " " << y;
    }
    std::string word = "Word-Key";
    word[5] = static_cast<char>(x);
    toLowerAscii(word);
    ASSERT_EQ(word, std::string("word-") + lowerAscii(static_cast<char>(x)) + "ey") << x;
  }

  EXPECT_EQ(lowerCaseAscii("AZaz@[`{\xc4-WWW.Example.ORG"), "azaz@[`{\xc4-www.example.org");
  std::string text = "MiXeD.HTML";
  toLowerAscii(text);
  EXPECT_EQ(text, "mixed.html");
}

}  // namespace
}  // namespace vorna

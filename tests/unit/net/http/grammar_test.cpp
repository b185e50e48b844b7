#include "net/http/grammar.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorna::net {
namespace {

TEST(Grammar, TokenBytesAreExactlyTchar) {
  // Every byte is checked against the set as RFC 9110 section 5.6.2 lists it.
  constexpr std::string_view kTchar =
      "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(isTokenByte(c), kTchar.find(c) != std::string_view::npos) << b;
  }
}

TEST(Grammar, NamesAndValues) {
  struct Case {
    std::string_view text;
    bool token;
    bool writableName;
    bool fieldValue;
  };
  const Case cases[] = {
      {"Content-Type", true, true, true},
      {"", false, false, true},
      {"(odd)", false, true, true},  // not a token, but harmless on the wire
      {"a:b", false, false, true},
      {"two words", false, false, true},
      {"tab\tin", false, false, true},
      {"line\r\nbreak", false, false, false},
      {std::string_view("nul\0", 4), false, false, false},
      {"del\x7f", false, false, false},
      {"caf\xc3\xa9", false, false, true},  // obs-text is a value, not a name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isToken(c.text), c.token) << c.text;
    EXPECT_EQ(isWritableFieldName(c.text), c.writableName) << c.text;
    EXPECT_EQ(isFieldValue(c.text), c.fieldValue) << c.text;
  }
}

// Names and values of eight bytes and more are checked a word at a time: every byte value, at
// every place of a word, must give what the byte-wise rules give.
TEST(Grammar, WordChecksAgreeWithTheByteRules) {
  const auto valueByte = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); };
  const auto nameByte = [](unsigned char c) { return c > 0x20 && c < 0x7f && c != ':'; };
  for (int b = 0; b < 256; ++b) {
    for (std::size_t at : {0u, 3u, 7u, 8u, 12u}) {
      std::string text = "Xyz-Abcd-Efgh";  // 13 bytes: one word and a tail
      text[at] = static_cast<char>(b);
      const auto c = static_cast<unsigned char>(b);
      ASSERT_EQ(isFieldValue(text), valueByte(c)) << b << " at " << at;
      ASSERT_EQ(isWritableFieldName(text), nameByte(c)) << b << " at " << at;
    }
  }
}

}  // namespace
}  // namespace vorna::net

#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorna {
namespace {

TEST(Utf8, WellFormedTextPassesAndEveryMalformedKindFails) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii; # & -.-", true},
      {"Dirección año €", true},
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xED\x9F\xBF", true},          // U+D7FF, just below the surrogates
      {"\xFF", false},                 // never a UTF-8 byte
      {"\x80", false},                 // continuation without a lead
      {"\xC3", false},                 // truncated
      {"a\xE2\x82", false},            // truncated at the end
      {"\xC0\xAF", false},             // overlong "/"
      {"\xE0\x80\xAF", false},         // overlong "/", three bytes
      {"\xF0\x80\x80\xAF", false},     // overlong "/", four bytes
      {"\xED\xA0\x80", false},         // surrogate U+D800
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xC3\x28", false},             // bad continuation
      {std::string("a\0b", 3), true},  // NUL is valid UTF-8; JSON escapes it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace vorna

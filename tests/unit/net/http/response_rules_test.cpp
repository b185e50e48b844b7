#include "net/http/response_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vorna::net {
namespace {

TEST(ResponseRules, FirstOutputHoldsUpToItsSizeAndNoMore) {
  std::string pending;
  EXPECT_TRUE(holdInFirstOutput(pending, std::string(kFirstOutputBuffer - 1, 'a')));
  EXPECT_TRUE(holdInFirstOutput(pending, "b"));  // exactly full
  EXPECT_EQ(pending.size(), kFirstOutputBuffer);
  EXPECT_FALSE(holdInFirstOutput(pending, "c"));
  EXPECT_EQ(pending.size(), kFirstOutputBuffer);  // what does not fit is left to the caller
  EXPECT_EQ(pending.back(), 'b');
}

TEST(ResponseRules, FieldValuesNeverBreakTheLine) {
  std::string out = "X-Note: ";
  appendFieldValue(out, "one\r\nInjected: yes\rtwo\nthree");
  EXPECT_EQ(out, "X-Note: one  Injected: yes two three");
  appendFieldValue(out, "");
  EXPECT_EQ(out, "X-Note: one  Injected: yes two three");
  // A value with only one kind of line break is rewritten too.
  for (const char* value : {"a\nInjected: yes", "a\rInjected: yes"}) {
    std::string line;
    appendFieldValue(line, value);
    EXPECT_EQ(line, "a Injected: yes") << value;
  }
  // Values are scanned eight bytes at a time, then byte by byte: a break is found wherever it
  // stands, and the bytes next to CR and LF in value (and with the high bit set) are no break.
  for (std::size_t at = 0; at < 20; ++at) {
    for (char brk : {'\r', '\n'}) {
      std::string value(20, 'v');
      value[at] = brk;
      EXPECT_TRUE(hasLineBreak(value)) << at;
      std::string line;
      appendFieldValue(line, value);
      EXPECT_EQ(line, std::string(20, 'v').replace(at, 1, " ")) << at;
    }
  }
  const std::string nearMisses = "\x09\x0b\x0c\x0e\x8a\x8d\xca\xcd\x1a\x1d ab";
  EXPECT_FALSE(hasLineBreak(nearMisses));
  EXPECT_FALSE(hasLineBreak(""));
}

TEST(ResponseRules, DateThenServerUnlessTheHandlerDated) {
  std::vector<std::pair<std::string, std::string>> added;
  auto add = [&added](std::string_view name, std::string_view value) {
    added.emplace_back(name, value);
  };
  HeaderTable header;
  header.set("Content-Type", "text/plain");
  addServerFields(header, "Vorna", add);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].first, "Date");
  EXPECT_EQ(added[0].second.size(), 29u);  // IMF-fixdate
  EXPECT_TRUE(added[0].second.ends_with(" GMT"));
  EXPECT_EQ(added[1], (std::pair<std::string, std::string>("Server", "Vorna")));

  added.clear();
  header.set("date", "Thu, 01 Jan 1970 00:00:00 GMT");
  addServerFields(header, "Vorna", add);
  EXPECT_TRUE(added.empty());
}

}  // namespace
}  // namespace vorna::net

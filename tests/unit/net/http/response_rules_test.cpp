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

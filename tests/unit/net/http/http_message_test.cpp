#include "net/http/http_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vorna::net {
namespace {

TEST(HttpMessage, CanonicalHeaderNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"X-API-KEY", "X-Api-Key"},
      {"host", "Host"},
      {"www-authenticate", "Www-Authenticate"},
      {"a--b", "A--B"},
      {"bad name", "bad name"},
      {"content-type:", "content-type:"},  // refused late: nothing of the fixing stays
      {"x_y", "X_y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonicalHeaderName(in), out) << in;
}

TEST(HttpMessage, HeaderTableSetAddErase) {
  HeaderTable h;
  h.add("Vary", "a");
  h.add("Content-Type", "x");
  h.add("vary", "b");
  EXPECT_EQ(h.count("VARY"), 2u);
  h.set("Vary", "c");  // replaces both, keeps the first position
  EXPECT_EQ(h.count("Vary"), 1u);
  EXPECT_EQ(h.begin()->second, "c");
  EXPECT_EQ(h.get("content-type"), "x");
  h.erase("Content-Type");
  EXPECT_FALSE(h.has("Content-Type"));
  EXPECT_EQ(h.find("Missing"), nullptr);
  EXPECT_EQ(h.get("Missing"), "");
}

// Cleared tables keep their strings as spare storage, and tables that go away hand them to
// the next table filled on the thread: no spare field may ever show through.
TEST(HttpMessage, ReusedHeaderTablesShowOnlyTheirOwnFields) {
  auto fields = [](const HeaderTable& h) {
    std::vector<std::pair<std::string, std::string>> out(h.begin(), h.end());
    return out;
  };
  using Fields = std::vector<std::pair<std::string, std::string>>;

  HeaderTable h;
  h.add("A", "1");
  h.add("B", "2");
  h.add("a", "3");
  h.add("C", "4");
  h.erase("a");  // the dropped fields go behind the kept ones, which keep their order
  EXPECT_EQ(fields(h), (Fields{{"B", "2"}, {"C", "4"}}));
  h.set("B", "5");
  h.add("D", "6");
  EXPECT_EQ(fields(h), (Fields{{"B", "5"}, {"C", "4"}, {"D", "6"}}));
  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.find("C"), nullptr);
  h.addCanonical("x-long-header-name-beyond-the-short-string", "v");
  EXPECT_EQ(fields(h), (Fields{{"X-Long-Header-Name-Beyond-The-Short-String", "v"}}));

  HeaderTable copy = h;
  HeaderTable moved = std::move(h);
  EXPECT_TRUE(h.empty());  // NOLINT(bugprone-use-after-move): a moved-from table is empty
  EXPECT_EQ(h.begin(), h.end());
  EXPECT_EQ(fields(copy), fields(moved));
  h.add("E", "7");  // still usable
  EXPECT_EQ(fields(h), (Fields{{"E", "7"}}));

  {
    HeaderTable gone;
    for (int i = 0; i < 8; ++i) gone.add("Name" + std::to_string(i), std::string(100, 'v'));
  }
  HeaderTable next;  // may take the strings of `gone`
  EXPECT_TRUE(next.empty());
  next.add("F", "8");
  EXPECT_EQ(fields(next), (Fields{{"F", "8"}}));
  EXPECT_EQ(next.size(), 1u);
  EXPECT_EQ(next.count("Name0"), 0u);
}

}  // namespace
}  // namespace vorna::net

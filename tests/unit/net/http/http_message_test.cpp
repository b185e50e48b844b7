#include "net/http/http_message.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorna::net

/*
 * Checks the parsers for Content-Type and Content-Disposition values with tables of input and
 * expected result. Both parsers return an optional holding a type and a sorted parameter map, and
 * differ in the type they accept: one wants a type and subtype around a slash, the other a single
 * token. The last test covers the encoded `filename*` parameter, which is folded into plain
 * `filename`.
 */
#include "http/media_type.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vorna::net {
namespace {

using Params = std::map<std::string, std::string, std::less<>>;

struct GoodCase {
  std::string text;
  std::string type;
  Params params;
};

TEST(MediaTypeTest, ParsesTypeAndParameters) {
  // The type and the parameter names are lowered, but values keep their case: "Charset=UTF-8" is
  // stored as "charset" with "UTF-8". Inside quotes a backslash stands for the character after it,
  // so `x\"y\\z` is read as x"y\z. Empty parameters between semicolons are skipped.
  const std::vector<GoodCase> cases = {
      {"text/html", "text/html", {}},
      {"Text/HTML; Charset=UTF-8", "text/html", {{"charset", "UTF-8"}}},
      {"  multipart/form-data ;\tboundary = xyz ; a=\"b c\"  ",
       "multipart/form-data",
       {{"boundary", "xyz"}, {"a", "b c"}}},
      {R"(a/b; q="x\"y\\z")", "a/b", {{"q", "x\"y\\z"}}},
      {"a/b; empty=\"\"", "a/b", {{"empty", ""}}},
      {"a/b;", "a/b", {}},
      {"a/b;; c=d;", "a/b", {{"c", "d"}}},
      {"application/vnd.x+json; v=1.0", "application/vnd.x+json", {{"v", "1.0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseMediaType(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->type, c.type);
    EXPECT_EQ(parsed->params, c.params);
  }
}

TEST(MediaTypeTest, RejectsMalformedValues) {
  // An unquoted empty value is refused while `empty=""` above is accepted. "charset=a; Charset=b"
  // fails because names are compared after lowering, which makes it a duplicate, and "x=a/b" fails
  // because a slash needs quotes.
  const std::vector<std::string> cases = {
      "",
      "   ",
      "text",
      "text/",
      "/html",
      "text /html",
      "text/ html",
      "te(x)t/html",
      "text/html charset=utf-8",
      "text/html; charset",
      "text/html; charset=",
      "text/html; =utf-8",
      "text/html; charset=\"utf-8",
      "text/html; charset=\"utf-8\\",
      "text/html; charset=utf 8",
      "text/html; charset=a; Charset=b",
      "text/html; x=\"a\nb\"",
      "text/html; x=a/b",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(parseMediaType(text, &error).has_value());
    EXPECT_FALSE(error.empty());
  }
}

TEST(DispositionTest, ParsesSingleTokenType) {
  auto parsed = parseDisposition(R"(Form-Data; name="field 1"; filename="a b.txt")");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->type, "form-data");
  EXPECT_EQ(parsed->params, (Params{{"name", "field 1"}, {"filename", "a b.txt"}}));

  EXPECT_FALSE(parseDisposition("form/data; name=x").has_value());
  EXPECT_FALSE(parseDisposition("form-data; name=x; NAME=y").has_value());
  // The same text parses as a disposition, but as a media type it lacks the slash.
  EXPECT_FALSE(parseMediaType("form-data; name=x").has_value());
}

TEST(DispositionTest, ExtendedFilenameIsDecodedAndWins) {
  struct Case {
    std::string text;
    std::optional<std::string> filename;  // nullopt: no filename parameter at all
  };
  // The form is charset, quote, optional language, quote, percent-encoded bytes. It beats the
  // plain name in either order. %e2 is outside ASCII, so under us-ascii that value is unusable.
  const std::vector<Case> cases = {
      {"form-data; filename*=UTF-8''%e2%82%ac%20rates.txt", "\xe2\x82\xac rates.txt"},
      {"form-data; filename=\"plain.txt\"; filename*=utf-8'en'%E2%82%AC.txt", "\xe2\x82\xac.txt"},
      {"form-data; filename*=UTF-8''%e2%82%ac.txt; filename=\"plain.txt\"", "\xe2\x82\xac.txt"},
      {"form-data; filename*=us-ascii''a%20b", "a b"},
      {"form-data; filename*=\"UTF-8''quoted%21\"", "quoted!"},
      // Not usable: the plain value stays, or there is none.
      {"form-data; filename=\"plain.txt\"; filename*=iso-8859-1''%a4.txt", "plain.txt"},
      {"form-data; filename=\"plain.txt\"; filename*=us-ascii''%e2.txt", "plain.txt"},
      {"form-data; filename=\"plain.txt\"; filename*=UTF-8''%zz", "plain.txt"},
      {"form-data; filename=\"plain.txt\"; filename*=UTF-8''%e", "plain.txt"},
      {"form-data; filename*=no-quotes", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseDisposition(c.text);
    // An unusable extended value does not fail the parse; the other parameters survive.
    ASSERT_TRUE(parsed.has_value());
    auto it = parsed->params.find("filename");
    if (!c.filename) {
      EXPECT_EQ(it, parsed->params.end());
      continue;
    }
    ASSERT_NE(it, parsed->params.end());
    EXPECT_EQ(it->second, *c.filename);
    EXPECT_FALSE(parsed->params.contains("filename*"));
  }
  // Repeating the extended parameter is still a duplicate and rejects the whole value.
  EXPECT_FALSE(parseDisposition("form-data; filename*=UTF-8''a; filename*=UTF-8''b").has_value());
}

}  // namespace
}  // namespace vorna::net

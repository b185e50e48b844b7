/*
 * Checks how conditional request headers decide whether a request proceeds, is answered as not
 * modified, or fails. The tests build up from comparing two entity tags, through matching a tag
 * against a header's list, to evaluating whole requests. The last one is a table: each row
 * supplies a method, headers and the resource's modification time and tag, and names the expected
 * outcome. A request that proceeds also reports whether its Range may still be honoured.
 */
#include "http/conditional_requests.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vorna::net {
namespace {

using Kind = ConditionalOutcome::Kind;

constexpr std::int64_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* kAtModified = "Sun, 06 Nov 1994 08:49:37 GMT";
// One second either side of kModified, the smallest step an HTTP date can express, so the cases
// test the exact boundary of each date comparison.
constexpr const char* kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* kAfter = "Sun, 06 Nov 1994 08:49:38 GMT";

TEST(ConditionalRequestsTest, EntityTagComparison) {
  // A strong match needs two identical tags without the W/ prefix, while a weak match ignores the
  // prefix. A malformed tag matches nothing, not even itself: a missing quote, no quotes at all, a
  // trailing space or a lower-case w/ fails both comparisons.
  struct Case {
    const char* a;
    const char* b;
    bool strong;
    bool weak;
  };
  // The comparison table of RFC 9110 section 8.8.3.2, and malformed tags.
  const std::vector<Case> cases = {
      {"W/\"1\"", "W/\"1\"", false, true},
      {"W/\"1\"", "W/\"2\"", false, false},
      {"W/\"1\"", "\"1\"", false, true},
      {"\"1\"", "\"1\"", true, true},
      {"\"\"", "\"\"", true, true},
      {"\"1", "\"1", false, false},
      {"1", "1", false, false},
      {"\"1\" ", "\"1\"", false, false},
      {"w/\"1\"", "\"1\"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(strongEtagMatch(c.a, c.b), c.strong);
    EXPECT_EQ(weakEtagMatch(c.a, c.b), c.weak);
  }
}

// The last argument asks for strong comparison: W/"a" in the list misses "a" when it is true, and
// would hit when it is false. "*" matches even a resource without a tag, whereas a listed tag
// never matches an empty one. Empty members between commas are skipped, but in the last case "bad"
// stops the scan before the valid "a" is reached.
TEST(ConditionalRequestsTest, EntityTagLists) {
  EXPECT_TRUE(etagListMatches("*", "", true));
  EXPECT_TRUE(etagListMatches("\"x\", \"a\"", "\"a\"", true));
  EXPECT_TRUE(etagListMatches(" ,\"x\",,W/\"a\"", "\"a\"", false));
  EXPECT_FALSE(etagListMatches("W/\"a\"", "\"a\"", true));
  EXPECT_FALSE(etagListMatches("\"a\"", "", false));
  // A malformed member ends the list.
  EXPECT_FALSE(etagListMatches("bad, \"a\"", "\"a\"", false));
}

// The headers are a list of pairs and not a map, so a row can repeat a name. A missing modified
// value means the resource has no known time, and an empty etag means it has no tag.
struct ConditionalCase {
  const char* name;
  const char* method;
  std::vector<std::pair<const char*, const char*>> headers;
  std::optional<std::int64_t> modified;
  const char* etag;
  Kind kind;
  // Compared only when kind is Proceed; in the other rows the value has no effect.
  bool honourRange;
};

// Several rows carry two conditions to show which one decides. In "412 before 304", If-Match fails
// for lack of a tag before If-None-Match "*" could answer NotModified. In "none-match hides
// modified-since", kAfter alone would give NotModified, but the presence of If-None-Match keeps it
// from being read. A blank If-Match counts as absent, so the If-Unmodified-Since beside it is
// evaluated and fails, the resource being one second newer.
TEST(ConditionalRequestsTest, EvaluatesInTheOrderOfRfc9110) {
  const std::optional<std::int64_t> m = kModified;
  const std::optional<std::int64_t> none;
  // Unreadable dates act differently by header: in If-Modified-Since and If-Unmodified-Since they
  // void the condition, while in If-Range they drop the Range and the request still proceeds. A
  // later date also differs: it satisfies If-Modified-Since as unchanged, but If-Range accepts
  // only the exact time. Where a row has no Range header, a true honourRange just means that no
  // condition ruled one out.
  const std::vector<ConditionalCase> cases = {
      {"no conditions", "GET", {}, m, "", Kind::Proceed, true},

      // If-Match: with no entity tag only "*" passes.
      {"if-match star", "GET", {{"If-Match", "*"}}, m, "", Kind::Proceed, true},
      {"if-match without etag", "GET", {{"If-Match", "\"a\""}}, m, "", Kind::Failed, false},
      {"if-match strong hit",
       "PUT",
       {{"If-Match", "\"x\", \"a\""}},
       m,
       "\"a\"",
       Kind::Proceed,
       true},
      {"if-match weak tag", "GET", {{"If-Match", "W/\"a\""}}, m, "W/\"a\"", Kind::Failed, false},
      {"if-match over two lines",
       "GET",
       {{"If-Match", "\"x\""}, {"If-Match", "\"a\""}},
       m,
       "\"a\"",
       Kind::Proceed,
       true},
      {"empty if-match is absent",
       "GET",
       {{"If-Match", " "}, {"If-Unmodified-Since", kBefore}},
       m,
       "",
       Kind::Failed,
       false},

      // If-Unmodified-Since, only without If-Match.
      {"unmodified since before",
       "GET",
       {{"If-Unmodified-Since", kBefore}},
       m,
       "",
       Kind::Failed,
       false},
      {"unmodified since same",
       "GET",
       {{"If-Unmodified-Since", kAtModified}},
       m,
       "",
       Kind::Proceed,
       true},
      {"unmodified since bad date",
       "GET",
       {{"If-Unmodified-Since", "yesterday"}},
       m,
       "",
       Kind::Proceed,
       true},
      {"unmodified since, no time",
       "GET",
       {{"If-Unmodified-Since", kBefore}},
       none,
       "",
       Kind::Proceed,
       true},
      {"if-match wins over unmodified",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", kBefore}},
       m,
       "",
       Kind::Proceed,
       true},

      // If-None-Match: 304 for GET and HEAD, 412 otherwise; weak comparison.
      {"none-match star get", "GET", {{"If-None-Match", "*"}}, m, "", Kind::NotModified, false},
      {"none-match star head", "HEAD", {{"If-None-Match", "*"}}, m, "", Kind::NotModified, false},
      {"none-match star post", "POST", {{"If-None-Match", "*"}}, m, "", Kind::Failed, false},
      {"none-match weak hit",
       "GET",
       {{"If-None-Match", "W/\"a\""}},
       m,
       "\"a\"",
       Kind::NotModified,
       false},
      {"none-match miss", "GET", {{"If-None-Match", "\"b\""}}, m, "\"a\"", Kind::Proceed, true},
      {"none-match hides modified-since",
       "GET",
       {{"If-None-Match", "\"b\""}, {"If-Modified-Since", kAfter}},
       m,
       "",
       Kind::Proceed,
       true},
      {"412 before 304",
       "GET",
       {{"If-Match", "\"a\""}, {"If-None-Match", "*"}},
       m,
       "",
       Kind::Failed,
       false},

      // If-Modified-Since, GET and HEAD only.
      {"modified since same",
       "GET",
       {{"If-Modified-Since", kAtModified}},
       m,
       "",
       Kind::NotModified,
       false},
      {"modified since later",
       "HEAD",
       {{"If-Modified-Since", kAfter}},
       m,
       "",
       Kind::NotModified,
       false},
      {"modified since earlier",
       "GET",
       {{"If-Modified-Since", kBefore}},
       m,
       "",
       Kind::Proceed,
       true},
      {"modified since on post",
       "POST",
       {{"If-Modified-Since", kAfter}},
       m,
       "",
       Kind::Proceed,
       true},
      {"modified since bad date",
       "GET",
       {{"If-Modified-Since", "1994-11-06"}},
       m,
       "",
       Kind::Proceed,
       true},
      {"modified since, no time",
       "GET",
       {{"If-Modified-Since", kAfter}},
       none,
       "",
       Kind::Proceed,
       true},

      // If-Range keeps the Range only for an exact date or a strongly matching tag.
      {"if-range same date",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", kAtModified}},
       m,
       "",
       Kind::Proceed,
       true},
      {"if-range later date",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", kAfter}},
       m,
       "",
       Kind::Proceed,
       false},
      {"if-range bad date",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "soon"}},
       m,
       "",
       Kind::Proceed,
       false},
      {"if-range date, no time",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", kAtModified}},
       none,
       "",
       Kind::Proceed,
       false},
      {"if-range tag, no etag",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"a\""}},
       m,
       "",
       Kind::Proceed,
       false},
      {"if-range tag hit",
       "HEAD",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"a\""}},
       m,
       "\"a\"",
       Kind::Proceed,
       true},
      {"if-range weak tag",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "W/\"a\""}},
       m,
       "W/\"a\"",
       Kind::Proceed,
       false},
  };
  for (const ConditionalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table for each row keeps one case's headers from reaching the next.
    HeaderTable headers;
    // Both lines of a repeated header must survive: "if-match over two lines" passes only because
    // the second line holds the matching tag.
    for (const auto& [name, value] : c.headers) headers.add(name, value);
    ConditionalOutcome out = evaluateConditionals(c.method, headers, {c.modified, c.etag});
    EXPECT_EQ(out.kind, c.kind);
    if (out.kind == Kind::Proceed) {
      EXPECT_EQ(out.honourRange, c.honourRange);
    }
  }
}

}  // namespace
}  // namespace vorna::net

/*
 * Checks which rewrite rule a request path selects, and what that rule turns the request into: a
 * path to serve, perhaps with an extra query, or a redirect location. The fixture fills one set of
 * tables; the key-order test queries them directly through rewrite(), while the others send a GET
 * request through applyRewrites(). GoogleTest builds a new fixture for each test, so a test may
 * add or erase rules without affecting the next.
 */
#include "serving/rewrites.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace vorna::serving {
namespace {

class Rewrites : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keys ending in "/" match as prefixes, others exactly. A value's leading letter picks the
    // outcome: N serves, S redirects to https, H to http. This local reference hides the
    // ServedHost member of the same name.
    RewriteTable& root = tables.siteTree["example.com"][""];
    root["/"] = "N/index.php";
    root["/static/"] = "N/assets/{FILE}";
    root["/a/"] = "N/from-a";
    root["/a/b/"] = "N/from-ab";
    root["/old"] = "N/new.html";
    root["/blog/"] = "N/index.php?route={REWRITE_COMPLEMENT}";
    root["/shop/"] = "Sshop.example.net";
    root["/plain/"] = "Hplain.example.net/base";
    root["/q/"] = "Sq.example.net/x?y";
    root["/kindless/"] = "{UNDEFINED}";
    // A subdomain with no "/" rule, and one registered pair without any rule.
    RewriteTable& blog = tables.siteTree["*.test.org"]["blog"];
    blog["/x/"] = "N/y";
    // The bare subscript is enough to insert an empty table, so this pair exists but can match
    // nothing.
    tables.siteTree["*.test.org"][""];
  }

  RewriteOutcome outcome(std::string target, const ServedHost& host, std::string_view matched) {
    net::Request r;
    r.method = "GET";
    r.target = std::move(target);
    return applyRewrites(shared, r, host, matched);
  }
  RewriteOutcome outcome(std::string target) { return outcome(std::move(target), root, ""); }

  SharedTables shared;

  // Must stay declared after shared, because members are initialised in declaration order. It
  // refers into shared, so rules edited here are seen by applyRewrites().
  Tables& tables = test::unguarded(shared);
  const ServedHost root{"", "example.com", "example.com", "", "", ""};
};

TEST_F(Rewrites, KeyOrder) {
  struct Case {
    const char* site;
    const char* subdomain;
    const char* path;
    const char* key;  // "" when no rule applies
  };
  // The longest matching prefix wins, and its final "/" has to be present in the path: "/a/b"
  // lacks the one in "/a/b/", so it falls back to "/a/".
  const Case cases[] = {
      {"example.com", "", "/a/b/c", "/a/b/"},
      {"example.com", "", "/a/b/", "/a/b/"},
      {"example.com", "", "/a/b", "/a/"},
      {"example.com", "", "/a/bc/d", "/a/"},
      {"example.com", "", "/a", "/"},
      {"example.com", "", "/old", "/old"},
      {"example.com", "", "/old/", "/"},  // an exact key is no prefix
      {"example.com", "", "/older", "/"},
      {"example.com", "", "/", "/"},
      {"example.com", "", "/static/a.css", "/static/"},
      {"example.com", "", "/static/sub/a.css", "/static/"},
      {"*.test.org", "blog", "/x/y/z", "/x/"},
      {"*.test.org", "blog", "/x", ""},  // no "/" rule to fall back on
      {"*.test.org", "", "/x/y", ""},
      {"*.test.org", "*", "/x/y", ""},  // unregistered subdomain: no table
      {"nowhere.org", "", "/x/y", ""},
  };
  for (const Case& c : cases) {
    RewriteMatch m = rewrite(tables, c.path, c.site, c.subdomain);
    EXPECT_EQ(m.key, c.key) << c.site << " " << c.subdomain << " " << c.path;
    const std::string stored =
        m.key.empty() ? std::string() : tables.siteTree[c.site][c.subdomain][m.key];
    EXPECT_EQ(m.target, stored) << c.path;
  }
}

TEST_F(Rewrites, InternalPaths) {
  struct Case {
    const char* target;
    const char* path;
    const char* extraQuery;
  };
  // The query is ignored when matching, so "/old?x=1" still hits the exact key, and x=1 does not
  // reach extraQuery. That holds only what follows "?" in the rule; for "/blog/" this is the rest
  // of the target, query included, percent-encoded.
  const Case cases[] = {
      {"/static/a.css", "/assets/a.css", ""},
      {"/about", "/index.php", ""},
      {"/old", "/new.html", ""},
      {"/old?x=1", "/new.html", ""},
      {"/blog/2024/post?x=1", "/index.php", "route=2024%2Fpost%3Fx%3D1"},
      {"/blog/", "/index.php", "route="},
      // A rule whose expansion puts ".." into the path: refused later by content serving.
      {"/static/..", "/assets/..", ""},
      // Nothing left after the kind letter: the content directory itself.
      {"/kindless/x", "", ""},
  };
  for (const Case& c : cases) {
    RewriteOutcome o = outcome(c.target);
    EXPECT_EQ(o.kind, RewriteOutcome::Kind::Serve) << c.target;
    EXPECT_EQ(o.path, c.path) << c.target;
    EXPECT_EQ(o.extraQuery, c.extraQuery) << c.target;
  }
}

TEST_F(Rewrites, NoRuleServesTheRequestPath) {
  // Without the catch-all "/", no remaining key matches the path below.
  tables.siteTree["example.com"][""].erase("/");
  RewriteOutcome o = outcome("/my%20file.txt?a=1");
  EXPECT_EQ(o.kind, RewriteOutcome::Kind::Serve);
  EXPECT_EQ(o.path, "/my%20file.txt");  // not decoded
  EXPECT_EQ(o.extraQuery, "");
}

TEST_F(Rewrites, RedirectsAppendTheWholeTarget) {
  struct Case {
    const char* target;
    const char* location;
  };
  // The matched prefix is not stripped: "/plain/" lands under "/base" as "/base/plain/".
  const Case cases[] = {
      {"/shop/item?id=3", "https://shop.example.net/shop/item?id=3"},
      {"/plain/", "http://plain.example.net/base/plain/"},
      // The rule's own "?" is dropped and its two sides joined.
      {"/q/z", "https://q.example.net/xy/q/z"},
  };
  for (const Case& c : cases) {
    RewriteOutcome o = outcome(c.target);
    EXPECT_EQ(o.kind, RewriteOutcome::Kind::Redirect) << c.target;
    EXPECT_EQ(o.location, c.location) << c.target;
  }
}

// The context handed to the variables comes from the served host and the matched subdomain.
TEST_F(Rewrites, ContextOfAWildcardHost) {
  tables.siteTree["*.test.org"]["blog"]["/site/"] = "N/{WILDCARD_SITE}/{SITE}/{FIRST_SITE}/{EXT}";
  // The host's own subdomain "a.blog" differs from the matched "blog", so the result shows which
  // was used: WILDCARD_SITE gives "blog.*.test.org", SITE gives "a.blog.foo.test.org".
  const ServedHost host{"", "foo.test.org", "*.test.org", "a.blog", "foo.test.org", "a.blog"};
  RewriteOutcome o = outcome("/site/f.txt", host, "blog");
  EXPECT_EQ(o.path, "/blog.*.test.org/a.blog.foo.test.org/a.blog.foo.test.org/txt");
}

}  // namespace
}  // namespace vorna::serving

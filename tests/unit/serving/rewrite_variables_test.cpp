#include "serving/rewrite_variables.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vorna::serving {
namespace {

net::Request requestFor(std::string target) {
  net::Request r;
  r.method = "GET";
  r.target = std::move(target);
  return r;
}

// Expands one variable for `target` on a root host whose rule `key` matched.
std::string expand(std::string_view variable, std::string target, std::string_view key = "/") {
  const net::Request r = requestFor(std::move(target));
  const RewriteContext context{"example.com", "", "example.com", "", "", "", key};
  const std::string text = "{" + std::string(variable) + "}";
  return shortcutWords(r, text, context);
}

TEST(RewriteVariables, TheSixteenNames) {
  std::set<std::string> names;
  for (const auto& [name, fn] : rewriteVariables()) names.insert(name);
  EXPECT_EQ(names,
            (std::set<std::string>{"WILDCARD_SITE", "WILDCARD_DOMAIN", "WILDCARD_SUBDOMAIN",
                                   "DOMAIN", "SUBDOMAIN", "SITE", "FIRST_DOMAIN", "FIRST_SUBDOMAIN",
                                   "FIRST_SITE", "FIRST_REQUEST", "FIRST_QUERY", "DIR", "FILE",
                                   "EXT", "REWRITE", "REWRITE_COMPLEMENT"}));
}

// Host-name variables are inserted unescaped, with the "." join only when the left part is
// not empty.
TEST(RewriteVariables, HostNames) {
  const net::Request r = requestFor("/p");
  struct Case {
    const char* name;
    RewriteContext context;
    std::string value;
  };
  // 'blog.foo.test.org' served by the site '*.test.org' and its subdomain 'blog'.
  const RewriteContext wildcard{"*.test.org", "blog", "foo.test.org", "blog", "foo.test.org",
                                "blog",       "/"};
  // A plain site root reached without alias or wildcard.
  const RewriteContext plain{"example.com", "", "example.com", "", "", "", "/"};
  const Case cases[] = {
      {"WILDCARD_SITE", wildcard, "blog.*.test.org"},
      {"WILDCARD_DOMAIN", wildcard, "*.test.org"},
      {"WILDCARD_SUBDOMAIN", wildcard, "blog"},
      {"DOMAIN", wildcard, "foo.test.org"},
      {"SUBDOMAIN", wildcard, "blog"},
      {"SITE", wildcard, "blog.foo.test.org"},
      {"FIRST_DOMAIN", wildcard, "foo.test.org"},
      {"FIRST_SUBDOMAIN", wildcard, "blog"},
      {"FIRST_SITE", wildcard, "blog.foo.test.org"},
      {"WILDCARD_SITE", plain, "example.com"},
      {"SITE", plain, "example.com"},
      {"SUBDOMAIN", plain, ""},
      {"FIRST_DOMAIN", plain, ""},
      {"FIRST_SUBDOMAIN", plain, ""},
      {"FIRST_SITE", plain, ""},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("<{") + c.name + "}>";
    EXPECT_EQ(shortcutWords(r, text, c.context), "<" + c.value + ">") << c.name;
  }
}

// The variables taken from the request target: DIR, FILE and EXT from its path, the others
// from the whole target, all but EXT query-escaped.
TEST(RewriteVariables, FromTheRequest) {
  struct Case {
    const char* target;
    const char* dir;
    const char* file;
    const char* ext;
    const char* firstRequest;
    const char* firstQuery;
  };
  const Case cases[] = {
      {"/", "", "", "", "%2F", ""},
      {"/a/b/c.html", "%2Fa%2Fb", "c.html", "html", "%2Fa%2Fb%2Fc.html", ""},
      {"/x.html", "", "x.html", "html", "%2Fx.html", ""},
      {"/a/b.tar.gz?v=1", "%2Fa", "b.tar.gz", "gz", "%2Fa%2Fb.tar.gz%3Fv%3D1", "v%3D1"},
      {"/a.b/c", "%2Fa.b", "c", "", "%2Fa.b%2Fc", ""},
      {"/a/b/", "%2Fa%2Fb", "", "", "%2Fa%2Fb%2F", ""},
      {"/a//b/./c/../d.txt", "%2Fa%2Fb", "d.txt", "txt", "%2Fa%2F%2Fb%2F.%2Fc%2F..%2Fd.txt", ""},
      {"/../x", "", "x", "", "%2F..%2Fx", ""},
      {"/a/..", "%2Fa", "..", "", "%2Fa%2F..", ""},
      {"/a.", "", "a.", "", "%2Fa.", ""},
      {"/.htaccess", "", ".htaccess", "htaccess", "%2F.htaccess", ""},
      {"/caf%C3%A9 x?q=a/b&c=~d e", "", "caf%25C3%25A9+x", "",
       "%2Fcaf%25C3%25A9+x%3Fq%3Da%2Fb%26c%3D~d+e", "q%3Da%2Fb%26c%3D~d+e"},
      {"/p?a?b", "", "p", "", "%2Fp%3Fa%3Fb", "a%3Fb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expand("DIR", c.target), c.dir) << c.target;
    EXPECT_EQ(expand("FILE", c.target), c.file) << c.target;
    EXPECT_EQ(expand("EXT", c.target), c.ext) << c.target;
    EXPECT_EQ(expand("FIRST_REQUEST", c.target), c.firstRequest) << c.target;
    EXPECT_EQ(expand("FIRST_QUERY", c.target), c.firstQuery) << c.target;
  }
}

TEST(RewriteVariables, RuleKeyAndComplement) {
  EXPECT_EQ(expand("REWRITE", "/blog/2024/post?x=1", "/blog/"), "%2Fblog%2F");
  EXPECT_EQ(expand("REWRITE_COMPLEMENT", "/blog/2024/post?x=1", "/blog/"), "2024%2Fpost%3Fx%3D1");
  // An exact match leaves the query with its "?", or nothing.
  EXPECT_EQ(expand("REWRITE_COMPLEMENT", "/old?x=1", "/old"), "%3Fx%3D1");
  EXPECT_EQ(expand("REWRITE_COMPLEMENT", "/old", "/old"), "");
  EXPECT_EQ(expand("REWRITE_COMPLEMENT", "/a b", "/"), "a+b");
}

TEST(RewriteVariables, ExpansionGrammar) {
  const net::Request r = requestFor("/x.{DOMAIN}");
  const RewriteContext context{"example.com", "", "example.com", "", "", "", "/"};
  struct Case {
    const char* text;
    const char* out;
  };
  const Case cases[] = {
      {"N/plain/path", "N/plain/path"},
      {"N/{DOMAIN}/{DOMAIN}", "N/example.com/example.com"},
      {"N/a{UNDEFINED}b", "N/ab"},
      {"N/{domain}", "N/"},          // names are case-sensitive
      {"a}{DOMAIN}", "a}{DOMAIN}"},  // the first "}" precedes the first "{": left alone
      {"{DOMAIN}}{x", "example.com}{x"},
      {"{a{DOMAIN}x}", "x}"},  // the name runs to the first "}": "a{DOMAIN" is unknown
      {"{}", ""},
      {"{DOMAIN", "{DOMAIN"},
      // A value is never expanded again, even when it reads like a variable.
      {"N/{EXT}", "N/{DOMAIN}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shortcutWords(r, c.text, context), c.out) << c.text;
  }
}

// In the query part of a target, request text cannot add, split or end parameters.
TEST(RewriteVariables, ValuesInTheQueryCannotAddParameters) {
  const net::Request r = requestFor("/a.x&admin=1");
  // A wildcard site reached with a Host whose labels hold "&" and "=".
  const RewriteContext hostile{"*.test.org", "", "a&b=c.test.org", "", "", "", "/"};
  struct Case {
    const char* text;
    const char* out;
  };
  const Case cases[] = {
      {"N/run.php?e={EXT}", "N/run.php?e=x%26admin%3D1"},
      {"N/{EXT}/run.php?d={DOMAIN}", "N/x&admin=1/run.php?d=a%26b%3Dc.test.org"},
      // Already form-encoded values are not encoded twice.
      {"N/run.php?q={FIRST_REQUEST}", "N/run.php?q=%2Fa.x%26admin%3D1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shortcutWords(r, c.text, hostile), c.out) << c.text;
  }
}

TEST(RewriteVariables, ServerFuncBaseAndExtension) {
  struct Case {
    const char* path;
    const char* base;
    const char* extension;
  };
  const Case cases[] = {
      {"/a/b/c.html", "c.html", "html"},
      {"/a/b/", "b", ""},
      {"/a/b//", "b", ""},
      {"/", "", ""},
      {"//", "", ""},
      {"", "", ""},
      {".", "", ""},
      {"/a/.", "", ""},
      {"abc", "abc", ""},
      {"/a/..", "..", ""},
      {"/x.PHP", "x.PHP", "PHP"},
      {"/dir.d/README", "README", ""},
      {"/a.", "a.", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serverFuncBase(c.path), c.base) << c.path;
    EXPECT_EQ(pathExtension(c.path), c.extension) << c.path;
  }
}

}  // namespace
}  // namespace vorna::serving

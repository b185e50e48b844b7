/*
 * Checks the rules for host names: which ones are accepted, how they split into parts, and which
 * registered site and subdomain answer for them. The matching tests first register sites in the
 * fixture's tables, then look names up with detectWildcards, which works on one level of the tree,
 * or with host and hostExist, which return site and subdomain together. Lookups depend on what is
 * registered so far, so the order of registrations and checks inside a test matters.
 */
#include "serving/host_names.hpp"

#include <gtest/gtest.h>

#include "core/site_registry.hpp"
#include "support/test_support.hpp"

namespace vorna::serving {
namespace {

std::string label(char c, std::size_t n) { return std::string(n, c); }

TEST(HostNames, OkAndDispositionTable) {
  struct Case {
    std::string name;
    std::string message;  // "" when the name is accepted
  };
  // The longest name whose every part is within its own limit.
  const std::string name220 =
      label('a', 63) + "." + label('b', 63) + "." + label('c', 63) + "." + label('d', 28);
  // Three labels of 63, one of 28 and three dots make 189 + 28 + 3 = 220. The table accepts this
  // name and refuses it with one more byte.
  ASSERT_EQ(name220.size(), 220u);
  const Case cases[] = {
      {"example.com", ""},
      {"*", ""},
      {"*.example.com", ""},
      {"a-b.c0.example.com", ""},
      {name220, ""},
      {name220 + "f", "Dirección incorrecta"},
      {"", "Dirección incorrecta"},
      {"a.*.example.com", "Dirección incorrecta"},
      {"**.example.com", "Dirección incorrecta"},
      {"*example.com", "Dirección incorrecta"},
      {"*.", "Dirección incorrecta"},
      {".example.com", "Dirección incorrecta"},
      {"example.com-", "Dirección incorrecta"},
      {"xn--bcher-kva.example", "Dirección incorrecta"},
      {"a-.example.com", "Dirección incorrecta"},
      {"a.-example.com", "Dirección incorrecta"},
      {"a..example.com", "Dirección incorrecta"},
      {"Example.com", "Caracteres incorrectos"},
      {"ex_ample.com", "Caracteres incorrectos"},
      {"b\xc3\xbc"
       "cher.de",
       "Caracteres incorrectos"},
      {"example." + label('c', 31), ""},
      {"example." + label('c', 32), "TLD incorrecto"},
      {label('d', 63) + ".com", ""},
      {label('d', 64) + ".com", "Dominio incorrecto"},
      {label('w', 64) + ".example.com", "Longitud excesiva"},
      // Four short labels before the third-to-last make an 83-byte leading part.
      {label('a', 20) + "." + label('b', 20) + "." + label('c', 20) + "." + label('d', 20) +
           ".www.example.com",
       "Longitud excesiva"},
  };
  for (const auto& c : cases) {
    auto [ok, message] = hostOk(c.name);
    EXPECT_EQ(ok, c.message.empty()) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
    // True means the structure is bad, so it goes with one message only. Names refused for their
    // characters or for the length of a part still give false here.
    EXPECT_EQ(hostDisposition(c.name), c.message == "Dirección incorrecta") << c.name;
  }
  // The structural check alone lets any byte through.
  EXPECT_FALSE(hostDisposition("Example.com"));
}

TEST(HostNames, PartsSplitFromTheRight) {
  struct Case {
    std::string name;
    HostParts parts;
  };
  // The last three labels get a field each and whatever is left stays joined in leading, as "a.b"
  // does. Surplus dots are dropped and never yield an empty part: both "a.b.example.com.." and
  // "a..b.example.com" give a, b, example, com.
  const Case cases[] = {
      {"", {"", "", "", ""}},
      {"com", {"", "", "", "com"}},
      {"example.com", {"", "", "example", "com"}},
      {"www.example.com", {"", "www", "example", "com"}},
      {"a.b.c.example.com", {"a.b", "c", "example", "com"}},
      {"a.b.example.com..", {"a", "b", "example", "com"}},
      {"a..b.example.com", {"a", "b", "example", "com"}},
  };
  for (const auto& c : cases) {
    HostParts p = hostParts(c.name);
    EXPECT_EQ(p.leading, c.parts.leading) << c.name;
    EXPECT_EQ(p.third, c.parts.third) << c.name;
    EXPECT_EQ(p.second, c.parts.second) << c.name;
    EXPECT_EQ(p.last, c.parts.last) << c.name;
  }
}

// The two functions undo each other when given the same marker, which is "#" by default. A star is
// replaced wherever it stands in the name, and a name without the marker comes back unchanged.
TEST(HostNames, WildcardMarkers) {
  EXPECT_EQ(changeWildcards("*.example.com"), "#.example.com");
  EXPECT_EQ(changeWildcards("blog.*.example.com", "x"), "blog.x.example.com");
  EXPECT_EQ(putWildcards("#.example.com"), "*.example.com");
  EXPECT_EQ(putWildcards("#"), "*");
  EXPECT_EQ(putWildcards("%.example.com", "%"), "*.example.com");
  EXPECT_EQ(putWildcards("example.com"), "example.com");
}

class HostMatching : public ::testing::Test {
 protected:
  // The default list holds one empty name, which registers just the root of the site. A list
  // without "" creates a site that has no root.
  void site(const std::string& name, std::initializer_list<std::string> subdomains = {""}) {
    for (const auto& sub : subdomains) constructSite(t, name, sub);
  }
  SharedTables shared;
  Tables& t = test::unguarded(shared);
};

TEST_F(HostMatching, DetectWildcardsTriesKeysFromMostSpecific) {
  // Each key of the documented order, registered alone, is the one that matches.
  struct Case {
    std::string key;
    std::string left;
    std::string wildcardName;
  };
  // A star stands for exactly one label. With "*.example.com" it takes b, so wildcardName is
  // "b.example.com" and the a in front goes to left. Exact keys leave wildcardName empty.
  const Case order[] = {
      {"a.b.example.com", "", ""}, {"*.b.example.com", "", "a.b.example.com"},
      {"b.example.com", "a", ""},  {"*.example.com", "a", "b.example.com"},
      {"example.com", "a.b", ""},  {"*.com", "a.b", "example.com"},
      {"com", "a.b.example", ""},  {"*", "a.b.example", "com"},
  };
  for (std::size_t i = 0; i < std::size(order); ++i) {
    // The tables must be new in each round, because a more specific key kept from an earlier round
    // would win over the one under test.
    Tables fresh;
    // The key under test plus every less specific one: the most specific must win.
    for (std::size_t j = i; j < std::size(order); ++j) fresh.siteTree[order[j].key][""];
    WildcardMatch m = detectWildcards(fresh, "a.b.example.com", "");
    EXPECT_TRUE(m.found) << order[i].key;
    EXPECT_EQ(m.key, order[i].key);
    EXPECT_EQ(m.left, order[i].left) << order[i].key;
    EXPECT_EQ(m.wildcardName, order[i].wildcardName) << order[i].key;
  }
  // No site has been registered in t at this point, so both lookups must miss.
  EXPECT_FALSE(detectWildcards(t, "a.b.example.com", "").found);
  EXPECT_FALSE(detectWildcards(t, "", "").found);
}

TEST_F(HostMatching, DetectWildcardsInsideASite) {
  site("example.com", {"", "x.blog", "*.blog", "*"});
  struct Case {
    std::string name;
    std::string key;
    std::string left;
    std::string wildcardName;
  };
  // The first row is a match on the root, whose key is empty too. Only found tells it from a miss,
  // so a caller must not test key for that.
  const Case cases[] = {
      {"", "", "", ""},
      {"x.blog", "x.blog", "", ""},
      {"y.blog", "*.blog", "", "y.blog"},
      {"z.y.blog", "*.blog", "z", "y.blog"},
      {"shop", "*", "", "shop"},
      {"a.shop", "*", "a", "shop"},
  };
  for (const auto& c : cases) {
    WildcardMatch m = detectWildcards(t, c.name, "example.com");
    EXPECT_TRUE(m.found) << c.name;
    EXPECT_EQ(m.key, c.key) << c.name;
    EXPECT_EQ(m.left, c.left) << c.name;
    EXPECT_EQ(m.wildcardName, c.wildcardName) << c.name;
  }
  // The empty name: the root when there is one, else "*".
  site("other.org", {"*"});
  WildcardMatch star = detectWildcards(t, "", "other.org");
  EXPECT_TRUE(star.found);
  EXPECT_EQ(star.key, "*");
  // An unregistered site is a plain miss, for the empty name as well as for "www".
  EXPECT_FALSE(detectWildcards(t, "", "missing.org").found);
  EXPECT_FALSE(detectWildcards(t, "www", "missing.org").found);
}

// Compares all four fields even for a miss, since a failed match can still report how the name was
// split. The what text names the case, as a failure is reported at a line in this helper.
void expectMatch(const HostMatch& m, bool found, const std::string& wildcardKey,
                 const std::string& subdomain, const std::string& site, const std::string& what) {
  EXPECT_EQ(m.found, found) << what;
  EXPECT_EQ(m.wildcardKey, wildcardKey) << what;
  EXPECT_EQ(m.subdomain, subdomain) << what;
  EXPECT_EQ(m.site, site) << what;
}

TEST_F(HostMatching, HostExistAndHost) {
  site("example.com");
  site("*.test.org");
  struct Case {
    std::string header;
    bool found;
    std::string wildcardKey, subdomain, site;
  };
  // wildcardKey is the registered name with its star, while site is the name the client really
  // used. A miss such as "a.b.c.other.net" still takes the last two labels as site, but
  // "example.com." fails the structural check and leaves all fields empty.
  const Case cases[] = {
      {"example.com", true, "", "", "example.com"},
      {"example.com:443", true, "", "", "example.com"},
      {"www.example.com", true, "", "www", "example.com"},
      {"a.b.example.com", true, "", "a.b", "example.com"},
      {"foo.test.org", true, "*.test.org", "", "foo.test.org"},
      {"blog.foo.test.org", true, "*.test.org", "blog", "foo.test.org"},
      {"other.net", false, "", "", "other.net"},
      {"a.b.c.other.net", false, "", "a.b.c", "other.net"},
      {"Example.com", false, "", "", "Example.com"},
      {"example.com.", false, "", "", ""},
      {"", false, "", "", ""},
      {"[::1]:80", false, "", "", "["},
  };
  for (const auto& c : cases) {
    expectMatch(host(t, c.header), c.found, c.wildcardKey, c.subdomain, c.site, c.header);
  }
  // `hostExist` does no structural check of its own.
  expectMatch(hostExist(t, "x.example.com"), true, "", "x", "example.com", "hostExist");

  // This has to follow the table above, because a "*" site would turn misses such as "other.net"
  // into matches.
  site("*");
  expectMatch(host(t, "www.other.net"), true, "*", "www.other", "net", "star site");
  // An IPv6 literal is cut at its first ":" and then matches only the "*" site.
  expectMatch(host(t, "[::1]:80"), true, "*", "", "[", "ipv6 literal");
  // "*.test.org" needs a label in place of its star, so the bare "test.org" falls through to "*",
  // which takes org and leaves test as subdomain.
  expectMatch(host(t, "test.org"), true, "*", "test", "org", "uncovered parent");
}

TEST_F(HostMatching, MostSpecificSiteWins) {
  site("example.com");
  site("*.example.com");
  site("blog.example.com");
  expectMatch(host(t, "example.com"), true, "", "", "example.com", "exact");
  expectMatch(host(t, "blog.example.com"), true, "", "", "blog.example.com", "longer site");
  // Without the wildcard site this would be subdomain x of example.com. "*.example.com" is tried
  // before "example.com", so x becomes part of the site name.
  expectMatch(host(t, "x.example.com"), true, "*.example.com", "", "x.example.com", "wildcard");
  expectMatch(host(t, "y.x.example.com"), true, "*.example.com", "y", "x.example.com", "below");
}

TEST(HostNames, ExtensionForms) {
  struct Case {
    std::string ext;
    bool ok;
  };
  // Leading dots are skipped, but something must follow them. After that, a dot or hyphen may only
  // stand singly between other characters, which is why "a-b" passes and "a--b" and "x." do not.
  const Case cases[] = {
      {".PHP", true}, {"tar.gz", true}, {".tar.gz", true}, {"a-b", true},   {"x", true},
      {"-x", false},  {"x.", false},    {"x-", false},     {"a..b", false}, {"a--b", false},
      {"a b", false}, {".", false},     {"", false},       {"a_b", false},  {"..php", true},
  };
  for (const auto& c : cases) EXPECT_EQ(extChars(c.ext), c.ok) << c.ext;
}

TEST(HostNames, ReplaceURICharsTurnsReplacementsBack) {
  SharedTables shared;
  Tables& t = test::unguarded(shared);
  t.charReplacements = {{";", "-.-"}, {"#", "-,-"}, {"&", "-_-"}};
  EXPECT_EQ(replaceURIChars(t, "a-.-b-_-c"), "a;b&c");
  // Matches are taken from the left without overlap: "-,-", "-,-", x, "-.-".
  EXPECT_EQ(replaceURIChars(t, "-,--,-x-.-"), "##x;");
  EXPECT_EQ(replaceURIChars(t, "plain-text.-"), "plain-text.-");
  // Entries apply one after another in key order, each to the result of the previous one.
  t.charReplacements = {{"ab", "1"}, {"b", "2"}, {"c", "a2"}};
  // The first entry turns 1 into ab, giving "aba2", and the second turns 2 into b, giving "abab".
  // The third then finds no "a2"; had it run first, the result would be "abc".
  EXPECT_EQ(replaceURIChars(t, "1a2"), "abab");
}

}  // namespace
}  // namespace vorna::serving

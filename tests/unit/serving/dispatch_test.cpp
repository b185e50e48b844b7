#include "serving/dispatch.hpp"

#include <gtest/gtest.h>

#include "core/site_registry.hpp"
#include "support/test_support.hpp"

namespace vorna::serving {
namespace {

class RouteHost : public ::testing::Test {
 protected:
  void SetUp() override {
    constructSite(t, "example.com", "");
    constructSite(t, "example.com", "blog");
    constructSite(t, "example.com", "*");
    constructSite(t, "*.test.org", "");
    constructSite(t, "plain.net", "");
    t.hostOptions["example.com"].redirectBareToWww = true;
    t.hostOptions["plain.net"].redirectWwwToBare = true;
    t.hostOptions["blog.example.com"].httpsCertificate = 1;
    t.hostOptions["*.test.org"].redirectBareToWww = true;
    t.aliasTable["old.net"] = "example.com";
    t.aliasTable["www.old.net"] = "blog.example.com";
    t.aliasTable["hop.net"] = "old.net";  // an alias of an alias is not followed
    t.aliasTable["wild.net"] = "blog.*.test.org";
  }
  SharedTables shared;
  Tables& t = test::unguarded(shared);
};

TEST_F(RouteHost, UnknownHostsAndRedirects) {
  using Kind = HostRoute::Kind;
  struct Case {
    std::string flag, hostHeader, uri;
    Kind kind;
    std::string location;
  };
  const Case cases[] = {
      {"", "Example.com", "/", Kind::UnknownHost, ""},
      {"", "example.com.", "/", Kind::UnknownHost, ""},
      {"", "", "/", Kind::UnknownHost, ""},
      {"", "other.org", "/", Kind::UnknownHost, ""},
      {"", "hop.net", "/", Kind::UnknownHost, ""},
      {"", "wild.net", "/", Kind::UnknownHost, ""},
      // To www.: bare site with W, the target keeps path and query and the scheme.
      {"", "example.com", "/a?b=1", Kind::Redirect, "http://www.example.com/a?b=1"},
      {"s", "example.com:443", "/a?b=1", Kind::Redirect, "https://www.example.com/a?b=1"},
      {"", "foo.test.org", "/x", Kind::Redirect, "http://www.foo.test.org/x"},
      // To the bare domain: exactly "www" with R.
      {"", "www.plain.net", "/x", Kind::Redirect, "http://plain.net/x"},
      {"s", "www.plain.net", "/x", Kind::Redirect, "https://plain.net/x"},
      {"", "www2.plain.net", "/x", Kind::Serve, ""},
      {"", "a.www.plain.net", "/x", Kind::Serve, ""},
      // To HTTPS: S of the host key, plain HTTP only.
      {"", "blog.example.com", "/p", Kind::Redirect, "https://blog.example.com/p"},
      {"s", "blog.example.com", "/p", Kind::Serve, ""},
      // S set on the site does not redirect a subdomain without options of its own here.
      {"", "x.example.com", "/p", Kind::Serve, ""},
      // An alias moves the client to the target's names.
      {"", "old.net", "/x", Kind::Redirect, "http://www.example.com/x"},
      {"", "www.old.net", "/x", Kind::Redirect, "https://blog.example.com/x"},
  };
  for (const auto& c : cases) {
    HostRoute route = routeHost(t, c.flag, c.hostHeader, c.uri);
    EXPECT_EQ(route.kind, c.kind) << c.flag << " " << c.hostHeader;
    EXPECT_EQ(route.location, c.location) << c.flag << " " << c.hostHeader;
  }
}

TEST_F(RouteHost, ServedHostArguments) {
  t.hostOptions["example.com"].redirectBareToWww = false;
  t.hostOptions["*.test.org"].redirectBareToWww = false;
  t.hostOptions["blog.example.com"].httpsCertificate = 0;
  struct Case {
    std::string flag, hostHeader;
    ServedHost served;
  };
  const Case cases[] = {
      {"", "example.com", {"", "example.com", "example.com", "", "", ""}},
      {"s", "a.b.example.com", {"s", "example.com", "example.com", "a.b", "", ""}},
      // A wildcard site keeps the Host header's own names as the first ones.
      {"", "foo.test.org", {"", "foo.test.org", "*.test.org", "", "foo.test.org", ""}},
      {"", "blog.foo.test.org", {"", "foo.test.org", "*.test.org", "blog", "foo.test.org", "blog"}},
      // After an alias, the alias names are the first ones, even for an unregistered name.
      {"", "old.net", {"", "example.com", "example.com", "", "old.net", ""}},
      {"s", "www.old.net", {"s", "example.com", "example.com", "blog", "old.net", "www"}},
  };
  for (const auto& c : cases) {
    HostRoute route = routeHost(t, c.flag, c.hostHeader, "/");
    ASSERT_EQ(route.kind, HostRoute::Kind::Serve) << c.hostHeader;
    const ServedHost& s = route.served;
    EXPECT_EQ(s.flag, c.served.flag) << c.hostHeader;
    EXPECT_EQ(s.domain, c.served.domain) << c.hostHeader;
    EXPECT_EQ(s.siteName, c.served.siteName) << c.hostHeader;
    EXPECT_EQ(s.subdomain, c.served.subdomain) << c.hostHeader;
    EXPECT_EQ(s.firstSite, c.served.firstSite) << c.hostHeader;
    EXPECT_EQ(s.firstSubdomain, c.served.firstSubdomain) << c.hostHeader;
  }
}

}  // namespace
}  // namespace vorna::serving

// The environment a preprocessor program is given, built from a request without running any.
#include "serving/cgi/cgi_environment.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vorna::serving {
namespace {

using Env = std::vector<std::string>;

// The "=" must go because it ends the name in a NAME=value entry; digits and other signs pass
// through unchanged.
TEST(UpperCaseAndUnderscore, ConvertsOnlyLettersDashAndEquals) {
  std::string in = "aZz-=_9.~ ";
  std::string out;
  for (char c : in) out.push_back(upperCaseAndUnderscore(c));
  EXPECT_EQ(out, "AZZ___9.~ ");
}

// In the first case "A=1" goes because "A=3" follows, which leaves "B=2" in front. Names are
// compared up to and including the "=", and entries without one are kept even when repeated.
TEST(RemoveLeadingDuplicates, KeepsTheLastEntryOfEachNameInItsPlace) {
  struct Case {
    Env in;
    Env want;
  };
  const Case cases[] = {
      {{"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {{"A=1", "AB=2", "A=3", "B"}, {"AB=2", "A=3", "B"}},  // "AB=" is not "A="
      {{"NOEQ", "NOEQ", "X=", "X=y"}, {"NOEQ", "NOEQ", "X=y"}},
      {{"Q=a", "Q=b", "Q=c"}, {"Q=c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(removeLeadingDuplicates(c.in), c.want);
}

// A colon alone does not make a port: "::1" has no brackets to set the address apart, and in
// "[::1]" the colons all lie inside them.
TEST(SplitHostPort, SplitsAddressesAndRefusesThoseWithoutPort) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(splitHostPort("10.0.0.1:5555"), (Pair{"10.0.0.1", "5555"}));
  EXPECT_EQ(splitHostPort("[::1]:80"), (Pair{"::1", "80"}));
  EXPECT_EQ(splitHostPort("10.0.0.1"), std::nullopt);
  EXPECT_EQ(splitHostPort("::1"), std::nullopt);
  EXPECT_EQ(splitHostPort("[::1]"), std::nullopt);
}

// Starts each test from a plain GET that the test then alters; the fixture is built anew every
// time, so changes do not carry over.
class CgiEnvironment : public ::testing::Test {
 protected:
  CgiEnvironment() {
    handler.path = "/usr/bin/php-cgi";
    handler.root = "/srv/example.com/@";
    // These four entries close the built environment, which CopiesOnlyTheListedServerVariables
    // relies on when it counts back from the end.
    handler.env = {"REDIRECT_STATUS=CGI", "QUERY_STRING=a=1&", "DOCUMENT_ROOT=/srv/example.com/@",
                   "SCRIPT_FILENAME=/srv/example.com/@/index.php"};
    r.method = "GET";
    r.target = "/index.php?a=1";
    r.path = "/index.php";
    r.rawQuery = "a=1";
    r.host = "example.com";
    r.remoteAddr = "192.0.2.7:40000";
    r.contentLength = 0;
    r.headers.add("Host", "example.com");
  }

  // Server variables are looked up in the `server` map rather than in the process's environment,
  // so results do not depend on the machine. A missing name gives nullopt, which is distinct from
  // a variable set to "".
  Env build() const {
    return cgiEnvironment(handler, r, [this](const char* name) -> std::optional<std::string> {
      auto it = server.find(name);
      if (it == server.end()) return std::nullopt;
      return it->second;
    });
  }

  // name -> value of the built environment; fails on a name given twice.
  std::map<std::string, std::string> vars() const {
    std::map<std::string, std::string> out;
    for (const std::string& e : build()) {
      // Cuts at the first "=", so "QUERY_STRING=a=1&" gives the value "a=1&".
      auto eq = e.find('=');
      EXPECT_TRUE(out.emplace(e.substr(0, eq), e.substr(eq + 1)).second) << e;
    }
    return out;
  }

  CgiHandler handler;
  net::Request r;
  std::map<std::string, std::string> server{{"PATH", "/usr/bin:/bin"}, {"HOME", "/root"}};
};

// Compares the whole list, so it also proves what is absent: HOME is not copied, and a length of 0
// gives no CONTENT_LENGTH.
TEST_F(CgiEnvironment, PlainGetGivesEveryEntryInOrder) {
  Env want = {"SERVER_SOFTWARE=" + std::string(kCgiServerSoftware),
              "SERVER_NAME=example.com",
              "SERVER_PROTOCOL=HTTP/1.1",
              "HTTP_HOST=example.com",
              "GATEWAY_INTERFACE=CGI/1.1",
              "REQUEST_METHOD=GET",
              "REQUEST_URI=/index.php?a=1",
              "PATH_INFO=/index.php",
              "SCRIPT_NAME=/srv/example.com/@",
              "SERVER_PORT=80",
              "REMOTE_ADDR=192.0.2.7",
              "REMOTE_HOST=192.0.2.7",
              "REMOTE_PORT=40000",
              "PATH=/usr/bin:/bin",
              "REDIRECT_STATUS=CGI",
              "QUERY_STRING=a=1&",
              "DOCUMENT_ROOT=/srv/example.com/@",
              "SCRIPT_FILENAME=/srv/example.com/@/index.php"};
  EXPECT_EQ(build(), want);
}

TEST_F(CgiEnvironment, HeadersBecomeHttpEntries) {
  r.headers.add("Cookie", "a=1");
  // Repeated cookies are joined with "; ", as in a Cookie header, whereas other repeated headers
  // are joined with ", ".
  r.headers.add("Cookie", "b=2");
  r.headers.add("Accept", "text/html");
  r.headers.add("Accept", "*/*");
  // Must not become HTTP_PROXY, because many HTTP client libraries take their outgoing proxy from
  // that variable, and a visitor could then choose it.
  r.headers.add("Proxy", "http://evil:3128");
  r.headers.add("X-Api-Key", "k");
  r.headers.add("X-A=B", "eq");
  // A name with "_" would land on the same variable as its "-" twin, ahead of it.
  r.headers.add("X_Forwarded_For", "203.0.113.66");
  r.headers.add("X-Forwarded-For", "192.0.2.1");
  auto v = vars();
  EXPECT_EQ(v["HTTP_X_FORWARDED_FOR"], "192.0.2.1");
  EXPECT_EQ(v["HTTP_COOKIE"], "a=1; b=2");
  EXPECT_EQ(v["HTTP_ACCEPT"], "text/html, */*");
  EXPECT_EQ(v["HTTP_X_API_KEY"], "k");
  EXPECT_EQ(v["HTTP_X_A_B"], "eq");
  EXPECT_EQ(v.count("HTTP_PROXY"), 0u);
  EXPECT_EQ(v["HTTP_HOST"], "example.com");
}

TEST_F(CgiEnvironment, BodyTlsPortAndPeerVariants) {
  r.method = "POST";
  r.contentLength = 11;
  r.headers.add("Content-Type", "application/x-www-form-urlencoded");
  // The port is taken from the host for SERVER_PORT, yet SERVER_NAME keeps the host as given, port
  // included.
  r.host = "example.com:8443";
  r.tls = true;
  r.remoteAddr = "[2001:db8::1]:5000";
  auto v = vars();
  EXPECT_EQ(v["CONTENT_LENGTH"], "11");
  EXPECT_EQ(v["CONTENT_TYPE"], "application/x-www-form-urlencoded");
  EXPECT_EQ(v["SERVER_PORT"], "8443");
  EXPECT_EQ(v["SERVER_NAME"], "example.com:8443");
  EXPECT_EQ(v["HTTPS"], "on");
  EXPECT_EQ(v["REMOTE_ADDR"], "2001:db8::1");
  EXPECT_EQ(v["REMOTE_PORT"], "5000");

  // Unknown length, a port that is not all digits, a peer without port.
  r.contentLength = -1;
  r.host = "example.com:8x";
  r.tls = false;
  r.remoteAddr = "peer";
  v = vars();
  // Absence is checked with count, since operator[] would add an empty entry and could not tell a
  // missing variable from an empty one.
  EXPECT_EQ(v.count("CONTENT_LENGTH"), 0u);
  EXPECT_EQ(v["SERVER_PORT"], "80");
  EXPECT_EQ(v.count("HTTPS"), 0u);
  EXPECT_EQ(v["REMOTE_ADDR"], "peer");
  EXPECT_EQ(v["REMOTE_HOST"], "peer");
  EXPECT_EQ(v.count("REMOTE_PORT"), 0u);
}

TEST_F(CgiEnvironment, RequestUriAndPathInfo) {
  struct Case {
    std::string target, path, query, uri, pathInfo;
  };
  const Case cases[] = {
      {"/my%20file.php", "/my file.php", "", "/my%20file.php", "/my file.php"},
      {"http://example.com/x.php?q=1", "/x.php", "q=1", "/x.php?q=1", "/x.php"},
      {"http://example.com?q", "", "q", "/?q", ""},
      // The decoded path loses a leading copy of the content directory.
      {"/srv/example.com/@/a.php", "/srv/example.com/@/a.php", "", "/srv/example.com/@/a.php",
       "/a.php"},
  };
  for (const Case& c : cases) {
    // The target is not parsed here, so each row has to supply a path and query that agree with
    // it.
    r.target = c.target;
    r.path = c.path;
    r.rawQuery = c.query;
    auto v = vars();
    EXPECT_EQ(v["REQUEST_URI"], c.uri) << c.target;
    EXPECT_EQ(v["PATH_INFO"], c.pathInfo) << c.target;
  }
}

TEST_F(CgiEnvironment, CopiesOnlyTheListedServerVariables) {
  // There is no PATH in this map, which brings in the default one, and the empty COMSPEC counts as
  // not set.
  server = {{"HOME", "/root"}, {"SECRET", "x"},          {"SystemRoot", "C:/Windows"},
            {"COMSPEC", ""},   {"WINDIR", "C:/Windows"}, {"PATHEXT", ".EXE"}};
  Env env = build();
  // Skips the handler's four entries at the end and takes the four before them, which are the
  // copied server variables.
  Env tail(env.end() - 8, env.end() - 4);
  EXPECT_EQ(tail, (Env{"PATH=/bin:/usr/bin:/usr/ucb:/usr/bsd:/usr/local/bin",
                       "SystemRoot=C:/Windows", "PATHEXT=.EXE", "WINDIR=C:/Windows"}));
  // Searches the whole environment, as an unwanted variable could also stand outside the slice
  // above.
  for (const std::string& e : env) {
    EXPECT_FALSE(e.starts_with("HOME=") || e.starts_with("SECRET=") || e.starts_with("COMSPEC="))
        << e;
  }
}

}  // namespace
}  // namespace vorna::serving

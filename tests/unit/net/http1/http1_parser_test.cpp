/*
 * Drives Http1HeadParser over literal request heads and checks the status, the filled Request and
 * the facts left in Http1Head. A parser is first given its limits by start(), the head allowance
 * and then the target limit, and parse() then takes all bytes received so far. Most heads go
 * through parseHead, which compares two ways of feeding them; tests that depend on one particular
 * delivery call the parser directly.
 */
#include "net/http1/http1_parser.hpp"

#include <gtest/gtest.h>

namespace vorna::net {
namespace {

// Parses `head` fed in one piece and again one byte at a time; both must agree.
HeadStatus parseHead(std::string_view head, std::int64_t mhb = 1000, std::int64_t mub = 100,
                     Request* out = nullptr) {
  Http1HeadParser whole;
  whole.start(mhb, mub);
  Request request;
  Http1Head facts;
  HeadStatus once = whole.parse(head, request, facts);

  // The second parser sees growing prefixes, not single new bytes. The loop stops at its first
  // final answer, so a refusal given early must be the same one the whole head gets.
  Http1HeadParser bytewise;
  bytewise.start(mhb, mub);
  Request r2;
  Http1Head f2;
  HeadStatus status = HeadStatus::NeedMore;
  for (std::size_t n = 1; n <= head.size() && status == HeadStatus::NeedMore; ++n) {
    status = bytewise.parse(head.substr(0, n), r2, f2);
  }
  EXPECT_EQ(once, status) << head;
  // Copied from the one-piece parse whatever the status, so callers assert Complete before reading
  // it. The assignment replaces the whole Request, which lets one object serve several heads.
  if (out) *out = request;
  return once;
}

// `targetBytes` includes the leading slash, so it must be at least 1; zero would wrap the unsigned
// subtraction.
std::string requestWithTarget(std::size_t targetBytes) {
  return "GET /" + std::string(targetBytes - 1, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// A head of exactly `bytes` bytes, padded in one header.
std::string headOfSize(std::size_t bytes) {
  std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  std::string end = "\r\n\r\n";
  // The fixed parts take 36 bytes, so 1000 asks for 964 bytes of padding. Anything below 36 would
  // wrap around.
  return start + std::string(bytes - start.size() - end.size(), 'p') + end;
}

TEST(Http1Parser, UriLimitIsExact) {
  EXPECT_EQ(parseHead(requestWithTarget(100)), HeadStatus::Complete);
  EXPECT_EQ(parseHead(requestWithTarget(101)), HeadStatus::UriTooLarge);
  // Known as soon as the request line ends, before any header arrives.
  Http1HeadParser p;
  p.start(1000, 100);
  Request r;
  Http1Head h;
  // The target is 101 bytes with its slash, one over the limit, and the answer must not be
  // NeedMore although the head is unfinished.
  EXPECT_EQ(p.parse("GET /" + std::string(100, 'a') + " HTTP/1.1\r\n", r, h),
            HeadStatus::UriTooLarge);
}

TEST(Http1Parser, HeadAllowanceIsExact) {
  // The allowance covers the whole head, including the blank line that ends it.
  EXPECT_EQ(parseHead(headOfSize(1000)), HeadStatus::Complete);
  EXPECT_EQ(parseHead(headOfSize(1001)), HeadStatus::HeadersTooLarge);
  // A request line longer than the allowance is an oversized head, not an oversized URI.
  EXPECT_EQ(parseHead("GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n\r\n", 1000, 3000),
            HeadStatus::HeadersTooLarge);
  // Here both limits are broken, a 2001-byte target against 100 and the head against 1000; the
  // head allowance decides.
  EXPECT_EQ(parseHead("GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n\r\n", 1000, 100),
            HeadStatus::HeadersTooLarge);
  // Bytes after a complete head (a body, a pipelined request) do not count.
  Http1HeadParser p;
  p.start(1000, 100);
  Request r;
  Http1Head h;
  std::string head = headOfSize(1000);
  EXPECT_EQ(p.parse(head + std::string(5000, 'b'), r, h), HeadStatus::Complete);
  // The input is 6000 bytes long, yet the length stops at the blank line, which is where a body or
  // the next request begins.
  EXPECT_EQ(p.headLength(), 1000u);
}

TEST(Http1Parser, FailuresOnceTheAllowanceArrivedCountAsOversized) {
  // The same malformed head is a 400 while small and a 431 when the whole allowance arrived.
  EXPECT_EQ(parseHead("GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n"), HeadStatus::BadRequest);
  std::string big = "GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n" + std::string(1000, 'z');
  // parseHead would not do here: its bytewise parser would meet the bad header within the first 40
  // bytes and answer BadRequest, while the single call already holds 1040 bytes, more than the
  // allowance.
  Http1HeadParser p;
  p.start(1000, 100);
  Request r;
  Http1Head h;
  EXPECT_EQ(p.parse(big, r, h), HeadStatus::HeadersTooLarge);
}

TEST(Http1Parser, AnswersForMalformedHeads) {
  struct Case {
    const char* head;
    HeadStatus status;
  };
  // Some neighbouring rows differ on purpose. HTTP/2.0 is a well-formed but unsupported version,
  // while HTTP/1.10 is malformed; only the opening line of the HTTP/2 preface passes with 2.0. An
  // unknown transfer coding is NotImplemented, but chunked given twice or beside a Content-Length
  // is BadRequest, as the body's end would be ambiguous. Repeated equal lengths pass, differing
  // ones do not, and the twenty-digit length does not fit in 64 bits.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", HeadStatus::Complete},
      {"\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", HeadStatus::Complete},  // leading blank line
      {"GET / HTTP/1.1\nHost: x\n\n", HeadStatus::Complete},            // bare LF lines
      {"GET / HTTP/1.0\r\n\r\n", HeadStatus::Complete},                 // no Host needed
      {"GET / HTTP/1.1\r\n\r\n", HeadStatus::BadRequest},               // Host missing
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", HeadStatus::BadRequest},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", HeadStatus::BadRequest},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", HeadStatus::BadRequest},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", HeadStatus::VersionNotSupported},
      {"GET / HTTP/3.1\r\nHost: x\r\n\r\n", HeadStatus::VersionNotSupported},
      {"PRI * HTTP/2.0\r\n\r\n", HeadStatus::Complete},
      {"GET / HTTP/1.10\r\nHost: x\r\n\r\n", HeadStatus::BadRequest},
      {"GET / http/1.1\r\nHost: x\r\n\r\n", HeadStatus::BadRequest},
      {"GET /\r\nHost: x\r\n\r\n", HeadStatus::BadRequest},
      {"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", HeadStatus::BadRequest},
      {"G(T / HTTP/1.1\r\nHost: x\r\n\r\n", HeadStatus::BadRequest},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", HeadStatus::BadRequest},
      {"GET /a%2 HTTP/1.1\r\nHost: x\r\n\r\n", HeadStatus::BadRequest},
      {"GET abc HTTP/1.1\r\nHost: x\r\n\r\n", HeadStatus::BadRequest},
      {"GET /\x7f HTTP/1.1\r\nHost: x\r\n\r\n", HeadStatus::BadRequest},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n", HeadStatus::BadRequest},  // lone CR
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\x01\r\n\r\n", HeadStatus::BadRequest},
      {"GET / HTTP/1.1\r\nHost: x\r\nX : a\r\n\r\n", HeadStatus::BadRequest},
      {"GET / HTTP/1.1\r\nHost: x\r\n: a\r\n\r\n", HeadStatus::BadRequest},
      {"GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", HeadStatus::BadRequest},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n folded\r\n\r\n", HeadStatus::BadRequest},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", HeadStatus::Complete},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n", HeadStatus::Complete},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", HeadStatus::NotImplemented},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       HeadStatus::NotImplemented},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       HeadStatus::BadRequest},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       HeadStatus::BadRequest},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       HeadStatus::BadRequest},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n",
       HeadStatus::Complete},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", HeadStatus::BadRequest},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", HeadStatus::BadRequest},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
       HeadStatus::BadRequest},
  };
  for (const auto& c : cases) {
    // The default limits apply, so new rows must stay below them or a malformed head may be
    // answered as oversized.
    EXPECT_EQ(parseHead(c.head), c.status) << c.head;
  }
}

TEST(Http1Parser, FillsTheRequest) {
  Request r;
  ASSERT_EQ(parseHead("POST /my%20file.txt?a=1&b=%41 HTTP/1.1\r\nhost: Example.com\r\n"
                      "content-length: 5\r\nx-api-key: k\r\nConnection: keep-alive, close\r\n\r\n",
                      1000, 100, &r),
            HeadStatus::Complete);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/my%20file.txt?a=1&b=%41");
  // Only the path is percent-decoded; the target and the query keep their escapes as sent.
  EXPECT_EQ(r.path, "/my file.txt");
  EXPECT_EQ(r.rawQuery, "a=1&b=%41");
  EXPECT_EQ(r.host, "Example.com");
  EXPECT_EQ(r.contentLength, 5);
  EXPECT_EQ(r.headers.get("X-Api-Key"), "k");
  ASSERT_NE(r.headers.begin(), r.headers.end());
  EXPECT_EQ(r.headers.begin()->first, "Host");  // canonical names

  ASSERT_EQ(parseHead("GET http://other.example:8080/p?q HTTP/1.1\r\nHost: ignored\r\n\r\n", 1000,
                      100, &r),
            HeadStatus::Complete);
  // The authority in an absolute target, port included, wins over the Host header.
  EXPECT_EQ(r.host, "other.example:8080");
  EXPECT_EQ(r.path, "/p");
  EXPECT_EQ(r.rawQuery, "q");

  // The absolute form reads as its origin form from then on.
  struct Case {
    std::string_view line, target, path, query;
  };
  for (const Case& c :
       {Case{"GET http://h.test/small.txt HTTP/1.1", "/small.txt", "/small.txt", ""},
        Case{"GET http://h.test HTTP/1.1", "/", "/", ""},
        Case{"GET http://h.test?y=1 HTTP/1.1", "/?y=1", "/", "y=1"},
        Case{"GET https://u@h.test/x?y=1 HTTP/1.1", "/x?y=1", "/x", "y=1"}}) {
    ASSERT_EQ(parseHead(std::string(c.line) + "\r\nHost: h.test\r\n\r\n", 1000, 100, &r),
              HeadStatus::Complete)
        << c.line;
    EXPECT_EQ(r.target, c.target) << c.line;
    EXPECT_EQ(r.path, c.path) << c.line;
    EXPECT_EQ(r.rawQuery, c.query) << c.line;
    EXPECT_EQ(r.host, "h.test") << c.line;
  }
}

TEST(Http1Parser, EngineFacts) {
  auto facts = [](std::string_view head) {
    Http1HeadParser p;
    p.start(1000, 100);
    Request r;
    Http1Head h;
    // EXPECT_EQ, since ASSERT_EQ returns without a value and cannot stand in a lambda that returns
    // the facts.
    EXPECT_EQ(p.parse(head, r, h), HeadStatus::Complete) << head;
    return h;
  };
  EXPECT_TRUE(facts("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").closeRequested);
  EXPECT_TRUE(facts("GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n").keepAliveRequested);
  EXPECT_TRUE(facts("PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\n\r\n").expectContinue);
  // HTTP/1.0 clients cannot take a 100 Continue; the expectation is ignored.
  auto old = facts("PUT / HTTP/1.0\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_FALSE(old.expectContinue);
  // Ignored means that it is not reported as failed either, unlike the unknown expectation below.
  EXPECT_FALSE(old.expectationFailed);
  EXPECT_TRUE(facts("GET / HTTP/1.1\r\nHost: x\r\nExpect: teapot\r\n\r\n").expectationFailed);
  EXPECT_TRUE(facts("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n").chunked);
}

}  // namespace
}  // namespace vorna::net

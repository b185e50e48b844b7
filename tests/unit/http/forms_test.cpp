/*
 * Checks form decoding from the bottom up: single strings through the URL codec, query strings
 * into ordered multi-value maps, then whole requests through the `parseForm` coroutine. Request
 * tests build their input with the fixture's `post`, add a raw query where needed, and drive the
 * coroutine to its end on a private io_context. The body is an in-memory reader owned by the
 * fixture, so after a parse the tests can still ask how much of it was consumed and how often it
 * was read.
 */
#include "http/forms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vorna::net {
namespace {

// A body served from memory in pieces of at most `piece` bytes, ending with `endError`.
class MemoryBody : public BodyReader {
 public:
  explicit MemoryBody(std::string data, std::size_t piece = 7, std::error_code endError = {})
      : data_(std::move(data)), piece_(piece), endError_(endError) {}

  vorna::Awaitable<std::size_t> read(std::span<char> buffer, std::error_code& ec) override {
    ++reads_;
    std::size_t n = std::min({buffer.size(), piece_, data_.size() - pos_});
    // A read of zero bytes marks the end of the body. With the default `endError` this clears
    // `ec`, so a clean end and a broken connection differ only in the code stored here.
    if (n == 0) ec = endError_;
    std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  std::size_t consumed() const { return pos_; }
  int reads() const { return reads_; }

 private:
  std::string data_;
  std::size_t piece_;
  std::error_code endError_;
  std::size_t pos_ = 0;
  int reads_ = 0;
};

// Runs the coroutine to completion on this thread. `run()` returns once no work is left, by which
// time the handler has filled `result`; an exception from the coroutine is rethrown in the handler
// and leaves through `run()`.
FormResult runParseForm(Request& request, std::int64_t maxBodyBytes) {
  asio::io_context io;
  std::optional<FormResult> result;
  asio::co_spawn(io, parseForm(request, maxBodyBytes), [&](std::exception_ptr e, FormResult r) {
    if (e) std::rethrow_exception(e);
    result = std::move(r);
  });
  io.run();
  return std::move(*result);
}

TEST(FormUrlDecodeTest, DecodesPlusAndEscapes) {
  // One bad escape voids the whole result: "ok%2" gives nullopt, not "ok". Decoding is a single
  // pass, so "%25zz" becomes "%zz" and the new percent sign is not read again. The NUL case needs
  // an explicit length, or the string would end at its first byte.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},
      {"plain", "plain"},
      {"a+b++", "a b  "},
      {"%41%62%2b%2B", "Ab++"},
      {"%e2%82%AC", "\xe2\x82\xac"},
      {"%00x", std::string("\0x", 2)},
      {"%25zz", "%zz"},
      {"100%", std::nullopt},
      {"%4", std::nullopt},
      {"%4g", std::nullopt},
      {"%g4", std::nullopt},
      {"ok%2", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(formUrlDecode(text), expected);
  }
}

TEST(FormUrlEncodeTest, EncodesReservedBytes) {
  // Hex digits come out in upper case, and a space becomes '+', which is why a literal '+' has to
  // be written as %2B.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"a+b&c=d/e?f", "a%2Bb%26c%3Dd%2Fe%3Ff"},
      {"\xe2\x82\xac", "%E2%82%AC"},
      {std::string("\0\n", 2), "%00%0A"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(formUrlEncode(text), expected);
}

TEST(FormUrlEncodeTest, EveryByteRoundTrips) {
  std::string all;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(formUrlDecode(formUrlEncode(all)), all);
}

TEST(ParseQueryTest, KeepsOrderAndRepeats) {
  FormValues values{{"a", {"existing"}}};
  // Pieces are appended to what the map already holds. The empty piece in "&&" is skipped, "c" and
  // "d=" both store an empty value, "=e" stores a value under the empty name, and %33 decodes to
  // "3".
  EXPECT_EQ(parseQueryInto("a=1&&b=x+y&a=2&c&d=&=e&a=%33", values), std::nullopt);
  const FormValues expected = {
      {"a", {"existing", "1", "2", "3"}}, {"b", {"x y"}}, {"c", {""}}, {"d", {""}}, {"", {"e"}}};
  EXPECT_EQ(values, expected);
  EXPECT_EQ(firstValue(values, "a"), "existing");
  // A missing name gives the same empty string as a name stored with an empty value, so callers
  // who must tell them apart have to look in the map.
  EXPECT_EQ(firstValue(values, "missing"), "");
}

TEST(ParseQueryTest, SkipsBadPiecesAndReturnsFirstError) {
  struct Case {
    std::string query;
    std::string error;
    FormValues values;
  };
  // A semicolon does not separate pairs: "a=1;b=2" is one piece and is dropped whole, while "c=3"
  // after it is kept. In the fourth case both "b=%" and "c=;" are bad, and the error is that of
  // "b=%", which comes first.
  const std::vector<Case> cases = {
      {"a=1;b=2&c=3", "invalid semicolon separator in query", {{"c", {"3"}}}},
      {"a=%zz&b=2", "invalid URL escape \"%zz\"", {{"b", {"2"}}}},
      {"%g=1&b=2", "invalid URL escape \"%g\"", {{"b", {"2"}}}},
      {"a=1&b=%&c=;&d=4", "invalid URL escape \"%\"", {{"a", {"1"}}, {"d", {"4"}}}},
      {"x;=1&a=%2&b=3", "invalid semicolon separator in query", {{"b", {"3"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    FormValues values;
    EXPECT_EQ(parseQueryInto(c.query, values), c.error);
    EXPECT_EQ(values, c.values);
  }
}

class ParseFormTest : public ::testing::Test {
 protected:
  // A fresh request with `body` read in pieces of `piece` bytes.
  Request& post(std::string body,
                std::string_view contentType = "application/x-www-form-urlencoded",
                std::string method = "POST", std::size_t piece = 7, std::error_code endError = {}) {
    // Building a new reader resets its position and read count. The request points into this
    // optional, so a later call to `post` replaces both the body and the request behind an earlier
    // returned reference.
    body_.emplace(std::move(body), piece, endError);
    request_ = Request{};
    request_.method = std::move(method);
    // An empty type leaves the header out altogether instead of sending it with an empty value.
    if (!contentType.empty()) request_.headers.set("Content-Type", contentType);
    request_.body = &*body_;
    return request_;
  }

  Request request_;
  std::optional<MemoryBody> body_;
};

TEST_F(ParseFormTest, BodyValuesComeBeforeQueryValues) {
  Request& request = post("b=2&a=body", "application/x-www-form-urlencoded; charset=utf-8");
  request.rawQuery = "a=query&q=1";
  FormResult result = runParseForm(request, 1 << 20);
  EXPECT_EQ(result.error, "");
  // Since body values go in first, `firstValue` on "a" would give "body" even though the query
  // names it too.
  EXPECT_EQ(result.values, (FormValues{{"a", {"body", "query"}}, {"b", {"2"}}, {"q", {"1"}}}));
}

TEST_F(ParseFormTest, BodyOfExactlyTheLimitParses) {
  constexpr std::int64_t kLimit = 40000;  // spans several reads
  // Two bytes for "k=" and 39998 for the value make exactly 40000.
  std::string body = "k=" + std::string(kLimit - 2, 'v');
  Request& request = post(body);
  FormResult result = runParseForm(request, kLimit);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(firstValue(result.values, "k").size(), static_cast<std::size_t>(kLimit - 2));
}

TEST_F(ParseFormTest, BodyOverTheLimitFailsWithoutReadingTheRest) {
  constexpr std::int64_t kLimit = 40000;
  for (std::size_t extra : {std::size_t{1}, std::size_t{100000}}) {
    SCOPED_TRACE(extra);
    // The large piece size leaves the read size to the parser's own buffer, so `consumed()` shows
    // how much the parser asked for, not how the reader sliced it.
    Request& request = post("k=" + std::string(kLimit - 2 + extra, 'v'),
                            "application/x-www-form-urlencoded", "POST", 1 << 20);
    request.rawQuery = "q=1";
    FormResult result = runParseForm(request, kLimit);
    EXPECT_EQ(result.error, "http: POST too large");
    // One byte past the limit has to be read, since that byte is what tells a body that is too
    // long from one that just fits.
    EXPECT_LE(body_->consumed(), static_cast<std::size_t>(kLimit + 1));
    EXPECT_EQ(result.values, (FormValues{{"q", {"1"}}}));
  }
}

TEST_F(ParseFormTest, BodyIsReadOnlyForFormPostsPutsAndPatches) {
  struct Case {
    std::string method;
    std::string contentType;
    bool parsed;
  };
  const std::vector<Case> cases = {
      {"POST", "application/x-www-form-urlencoded", true},
      {"PUT", "Application/X-WWW-Form-Urlencoded", true},
      {"PATCH", "application/x-www-form-urlencoded", true},
      {"GET", "application/x-www-form-urlencoded", false},
      {"DELETE", "application/x-www-form-urlencoded", false},
      {"POST", "", false},  // counts as application/octet-stream
      {"POST", "text/plain", false},
      {"POST", "multipart/form-data; boundary=x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.contentType);
    Request& request = post("a=1", c.contentType, c.method);
    FormResult result = runParseForm(request, 100);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.values.contains("a"), c.parsed);
    // For other methods and types the reader is not called even once, which leaves the body intact
    // for a handler that wants to read it itself.
    EXPECT_EQ(body_->reads() > 0, c.parsed);
  }
}

TEST_F(ParseFormTest, ReportsFirstErrorAndKeepsGoodValues) {
  struct Case {
    std::string contentType;
    std::string body;
    std::error_code readError;
    std::string query;
    std::string error;
    FormValues values;
  };
  const auto reset = std::make_error_code(std::errc::connection_reset);
  // Body problems are reported ahead of query problems, and the query is parsed in either case. A
  // malformed Content-Type is an error even for a type that is not a form. After a failed read the
  // pair "a=1" is discarded although all its bytes had arrived.
  const std::vector<Case> cases = {
      {"text/html; charset",
       "a=1",
       {},
       "q=1",
       "media type: missing '=' after parameter name",
       {{"q", {"1"}}}},
      {"application/x-www-form-urlencoded", "a=1", reset, "q=1", reset.message(), {{"q", {"1"}}}},
      {"application/x-www-form-urlencoded",
       "a=%zz&b=2",
       {},
       "q=%zz",
       "invalid URL escape \"%zz\"",
       {{"b", {"2"}}}},
      {"application/x-www-form-urlencoded",
       "a=1",
       {},
       "q;=1&r=2",
       "invalid semicolon separator in query",
       {{"a", {"1"}}, {"r", {"2"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType + " " + c.body);
    // The read error shows up after the data has been served, on the read that returns zero bytes.
    Request& request = post(c.body, c.contentType, "POST", 7, c.readError);
    request.rawQuery = c.query;
    FormResult result = runParseForm(request, 100);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.values, c.values);
  }
}

}  // namespace
}  // namespace vorna::net

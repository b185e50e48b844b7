/*
 * Runs the redirect and bad request handlers against a writer that keeps status, headers and body
 * in memory, then compares what they left there. The handlers are coroutines, so each test passes
 * one to run, which returns once it has finished; only then are the recorded values read.
 */
#include "serving/redirect.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace vorna::serving {
namespace {

// Records what a handler writes.
class RecordingWriter : public net::ResponseWriter {
 public:
  net::HeaderTable& header() override { return headers; }
  // The first code wins, as a status line can be sent only once. The 200 that write passes
  // therefore counts only when the handler has set no status.
  void writeHeader(int code) override {
    if (status_ == 0) status_ = code;
  }
  vorna::Awaitable<std::error_code> write(std::string_view data) override {
    writeHeader(200);
    body.append(data);
    co_return std::error_code{};
  }
  vorna::Awaitable<std::error_code> writeFile(int, std::int64_t, std::int64_t) override {
    co_return std::make_error_code(std::errc::not_supported);
  }
  vorna::Awaitable<std::error_code> flush() override { co_return std::error_code{}; }
  int status() const override { return status_; }
  vorna::Awaitable<net::Abandoned> abandoned() override { co_return net::Abandoned::ClientGone; }

  net::HeaderTable headers;
  std::string body;

 private:
  int status_ = 0;
};

// Blocking here keeps the caller's writer and request alive while the coroutine uses them. The
// detached token drops an exception, so a throwing handler shows up only through wrong recorded
// values.
void run(vorna::Awaitable<void> answer) {
  asio::io_context context;
  asio::co_spawn(context, std::move(answer), asio::detached);
  context.run();
}

net::Request request(std::string method) {
  net::Request r;
  r.method = std::move(method);
  return r;
}

TEST(Redirect, LocationEscapesHighBytesOnly) {
  EXPECT_EQ(redirectLocation("https://example.com/a b?x=\"1\"&y=<2>"),
            "https://example.com/a b?x=\"1\"&y=<2>");
  // Each byte from 0x80 up becomes a percent sign and two lowercase hex digits.
  EXPECT_EQ(redirectLocation("http://example.com/caf\xc3\xa9/\x80\xff"),
            "http://example.com/caf%c3%a9/%80%ff");
}

TEST(Redirect, TypeAndBodyFollowTheMethod) {
  const std::string target = "http://example.com/\xc3\xa9?a=1&b='<x>\"";
  struct Case {
    std::string method;
    bool typed;
    bool body;
  };
  // The method is compared with case, so "get" is treated like POST and gets neither type nor
  // body.
  const Case cases[] = {
      {"GET", true, true}, {"HEAD", true, false}, {"POST", false, false}, {"get", false, false}};
  for (const auto& c : cases) {
    RecordingWriter w;
    net::Request r = request(c.method);
    run(Redirect(w, r, target, 301));
    EXPECT_EQ(w.status(), 301) << c.method;
    EXPECT_EQ(w.headers.get("Location"), "http://example.com/%c3%a9?a=1&b='<x>\"") << c.method;
    EXPECT_EQ(w.headers.get("Content-Type"), c.typed ? "text/html; charset=UTF-8" : "") << c.method;
    // The link escapes HTML characters but keeps the high bytes raw, the reverse of the Location
    // header.
    EXPECT_EQ(w.body, c.body
                          ? "<a href=\"http://example.com/\xc3\xa9?a=1&amp;b=&#39;&lt;x&gt;&#34;\">"
                            "Moved Permanently</a>.\n\n"
                          : "")
        << c.method;
  }
}

TEST(Redirect, PresetContentTypeSuppressesTheBody) {
  RecordingWriter w;
  w.headers.set("Content-Type", "text/plain");
  net::Request r = request("GET");
  run(Redirect(w, r, "https://example.com/", 302));
  EXPECT_EQ(w.status(), 302);
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain");
  EXPECT_EQ(w.headers.get("Location"), "https://example.com/");
  EXPECT_EQ(w.body, "");
}

// Unlike Redirect, badReq writes its body for a POST too, with no line feed added.
TEST(Redirect, BadReqIs400WithTheTextAndNoType) {
  RecordingWriter w;
  net::Request r = request("POST");
  run(badReq(w, r, "Faltan datos"));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body, "Faltan datos");
  EXPECT_FALSE(w.headers.has("Content-Type"));
}

}  // namespace
}  // namespace vorna::serving

/*
 * Checks how an error answer gets its page text, content type and raw bytes, and which reason
 * phrase goes with a code. The fixture fills page entry 0, which answers for codes without an
 * entry of their own; tests add entries for single codes through the same tables that
 * chooseErrorPage reads.
 */
#include "serving/engine_context.hpp"

#include <gtest/gtest.h>

#include "net/http/status_text.hpp"
#include "support/test_support.hpp"

namespace vorna::serving {
using net::ErrorPage;
using net::StatusText;

namespace {

class ErrorPages : public ::testing::Test {
 protected:
  void SetUp() override {
    t.settings.productName = "ZENVA Vorna";
    // The literal holds a backslash and an n, not a line feed. In a plain page the pair becomes a
    // real line feed, and one more ends the body, giving "ZENVA Vorna\n404\n".
    t.responsePages[0] = "ZENVA Vorna\\n{VORNA_RESPONSE_CODE}";
  }
  SharedTables shared;
  Tables& t = test::unguarded(shared);
};

TEST_F(ErrorPages, DefaultPageIsPlainTextWithTheCode) {
  ErrorPage page = chooseErrorPage(shared, 404);
  EXPECT_FALSE(page.html);
  EXPECT_EQ(page.body, "ZENVA Vorna\n404\n");
  EXPECT_EQ(errorPageType(page), "text/plain; charset=UTF-8");
}

TEST_F(ErrorPages, OwnPagesHtmlAndPlaceholders) {
  // Nothing but the text itself marks this entry as HTML, and every placeholder in it is replaced,
  // not just the first.
  t.responsePages[404] = "<h1>{VORNA_RESPONSE_CODE}</h1>\\n<p>{VORNA_RESPONSE_CODE}</p>";
  t.responsePages[500] = "Something broke";
  ErrorPage html = chooseErrorPage(shared, 404);
  EXPECT_TRUE(html.html);
  EXPECT_EQ(html.body, "<h1>404</h1>\\n<p>404</p>\n");  // backslash-n kept in HTML
  EXPECT_EQ(errorPageType(html), "text/html; charset=UTF-8");
  EXPECT_EQ(chooseErrorPage(shared, 500).body, "Something broke\n");
  EXPECT_EQ(chooseErrorPage(shared, 503).body, "ZENVA Vorna\n503\n");
}

TEST_F(ErrorPages, RawAnswerBytesAreExact) {
  // There is no Content-Length, so the client finds the end of the body when the connection
  // closes.
  EXPECT_EQ(net::errorDBytes(chooseErrorPage(shared, 414), "ZENVA Vorna", 414),
            "HTTP/1.1 414 Request URI Too Long\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Server: ZENVA Vorna\r\n"
            "Connection: close\r\n\r\n"
            "ZENVA Vorna\n414\n");
  t.responsePages[431] = "<b>too big</b>";
  EXPECT_EQ(net::errorDBytes(chooseErrorPage(shared, 431), "ZENVA Vorna", 431),
            "HTTP/1.1 431 Request Header Fields Too Large\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Server: ZENVA Vorna\r\n"
            "Connection: close\r\n\r\n"
            "<b>too big</b>\n");
}

TEST(StatusText, KnownAndUnknownCodes) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(414), "Request URI Too Long");
  EXPECT_EQ(StatusText(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(StatusText(418), "I'm a teapot");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(511), "Network Authentication Required");
  EXPECT_EQ(StatusText(306), "");
  EXPECT_EQ(StatusText(999), "");
}

}  // namespace
}  // namespace vorna::serving

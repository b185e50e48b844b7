#pragma once
// Error answers written with the operator's response pages. The engine knows how a page is
// filled in and written; which page belongs to a code is the application's, given as an
// `ErrorPageRenderer`.
#include <functional>
#include <string>
#include <string_view>

#include "net/http/awaitable.hpp"
#include "net/http/http_message.hpp"

namespace vorna::net {

// Placeholder replaced by the status code in response pages.
inline constexpr std::string_view kResponseCodePlaceholder = "{VORNA_RESPONSE_CODE}";

struct ErrorPage {
  std::string body;  // the page after substitutions, followed by one line feed
  bool html = false;
};

// The filled-in page for a status code; safe to call from any engine thread.
using ErrorPageRenderer = std::function<ErrorPage(int code)>;

// Fills in a page text for `code`: an HTML page (first character '<') is kept as written; in a
// plain page every backslash-"n" pair becomes a line feed. Every placeholder is replaced by the
// code, and one line feed is appended.
ErrorPage fillErrorPage(std::string text, int code);

// The content type of an error page.
inline std::string_view errorPageType(const ErrorPage& page) {
  return page.html ? "text/html; charset=UTF-8" : "text/plain; charset=UTF-8";
}

// Answers `code` with its page through the response writer. Headers set earlier stay, but
// Content-Type and X-Content-Type-Options are replaced. `message` is not shown to the client;
// for a 500 it is written to standard error, so an unexpected failure leaves a trace.
Awaitable<void> Error(const ErrorPageRenderer& pages, ResponseWriter& w, std::string_view message,
                      int code);

// The exact bytes of a raw error answer written on a connection before any request exists:
// status line, Content-Type, X-Content-Type-Options, Server, "Connection: close", the body.
std::string errorDBytes(const ErrorPage& page, std::string_view productName, int code);

}  // namespace vorna::net

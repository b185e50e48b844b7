#pragma once
// Error answers written with the operator's response pages.
#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core/tables.hpp"
#include "net/http_message.hpp"

namespace vorna::net {

struct ErrorPage {
  std::string body;  // the page after substitutions, followed by one line feed
  bool html = false;
};

// The page for `code` (its own, else the default page 0): an HTML page (first character '<')
// is kept as written; in a plain page every backslash-"n" pair becomes a line feed. Every
// placeholder is replaced by the code. Takes tablesLock for reading.
ErrorPage chooseErrorPage(const Tables& tables, int code);

// The content type of an error page.
inline std::string_view errorPageType(const ErrorPage& page) {
  return page.html ? "text/html; charset=UTF-8" : "text/plain; charset=UTF-8";
}

// Answers `code` with its page through the response writer. Headers set earlier stay, but
// Content-Type and X-Content-Type-Options are replaced. `message` is not shown to the client.
asio::awaitable<void> Error(const Tables& tables, ResponseWriter& w, std::string_view message,
                            int code);

// The exact bytes of a raw error answer written on a connection before any request exists:
// status line, Content-Type, X-Content-Type-Options, Server, "Connection: close", the body.
std::string errorDBytes(const Tables& tables, int code);

}  // namespace vorna::net

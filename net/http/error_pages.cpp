/*
 * Fills in a page text supplied by the caller and writes it as an error answer, without reading
 * any tables. Error asks the renderer for a finished page and sends it through a ResponseWriter.
 * errorDBytes also expects a finished page and does no substitution itself.
 */
#include "net/http/error_pages.hpp"

#include <charconv>

#include "base/log.hpp"
#include "net/http/status_text.hpp"

namespace vorna::net {
namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

ErrorPage fillErrorPage(std::string text, int code) {
  ErrorPage page{std::move(text), false};
  page.html = !page.body.empty() && page.body.front() == '<';
  if (!page.html) replaceAll(page.body, "\\n", "\n");
  char digits[16];
  // An int needs at most 11 characters, so the conversion fits and `ec` goes unchecked.
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, code);
  replaceAll(page.body, kResponseCodePlaceholder, std::string_view(digits, end - digits));
  page.body.push_back('\n');
  return page;
}

Awaitable<void> Error(const ErrorPageRenderer& pages, ResponseWriter& w, std::string_view message,
                      int code) {
  if (code == 500) logErrorLine(std::string("http: 500 ").append(message));
  ErrorPage page = pages(code);
  w.header().set("Content-Type", errorPageType(page));
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(code);
  // `page` lives in the coroutine frame, so its bytes stay valid while the write is suspended.
  co_await w.write(page.body);
}

std::string errorDBytes(const ErrorPage& page, std::string_view productName, int code) {
  std::string out;
  out.reserve(160 + page.body.size());
  out.append("HTTP/1.1 ").append(std::to_string(code)).append(" ").append(StatusText(code));
  out.append("\r\nContent-Type: text/")
      .append(page.html ? "html" : "plain")
      .append("; charset=UTF-8");
  out.append("\r\nX-Content-Type-Options: nosniff");
  out.append("\r\nServer: ").append(productName);
  // No Content-Length is sent: the client finds the body's end when the connection closes.
  out.append("\r\nConnection: close\r\n\r\n");
  out.append(page.body);
  return out;
}

}  // namespace vorna::net

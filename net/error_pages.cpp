/*
 * Turns a status code into a filled-in page and sends it in one of two ways. chooseErrorPage does
 * the lookup and substitutions; Error passes its result through a ResponseWriter, while
 * errorDBytes builds the whole answer as one string. Nothing is cached, so each answer reads the
 * tables afresh.
 */
#include "net/error_pages.hpp"

#include <charconv>

#include "net/status_text.hpp"

namespace vorna::net {
namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so replacements are not rescanned; an empty `from`
  // would keep the loop from ending.
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

ErrorPage chooseErrorPage(const Tables& tables, int code) {
  ErrorPage page = tables.read([code](const Tables& t) {
    auto it = t.responsePages.find(code);
    if (it == t.responsePages.end()) it = t.responsePages.find(0);
    // The text is copied inside the read, so later edits leave the table alone; with neither page
    // it is empty.
    return ErrorPage{it == t.responsePages.end() ? std::string() : it->second, false};
  });
  page.html = !page.body.empty() && page.body.front() == '<';
  if (!page.html) replaceAll(page.body, "\\n", "\n");
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, code);
  replaceAll(page.body, kResponseCodePlaceholder, std::string_view(digits, end - digits));
  page.body.push_back('\n');
  return page;
}

asio::awaitable<void> Error(const Tables& tables, ResponseWriter& w, std::string_view message,
                            int code) {
  ErrorPage page = chooseErrorPage(tables, code);
  w.header().set("Content-Type", errorPageType(page));
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(code);
  co_await w.write(page.body);
}

std::string errorDBytes(const Tables& tables, int code) {
  ErrorPage page = chooseErrorPage(tables, code);
  // This is a second read, so page and product may reflect different table states.
  std::string product = tables.read([](const Tables& t) { return std::string(t.setting("T")); });
  std::string out;
  out.reserve(160 + page.body.size());
  out.append("HTTP/1.1 ").append(std::to_string(code)).append(" ").append(StatusText(code));
  out.append("\r\nContent-Type: text/").append(page.html ? "html" : "plain").append("; charset=UTF-8");
  out.append("\r\nX-Content-Type-Options: nosniff");
  out.append("\r\nServer: ").append(product);
  out.append("\r\nConnection: close\r\n\r\n");
  out.append(page.body);
  return out;
}

}  // namespace vorna::net

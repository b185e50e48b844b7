/*
 * Answers requests with a redirect or a plain 400. The redirect target is encoded twice for
 * different readers: percent-encoded for the Location header and HTML-escaped for the link in the
 * body. Headers are set before the status is written, and the body follows.
 */
#include "serving/redirect.hpp"

#include "net/http/status_text.hpp"

namespace vorna::serving {
namespace {

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string redirectLocation(std::string_view target) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(target.size());
  for (char c : target) {
    // A plain char may be signed, which would make high bytes negative and break the comparison
    // and the table index; bytes C3 A9 become "%c3%a9".
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

Awaitable<void> Redirect(net::ResponseWriter& w, const net::Request& r, std::string target,
                         int status) {
  // Read before the header is set below, or the later body test would see that type and drop the
  // link.
  const bool hadType = w.header().has("Content-Type");
  w.header().set("Location", redirectLocation(target));
  const bool get = r.method == "GET";
  if (!hadType && (get || r.method == "HEAD")) {
    w.header().set("Content-Type", "text/html; charset=UTF-8");
  }
  w.writeHeader(status);
  if (!hadType && get) {
    std::string body = "<a href=\"" + htmlEscape(target) + "\">";
    body.append(net::StatusText(status)).append("</a>.\n\n");
    co_await w.write(body);
  }
}

Awaitable<void> badReq(net::ResponseWriter& w, const net::Request& r, std::string text) {
  w.writeHeader(400);
  co_await w.write(text);
}

}  // namespace vorna::serving

/*
 * Settles what a response head says before it goes out: whether early body bytes can wait, which
 * declared length counts, which type the first bytes suggest, and the Date and Server lines. The
 * functions work on the header table and buffers passed in. Only serverFieldLines keeps state, a
 * per-thread copy of its last text.
 */
#include "net/http/response_rules.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "net/http/content_sniff.hpp"
#include "net/http/status_text.hpp"

namespace vorna::net {

bool holdInFirstOutput(std::string& pending, std::string_view data) {
  // Exactly 4096 bytes in total still fit; on false, pending is left untouched.
  if (pending.size() + data.size() > kFirstOutputBuffer) return false;
  pending.append(data);
  return true;
}

std::optional<std::size_t> declaredLength(const HeaderTable& header) {
  return declaredLength(header.find("Content-Length"));
}

std::optional<std::size_t> declaredLength(const std::string* declared) {
  if (declared == nullptr) return std::nullopt;
  std::size_t n = 0;
  const char* end = declared->data() + declared->size();
  auto [stop, ec] = std::from_chars(declared->data(), end, n);
  // The whole value must be digits that fit size_t, so "12 ", "+12" and an overflowing number all
  // count as undeclared.
  if (ec != std::errc() || stop != end) return std::nullopt;
  return n;
}

std::string_view sniffedResponseType(const HeaderTable& header, int status,
                                     std::string_view pending, std::string_view upcoming) {
  if (!statusAllowsBody(status) || header.has("Content-Type") || header.has("Content-Encoding") ||
      header.has("Transfer-Encoding")) {
    return {};
  }
  char sample[512];
  std::size_t n = std::min(pending.size(), sizeof sample);
  if (n > 0) std::memcpy(sample, pending.data(), n);
  // Upcoming bytes only fill the room left: with 500 pending and 100 upcoming, 12 are taken.
  std::size_t more = std::min(upcoming.size(), sizeof sample - n);
  if (more > 0) std::memcpy(sample + n, upcoming.data(), more);
  n += more;
  return n == 0 ? std::string_view{} : sniffContentType(std::string_view(sample, n));
}

void appendFieldValue(std::string& out, std::string_view value) {
  const std::size_t at = out.size();
  out.resize(at + value.size());
  putFieldValue(out.data() + at, value);
}

std::string_view serverFieldLines(const HeaderTable& header, std::string_view productName) {
  if (header.has("Date")) return {};
  struct Lines {
    std::string date;  // the Date value the lines were written with
    std::string product;
    std::string text;
  };
  thread_local Lines kept;
  const std::string_view date = currentHttpDate();
  if (date != kept.date || productName != kept.product) {
    // Copied before addServerFields asks for the date again, since that call may rewrite the bytes
    // this view points to.
    kept.date.assign(date);
    kept.product.assign(productName);
    kept.text.clear();
    addServerFields(header, productName, [](std::string_view name, std::string_view value) {
      kept.text.append(name).append(": ").append(value).append("\r\n");
    });
  }
  return kept.text;
}

bool isServerWideOptions(const Request& r) { return r.method == "OPTIONS" && r.target == "*"; }

void answerServerWideOptions(ResponseWriter& w) {
  // Set before writeHeader, because header changes after the status are not sent.
  w.header().set("Content-Length", "0");
  w.writeHeader(200);
}

}  // namespace vorna::net

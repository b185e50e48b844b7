/*
 * Turns the bytes of an HTTP/1.x request head into a Request and its Http1Head, resuming where it
 * stopped when a head arrives in pieces. start() must set the limits before a request's first
 * parse(), which handles the request line once and then looks for the blank line. Header fields
 * are read in one pass only when that line is found, so a partial head costs a search but no
 * repeated parsing. The offsets kept between calls count from the first byte of the request, so
 * the caller must not drop bytes from the front in the meantime.
 */
#include "net/http1/http1_parser.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "base/text.hpp"
#include "net/http/grammar.hpp"

namespace vorna::net {
namespace {

// Without a positive allowance from the settings, heads may still not grow without bound.
constexpr std::int64_t kFallbackHeadBytes = 1 << 20;

// reg-name, IPv4 and bracketed IPv6 bytes, with an optional port.
constexpr std::array<bool, 256> kHostBytes = alphanumericsAnd("!$%&'()*+,-.:;=[]_~");

// Checks the byte set only, not the structure. An empty string passes, so a Host field with an
// empty value is accepted.
bool isValidHost(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return kHostBytes[static_cast<unsigned char>(c)]; });
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Strips the line terminator's CR; a CR anywhere else in the line is refused.
bool takeLine(std::string_view raw, std::string_view& line) {
  // A line ended by a bare LF is accepted too, since the CR is optional here. Only one CR is
  // stripped, so "a\r\r" still holds one and is refused.
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (raw.find('\r') != std::string_view::npos) return false;
  line = raw;
  return true;
}

// Matches whole comma-separated items: "keep-alive, Close" holds "close", while "closed" does not.
// Empty items are passed over.
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = trimOws(list.substr(0, comma));
    if (equalsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool parseContentLength(std::string_view text, std::int64_t& out) {
  text = trimOws(text);
  // The digit check comes first because from_chars would take a leading minus sign. It also
  // refuses an empty value and a list such as "5, 5".
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // A number too large for 64 bits sets ec, so it is refused, not wrapped.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Splits the target into host, path and query as RFC 9112 section 3.2 reads its four forms.
bool parseTarget(std::string_view method, std::string_view target, Request& request,
                 std::string& authority) {
  authority.clear();
  std::string_view pathAndQuery;
  if (target == "*") {
    request.path = "*";
    request.rawQuery.clear();
    return true;
  }
  // front() needs a non-empty target, which parseRequestLine has already ensured.
  if (target.front() == '/') {
    pathAndQuery = target;
  } else if (method == "CONNECT") {
    authority.assign(target);
    request.path.clear();
    request.rawQuery.clear();
    return isValidHost(target);
  } else {
    // absolute-form: scheme "://" authority [path-abempty] ["?" query]
    std::size_t colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view scheme = target.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme.front())) ||
        !std::all_of(scheme.begin(), scheme.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        })) {
      return false;
    }
    std::string_view rest = target.substr(colon + 3);
    std::size_t end = rest.find_first_of("/?");
    std::string_view auth = rest.substr(0, end);
    // Userinfo is dropped up to the last '@', so that only host and port reach the check and
    // request.host.
    if (std::size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    if (!isValidHost(auth)) return false;
    authority.assign(auth);
    pathAndQuery = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // From here on the request reads as its origin form (RFC 9112 section 3.2.2: a server
    // must accept the absolute form): everything that matches, rewrites or redirects on the
    // target sees "/path?query", as it would from any other client.
    std::string origin = pathAndQuery.empty() || pathAndQuery.front() == '?'
                             ? "/" + std::string(pathAndQuery)
                             : std::string(pathAndQuery);
    request.target = std::move(origin);
    // The view is taken after the move, because the characters of a short string live inside the
    // string object and a view of `origin` would not follow them. request.target must then stay
    // unchanged until the path is decoded.
    pathAndQuery = request.target;
  }
  // The split comes before decoding, so an escaped "%3F" becomes a '?' within the path and does
  // not start a query. The query itself stays undecoded.
  std::size_t q = pathAndQuery.find('?');
  std::string_view rawPath = pathAndQuery.substr(0, q);
  request.rawQuery.assign(q == std::string_view::npos ? std::string_view{}
                                                      : pathAndQuery.substr(q + 1));
  return decodeRequestPath(rawPath, request.path);
}

}  // namespace

// Also used for HTTP/2 paths. `raw` must not point into `out`, which is cleared before the loop
// reads. On failure `out` may hold the part decoded so far.
bool decodeRequestPath(std::string_view raw, std::string& out) {
  // Most paths hold no escape at all: copied in one piece.
  if (raw.find('%') == std::string_view::npos) {
    out.assign(raw);
    return true;
  }
  out.clear();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // An escape cut off by the end of the input gives -1 and fails like a non-hex digit. In "%20"
    // the digits 2 and 0 give 2 * 16 + 0 = 32, a space.
    int hi = i + 1 < raw.size() ? hexValue(raw[i + 1]) : -1;
    int lo = i + 2 < raw.size() ? hexValue(raw[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own increment steps over the '%'.
    i += 2;
  }
  return true;
}

// Resets every offset, so one parser can serve successive requests. The URI limit has no fallback:
// with zero or less, any target is too long.
void Http1HeadParser::start(std::int64_t maxHeadBytes, std::int64_t maxUriBytes) {
  maxHeadBytes_ = maxHeadBytes > 0 ? maxHeadBytes : kFallbackHeadBytes;
  maxUriBytes_ = maxUriBytes;
  lineStart_ = 0;
  headersStart_ = 0;
  scanFrom_ = 0;
  headLength_ = 0;
}

HeadStatus Http1HeadParser::fail(HeadStatus status, std::size_t received) const {
  // Once the whole allowance has arrived, every failure counts as an oversized head.
  if (static_cast<std::int64_t>(received) >= maxHeadBytes_) return HeadStatus::HeadersTooLarge;
  return status;
}

HeadStatus Http1HeadParser::parse(std::string_view data, Request& request, Http1Head& head) {
  const std::size_t received = data.size();
  // Bytes past the allowance are hidden from the search, so a head that ends beyond it fails
  // however the bytes were split between reads.
  std::string_view view =
      data.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(maxHeadBytes_, received)));

  // Zero can stand for "not parsed yet" because a parsed request line ends in a newline, which
  // puts the headers at offset 1 or later.
  if (headersStart_ == 0) {
    for (;;) {
      std::size_t nl = view.find('\n', lineStart_);
      if (nl == std::string_view::npos) return fail(HeadStatus::NeedMore, received);
      std::string_view line;
      if (!takeLine(view.substr(lineStart_, nl - lineStart_), line)) {
        return fail(HeadStatus::BadRequest, received);
      }
      if (line.empty()) {  // blank lines before a request line are ignored (RFC 9112 2.2)
        lineStart_ = nl + 1;
        continue;
      }
      if (HeadStatus st = parseRequestLine(line, request); st != HeadStatus::Complete) {
        return fail(st, received);
      }
      headersStart_ = nl + 1;
      scanFrom_ = headersStart_;
      break;
    }
  }

  // Look for the blank line that ends the head, resuming at the first unfinished line.
  for (;;) {
    std::size_t nl = view.find('\n', scanFrom_);
    if (nl == std::string_view::npos) return fail(HeadStatus::NeedMore, received);
    std::string_view raw = view.substr(scanFrom_, nl - scanFrom_);
    if (raw.empty() || raw == "\r") {
      // With "GET / HTTP/1.1\r\n" (16 bytes), "Host: a\r\n" (9) and "\r\n", headersStart_ is 16
      // and scanFrom_ 25. The blank line's newline is at 26, so the head is 27 bytes long and the
      // block passed on is bytes 16 to 24. Leading blank lines count in the length as well.
      headLength_ = nl + 1;
      HeadStatus st =
          parseHeaders(view.substr(headersStart_, scanFrom_ - headersStart_), request, head);
      // Complete bypasses fail(): body bytes received along with the head may already exceed the
      // allowance without making the head too large.
      return st == HeadStatus::Complete ? st : fail(st, received);
    }
    scanFrom_ = nl + 1;
  }
}

HeadStatus Http1HeadParser::parseRequestLine(std::string_view line, Request& request) {
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return HeadStatus::BadRequest;
  std::string_view method = line.substr(0, sp1);
  std::string_view rest = line.substr(sp1 + 1);
  // Exactly one space separates the parts. A doubled or trailing space ends up in the version
  // text, which then fails its length check.
  std::size_t sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos) return HeadStatus::BadRequest;
  std::string_view target = rest.substr(0, sp2);
  std::string_view version = rest.substr(sp2 + 1);

  if (!isToken(method)) return HeadStatus::BadRequest;
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      !std::isdigit(static_cast<unsigned char>(version[5])) ||
      !std::isdigit(static_cast<unsigned char>(version[7]))) {
    return HeadStatus::BadRequest;
  }
  // Checked after method and version, so a malformed line with a long target is a BadRequest. A
  // target of exactly maxUriBytes_ passes.
  if (static_cast<std::int64_t>(target.size()) > maxUriBytes_) return HeadStatus::UriTooLarge;
  // Refuses control bytes and DEL; bytes from 0x80 up pass, which is why the comparison has to be
  // unsigned.
  if (target.empty() || !std::all_of(target.begin(), target.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c > 0x20 && c != 0x7f;
      })) {
    return HeadStatus::BadRequest;
  }

  request.method.assign(method);
  request.target.assign(target);
  request.protoMajor = version[5] - '0';
  request.protoMinor = version[7] - '0';
  // parseHeaders() appends to the headers and fills the host only when it is empty, so values left
  // from an earlier request would mix with the new ones.
  request.headers.clear();
  request.host.clear();
  request.contentLength = 0;
  std::string authority;
  if (!parseTarget(method, target, request, authority)) return HeadStatus::BadRequest;
  request.host = std::move(authority);
  return HeadStatus::Complete;
}

HeadStatus Http1HeadParser::parseHeaders(std::string_view block, Request& request,
                                         Http1Head& head) {
  // Some of these flags are only ever switched on below, so they must start from their defaults.
  head = Http1Head{};
  std::size_t hostCount = 0;
  std::size_t teCount = 0;
  std::string_view host;
  std::string_view transferEncoding;
  bool haveLength = false;
  std::int64_t length = 0;

  while (!block.empty()) {
    std::size_t nl = block.find('\n');
    std::string_view line;
    // The block holds whole, non-blank lines: parse() ended it just before the first blank one. So
    // a newline is always found, and the line still has a first character once its CR is gone.
    if (!takeLine(block.substr(0, nl), line)) return HeadStatus::BadRequest;
    block.remove_prefix(nl + 1);

    // Obsolete line folding is refused (RFC 9112 section 5.2).
    if (line.front() == ' ' || line.front() == '\t') return HeadStatus::BadRequest;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return HeadStatus::BadRequest;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimOws(line.substr(colon + 1));
    if (!isToken(name) || !isFieldValue(value)) return HeadStatus::BadRequest;

    if (equalsIgnoreCase(name, "Host")) {
      ++hostCount;
      host = value;
    } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
      ++teCount;
      transferEncoding = value;
    } else if (equalsIgnoreCase(name, "Content-Length")) {
      std::int64_t n = 0;
      // Repeated lengths are accepted when they agree as numbers, so "5" and "05" match while "5"
      // and "6" are refused.
      if (!parseContentLength(value, n) || (haveLength && n != length)) {
        return HeadStatus::BadRequest;
      }
      haveLength = true;
      length = n;
    } else if (equalsIgnoreCase(name, "Connection")) {
      head.closeRequested = head.closeRequested || hasToken(value, "close");
      head.keepAliveRequested = head.keepAliveRequested || hasToken(value, "keep-alive");
    } else if (equalsIgnoreCase(name, "Expect")) {
      if (equalsIgnoreCase(value, "100-continue")) {
        // An HTTP/1.0 request that expects 100-continue is neither marked for it nor failed; the
        // expectation is ignored.
        head.expectContinue = request.protoMajor > 1 || request.protoMinor >= 1;
      } else if (!value.empty()) {
        head.expectationFailed = true;
      }
    }
    request.headers.addCanonical(name, value);
  }

  // The opening line of the HTTP/2 connection preface, "PRI * HTTP/2.0", is let through as
  // Complete, without a Host field. Any other major version is refused, but only after its header
  // lines have passed, so a malformed field gives BadRequest first.
  const bool prior = request.protoMajor == 2 && request.protoMinor == 0 &&
                     request.method == "PRI" && request.target == "*";
  if (request.protoMajor != 1 && !prior) return HeadStatus::VersionNotSupported;

  if (hostCount > 1) return HeadStatus::BadRequest;
  if (hostCount == 0 && request.protoMinor >= 1 && !prior) return HeadStatus::BadRequest;
  if (hostCount == 1 && !isValidHost(host)) return HeadStatus::BadRequest;
  // An authority from the target takes precedence over the Host field, which must still be present
  // on HTTP/1.1 and well-formed.
  if (request.host.empty()) request.host.assign(host);

  if (teCount > 1) return HeadStatus::BadRequest;
  if (teCount == 1) {
    // The whole value must be "chunked": a list such as "gzip, chunked" is NotImplemented.
    if (!equalsIgnoreCase(transferEncoding, "chunked")) return HeadStatus::NotImplemented;
    // A length beside chunked coding is how requests get smuggled (RFC 9112 section 6.1).
    if (haveLength) return HeadStatus::BadRequest;
    head.chunked = true;
    // -1 marks a body whose length is not known in advance; without either field the length is 0,
    // meaning no body.
    request.contentLength = -1;
  } else {
    request.contentLength = haveLength ? length : 0;
  }
  return HeadStatus::Complete;
}

}  // namespace vorna::net

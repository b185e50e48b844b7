#pragma once
// Strict HTTP/1.x request head parser with an exact byte allowance.
//
// The allowance covers the request line, the header lines and the blank line together: a
// head that is not complete within `maxHeadBytes` bytes fails as HeadersTooLarge, and so does
// any other failure found once the whole allowance has arrived. A request target longer than
// `maxUriBytes` fails as UriTooLarge as soon as the request line is complete, before the
// headers are read.
#include <cstdint>
#include <string_view>

#include "net/http/http_message.hpp"

namespace vorna::net {

enum class HeadStatus {
  NeedMore,             // the head is not complete yet
  Complete,             // head parsed; see headLength()
  HeadersTooLarge,      // 431
  UriTooLarge,          // 414
  NotImplemented,       // 501: a transfer coding other than chunked
  VersionNotSupported,  // 505
  BadRequest,           // 400
};

// Facts of a parsed head that only the engine needs.
struct Http1Head {
  bool chunked = false;
  bool expectContinue = false;      // "Expect: 100-continue" on HTTP/1.1 or later
  bool expectationFailed = false;   // any other expectation: answered 417
  bool closeRequested = false;      // "Connection: close"
  bool keepAliveRequested = false;  // "Connection: keep-alive" (matters on HTTP/1.0)
};

class Http1HeadParser {
 public:
  // Prepares for a new request with the live limits of this moment.
  void start(std::int64_t maxHeadBytes, std::int64_t maxUriBytes);

  // `data` holds every byte received so far for this request, from its first byte; each call
  // passes the same bytes again plus what arrived since. On Complete the request and `head`
  // are filled and headLength() tells where the body starts.
  HeadStatus parse(std::string_view data, Request& request, Http1Head& head);

  std::size_t headLength() const { return headLength_; }

 private:
  HeadStatus fail(HeadStatus status, std::size_t received) const;
  HeadStatus parseRequestLine(std::string_view line, Request& request);
  HeadStatus parseHeaders(std::string_view block, Request& request, Http1Head& head);

  std::int64_t maxHeadBytes_ = 0;
  std::int64_t maxUriBytes_ = 0;
  std::size_t lineStart_ = 0;     // where the request line starts (after leading blank lines)
  std::size_t headersStart_ = 0;  // 0 until the request line has been parsed
  std::size_t scanFrom_ = 0;      // bytes already searched for the end of the head
  std::size_t headLength_ = 0;
};

// Percent-decodes a request path; false on a malformed escape.
bool decodeRequestPath(std::string_view raw, std::string& out);

}  // namespace vorna::net

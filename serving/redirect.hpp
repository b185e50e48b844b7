#pragma once
// The redirect answer shared by dispatch, content serving and rewrites, and the plain 400
// answer of the console API.
#include <string>
#include <string_view>

#include "net/http/awaitable.hpp"
#include "net/http/http_message.hpp"

namespace vorna::serving {

// `Redirect`: answers `status` with Location = `target` (an absolute address), every byte of
// 0x80 or above written as "%" and two lower-case hex digits. When the response has no
// Content-Type yet, a GET or HEAD gets "text/html; charset=UTF-8", and a GET also the body
// `<a href="TARGET">Reason</a>.` and two line feeds, TARGET HTML-escaped.
Awaitable<void> Redirect(net::ResponseWriter& w, const net::Request& r, std::string target,
                         int status);

// `badReq`: status 400 with `text` as the body; sets no content type.
Awaitable<void> badReq(net::ResponseWriter& w, const net::Request& r, std::string text);

// The Location value `Redirect` writes for `target`.
std::string redirectLocation(std::string_view target);

}  // namespace vorna::serving

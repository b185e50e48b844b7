#pragma once
// Rules every response writer (HTTP/1.x and HTTP/2) applies the same way.
#include <string_view>

#include "net/http/http_message.hpp"

namespace vorna::net {

// Body bytes a response may hold before its headers go out; a response that ends within it is
// sent with a computed Content-Length.
inline constexpr std::size_t kFirstOutputBuffer = 4096;

// The Content-Type to add by sniffing the first body bytes (`pending` then `upcoming`, 512 at
// most), or "" when the handler set a type, the body is encoded, the status has no body, or no
// body byte was written.
std::string_view sniffedResponseType(const HeaderTable& header, int status, std::string_view pending,
                                     std::string_view upcoming);

}  // namespace vorna::net

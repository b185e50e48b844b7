#pragma once
#include <string_view>

namespace vorna::net {

// Reason phrase of an HTTP status code; "" for codes the server does not know.
std::string_view StatusText(int code);

// False for statuses that never carry a body (1xx, 204, 304).
inline bool statusAllowsBody(int code) {
  return !((code >= 100 && code < 200) || code == 204 || code == 304);
}

}  // namespace vorna::net

#pragma once
// The result every console action returns: (ok, Spanish message for the operator). The API
// answers ok with 200 and the message, a failure with 400 and the message; the configuration
// loader and the site scan ignore it.
#include <string>
#include <utility>

namespace vorna {

using ActionResult = std::pair<bool, std::string>;

}  // namespace vorna

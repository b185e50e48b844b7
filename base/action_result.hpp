#pragma once
// The result of every action and check: whether it succeeded, and its message (Spanish, for
// the operator). The console answers ok with 200 and the message, a failure with 400 and the
// message; the configuration loader and the site scan ignore it.
#include <string>

namespace vorna {

struct ActionResult {
  bool ok = false;
  std::string message;

  bool operator==(const ActionResult&) const = default;
};

}  // namespace vorna

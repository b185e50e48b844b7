#pragma once
// `vorna --check-config PATH`: what a configuration file would apply and what it would refuse,
// entry by entry, with each action's own message, changing nothing.
//
// The file is applied to fresh tables of the check's own through the same loader and actions
// the server uses, over the file's own directory as the start directory. What would reach
// beyond those tables is replaced: the "C" setting (save the file) and the "C" option
// (certificate request) only say what they would do; the "S" option loads the host's
// certificate into a TLS configuration of the check's own, and no server exists to start.
// Files and directories are only read.
#include <functional>
#include <string>
#include <string_view>

namespace vorna::cli {

// Prints one line through `print` per entry, then a summary. Returns the exit status: 1 when
// the file cannot be read or is not valid JSON (the reason is printed), else 0.
int checkConfig(const std::string& path, const std::function<void(std::string_view)>& print);

}  // namespace vorna::cli

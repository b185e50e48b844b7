#pragma once
// The one last-resort catch of a connection: what it reports when a handler failed in a way it
// could not answer.
#include <exception>
#include <string>
#include <string_view>

#include "base/log.hpp"

namespace vorna::net {

// Logs "<protocol>: panic serving <remoteAddr>: <what>" to standard error.
inline void logPanic(std::string_view protocol, std::string_view remoteAddr,
                     const std::exception& e) {
  std::string line(protocol);
  line.append(": panic serving ").append(remoteAddr).append(": ").append(e.what());
  logErrorLine(line);
}

}  // namespace vorna::net

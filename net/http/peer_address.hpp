#pragma once
// Peer addresses as the denial list and the rate control key them.
#include <string_view>

namespace vorna::net {

// `ipAddr`: the address of "ip:port" or "[v6]:port" without the port. A text starting with
// "[" gives what lies up to the first "]"; a text without "." is returned unchanged (a bare
// IPv6 address); otherwise the text before the first ":".
std::string_view ipAddr(std::string_view peerAddress);

}  // namespace vorna::net

#pragma once
// Whether the peer of a connected socket has closed its sending side or reset the connection,
// told without reading: request bytes already waiting do not hide it.
#include <poll.h>

namespace vorna::net {

inline bool peerHasHungUp(int fd) {
  pollfd entry{.fd = fd, .events = POLLRDHUP, .revents = 0};
  if (::poll(&entry, 1, 0) != 1) return false;
  return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace vorna::net

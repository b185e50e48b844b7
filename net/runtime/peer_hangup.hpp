#pragma once
// Whether the peer of a connected socket has closed its sending side or reset the connection,
// told without reading: request bytes already waiting do not hide it.
#include <poll.h>

namespace vorna::net {

enum class PeerSocket {
  HungUp,        // closed its sending side or reset
  BytesWaiting,  // bytes to read, no hang-up seen
  Quiet,         // neither: a readiness report was spurious or stale
};

inline PeerSocket peerSocketState(int fd) {
  pollfd entry{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
  if (::poll(&entry, 1, 0) != 1) return PeerSocket::Quiet;
  if ((entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return PeerSocket::HungUp;
  return (entry.revents & POLLIN) != 0 ? PeerSocket::BytesWaiting : PeerSocket::Quiet;
}

}  // namespace vorna::net

/*
 * Cuts the port off a peer address by its punctuation alone, without checking that it is one.
 */
#include "net/http/peer_address.hpp"

namespace vorna::net {

std::string_view ipAddr(std::string_view peer) {
  if (!peer.empty() && peer.front() == '[') {
    peer.remove_prefix(1);
    return peer.substr(0, peer.find(']'));
  }
  if (peer.find('.') == std::string_view::npos) return peer;
  return peer.substr(0, peer.find(':'));
}

}  // namespace vorna::net

/*
 * Draws 32 random bytes and spells each as two hex digits, high half first: 0x3F adds "3f", which
 * is why the reserve is twice the byte count.
 */
#include "console/session_keys.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include "base/log.hpp"

namespace vorna::console {

std::string newSessionKey() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    logLine("console: random generator failed");
    std::abort();
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key;
  key.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    key.push_back(kDigits[b >> 4]);
    key.push_back(kDigits[b & 0x0F]);
  }
  return key;
}

}  // namespace vorna::console

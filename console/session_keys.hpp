#pragma once
// Console session keys.
//
// A key is 64 lower-case hex characters made from 32 bytes of OpenSSL's random generator. It
// travels in URLs ("?ok" + key), so it must reveal nothing: a key derived from the credentials
// and the time would let anyone who saw one search for the password offline, and two
// sign-ins in the same second would share one session.
#include <string>
#include <string_view>

namespace vorna::console {

// A fresh session key. Aborts the process when the random generator fails: a predictable key
// would be worse than no console.
std::string newSessionKey();

}  // namespace vorna::console

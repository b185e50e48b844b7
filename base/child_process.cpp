/*
 * Builds the spawn attributes in the constructor and frees them in the destructor, beside a close
 * helper that can be called twice.
 */
#include "base/child_process.hpp"

#include <signal.h>
#include <unistd.h>

namespace vorna {

CleanSpawnAttributes::CleanSpawnAttributes(bool ownProcessGroup) {
  posix_spawnattr_init(&attr_);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  posix_spawnattr_setsigmask(&attr_, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (ownProcessGroup) {
    // Group 0 means the child's own pid becomes its group id.
    posix_spawnattr_setpgroup(&attr_, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  // Without its flag, a value set above is ignored.
  posix_spawnattr_setflags(&attr_, flags);
}

CleanSpawnAttributes::~CleanSpawnAttributes() { posix_spawnattr_destroy(&attr_); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace vorna

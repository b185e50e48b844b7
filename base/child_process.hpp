#pragma once
// Pieces shared by everything that starts a child program (CGI programs, certbot).
#include <spawn.h>

namespace vorna {

// posix_spawn attributes that start the child clean: every signal back to its default action
// (the server ignores SIGPIPE) and none blocked (server threads may block some).
// With `ownProcessGroup` the child also leads a new process group, so that it can be stopped
// together with everything it started.
class CleanSpawnAttributes {
 public:
  explicit CleanSpawnAttributes(bool ownProcessGroup = false);
  ~CleanSpawnAttributes();
  CleanSpawnAttributes(const CleanSpawnAttributes&) = delete;
  CleanSpawnAttributes& operator=(const CleanSpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Closes `fd` when it is open and marks it closed.
void closeFd(int& fd);

}  // namespace vorna

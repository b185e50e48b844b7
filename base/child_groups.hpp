#pragma once
// The process groups of the child programs that run now (each program leads a group of its
// own), so that the server can end them all when it stops. Thread-safe.
//
// A leader is forgotten in the same hold of the lock that reaps it: a signal to a group is
// only ever sent while its leader is not reaped yet, so it can never reach a process that was
// given the same id later.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace vorna {

class ChildGroups {
 public:
  ChildGroups() = default;
  ChildGroups(const ChildGroups&) = delete;
  ChildGroups& operator=(const ChildGroups&) = delete;

  // Records a started program. After `close`, the program's group is killed at once instead:
  // nothing new may start while the server stops.
  void add(pid_t leader);
  // Reaps `leader` if it has exited (without waiting) and forgets it. True when it is gone
  // (reaped, or not a child any more); `status` then holds what waitpid reported, or -1 when
  // it could not be waited for.
  bool reapIfExited(pid_t leader, int& status);
  // Sends `signal` to every recorded group.
  void signalAll(int signal);
  // As signalAll, and every program added afterwards is killed as it starts.
  void close(int signal);
  bool empty() const;
  // Waits until no recorded program is left or `deadline` passes; true when none is left.
  bool waitUntilEmpty(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable emptied_;
  std::set<pid_t> leaders_;
  bool closed_ = false;
};

}  // namespace vorna

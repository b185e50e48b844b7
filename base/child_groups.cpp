/*
 * A mutex-guarded set of group leaders, filled by add and drained by reapIfExited, whose last
 * removal wakes waitUntilEmpty.
 */
#include "base/child_groups.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

namespace vorna {

void ChildGroups::add(pid_t leader) {
  std::lock_guard lock(mutex_);
  leaders_.insert(leader);
  // A negative pid addresses the whole group. The leader stays recorded even when killed here, so
  // it must still be reaped before the set counts as empty.
  if (closed_) ::kill(-leader, SIGKILL);
}

bool ChildGroups::reapIfExited(pid_t leader, int& status) {
  std::lock_guard lock(mutex_);
  pid_t got = 0;
  do {
    got = ::waitpid(leader, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return false;
  // Waiting failed for good, so the leader is forgotten too; otherwise waitUntilEmpty would sit
  // out its deadline.
  if (got < 0) status = -1;
  leaders_.erase(leader);
  if (leaders_.empty()) emptied_.notify_all();
  return true;
}

void ChildGroups::signalAll(int signal) {
  std::lock_guard lock(mutex_);
  for (pid_t leader : leaders_) ::kill(-leader, signal);
}

void ChildGroups::close(int signal) {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (pid_t leader : leaders_) ::kill(-leader, signal);
}

bool ChildGroups::waitUntilEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return emptied_.wait_until(lock, deadline, [this] { return leaders_.empty(); });
}

bool ChildGroups::empty() const {
  std::lock_guard lock(mutex_);
  return leaders_.empty();
}

}  // namespace vorna

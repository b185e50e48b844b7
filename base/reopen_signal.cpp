/*
 * Hands each SIGHUP to a detached thread that collects it with sigwait and then runs the callback,
 * so the callback is ordinary thread code and not bound by signal handler limits.
 */
#include "base/reopen_signal.hpp"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace vorna {
namespace {

sigset_t reopenSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void blockReopenSignal() {
  const sigset_t set = reopenSignal();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void onReopenSignal(std::function<void()> reopen) {
  std::thread([reopen = std::move(reopen)] {
    const sigset_t set = reopenSignal();
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) == 0) reopen();
    }
  }).detach();
}

}  // namespace vorna

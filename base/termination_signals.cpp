/*
 * Blocks SIGTERM and SIGINT so that they stay pending, then collects one with sigwait; both
 * functions build the same set, so what is blocked is what is awaited.
 */
#include "base/termination_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace vorna {
namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void blockTerminationSignals() {
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitForTerminationSignal() {
  const sigset_t set = terminationSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
}

}  // namespace vorna

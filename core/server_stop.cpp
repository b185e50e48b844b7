/*
 * Carries out the staged stop through the caller's steps, and the immediate exit on a further
 * signal.
 */
#include "core/server_stop.hpp"

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "base/termination_signals.hpp"

namespace vorna {

bool stopServer(const StopSteps& steps, std::chrono::nanoseconds bound) {
  steps.stopAccepting();
  const bool drained = steps.waitForConnections(std::chrono::steady_clock::now() + bound);
  // Runs even when all connections have closed. Each deadline is taken afresh, so the waits add up
  // to at most about `bound` plus twice kProgramGrace.
  steps.endPrograms(std::chrono::steady_clock::now() + kProgramGrace);
  if (drained) return true;
  return steps.waitForConnections(std::chrono::steady_clock::now() + kProgramGrace);
}

void exitOnNextSignal(std::function<void()> killPrograms) {
  // The thread is detached, so whatever killPrograms refers to must live until the process ends.
  std::thread([killPrograms = std::move(killPrograms)] {
    const int signal = waitForTerminationSignal();
    logLine(std::string(signalName(signal)) + " again: stopping at once.");
    killPrograms();
    // _Exit runs no destructors or exit handlers, so nothing there can delay the end.
    std::_Exit(forcedStopStatus(signal));
  }).detach();
}

int forcedStopStatus(int signal) { return 128 + signal; }

const char* signalName(int signal) {
  if (signal == SIGTERM) return "SIGTERM";
  if (signal == SIGINT) return "SIGINT";
  return "signal";
}

}  // namespace vorna

#pragma once
// The server's stop after SIGTERM or SIGINT: no new connections, a bounded time for the
// requests in flight, then the programs still running are ended. A second signal ends the
// process at once.
#include <chrono>
#include <functional>

namespace vorna {

using StopTime = std::chrono::steady_clock::time_point;

// What the stop does, wired by main over the engine, the servers, the gateway and the
// certificate job.
struct StopSteps {
  // Closes both listeners, tells every connection to finish (idle ones close at once), asks
  // the certificate job to end and the main loop to stop after its pass. Returns at once.
  std::function<void()> stopAccepting;
  // Waits until every connection has closed or `deadline` passes; true when all have.
  std::function<bool(StopTime deadline)> waitForConnections;
  // Asks the programs still running to end (SIGTERM to their groups), waits for them until
  // `deadline`, then kills what is left.
  std::function<void(StopTime deadline)> endPrograms;
  // Kills every running program's group at once.
  std::function<void()> killPrograms;
};

// How long the programs still running after the bound get between SIGTERM and SIGKILL.
inline constexpr std::chrono::seconds kProgramGrace{1};

// The stop: `stopAccepting`, up to `bound` for the connections to close, then `endPrograms`
// with kProgramGrace (which ends the answers still waiting for a program), and a last wait of
// kProgramGrace for those answers. True when every connection has closed.
bool stopServer(const StopSteps& steps, std::chrono::nanoseconds bound);

// Starts a thread that waits for the next SIGTERM or SIGINT, then kills the programs and ends
// the process at once with `forcedStopStatus`. Termination signals must be blocked.
void exitOnNextSignal(std::function<void()> killPrograms);

// The exit status of a stop forced by a second `signal`: 128 + its number, as a shell reports
// a process ended by it (130 for SIGINT, 143 for SIGTERM).
int forcedStopStatus(int signal);

// "SIGTERM", "SIGINT", or the number.
const char* signalName(int signal);

}  // namespace vorna

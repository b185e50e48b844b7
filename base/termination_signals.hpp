#pragma once
// SIGTERM and SIGINT are taken by a thread that waits for them, not by a handler: they are
// blocked in every thread and collected with sigwait. A thread inherits the mask of the thread
// that starts it, so they must be blocked before the first thread starts. Child programs start
// with a clean mask (CleanSpawnAttributes), so they still see both.
namespace vorna {

// Blocks SIGTERM and SIGINT in the calling thread and in the threads it starts later.
void blockTerminationSignals();

// Waits for the next SIGTERM or SIGINT and returns its number.
int waitForTerminationSignal();

}  // namespace vorna

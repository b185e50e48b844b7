#pragma once
// SIGHUP asks for log files to be opened again (after a rotation moved them). Like the
// termination signals it is blocked in every thread and taken by a thread of its own, so it
// must be blocked before the first thread starts; child programs start with a clean mask.
#include <functional>

namespace vorna {

// Blocks SIGHUP in the calling thread and in the threads it starts later.
void blockReopenSignal();

// Starts a thread that calls `reopen` at every SIGHUP, for the rest of the process.
void onReopenSignal(std::function<void()> reopen);

}  // namespace vorna

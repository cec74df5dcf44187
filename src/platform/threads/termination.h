// SIGTERM and SIGINT as a request to end: while a watch is set, either signal
// calls the watch's function on a thread of its own (never inside the signal
// handler), so the function may take locks and post messages.
#pragma once

#include <functional>

namespace Platform {

// Sets the function that a termination signal calls with the signal's number,
// replacing any earlier one, and installs the handlers. False with the last
// error when the watcher cannot be made.
bool WatchTerminationSignals(std::function<void(int signal)> onSignal);

// Restores the handlers found before and ends the watcher.
void StopWatchingTerminationSignals();

} // namespace Platform

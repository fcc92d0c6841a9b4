// A time limit on a probe that nothing in the process can disarm. A thread of its own sleeps on
// the monotonic clock with every signal blocked and, when the time is up before the probe ends,
// runs the expiry and ends the process with its status. No signal is involved, so a library that
// cancels the alarm, catches, ignores or blocks SIGALRM, or hangs in any other way, changes
// nothing.
#pragma once

namespace monitoring {

// Runs on the watchdog's thread while the probe may hold any lock of the process (the allocator's,
// a stream's): it may only make system calls on data made ready beforehand. Returns the exit
// status.
using expiry = int (*)(const void *context);

// Starts the watchdog for this many seconds from now. False when no thread can be started.
bool watchdog_start(double seconds, expiry on_expiry, const void *context);

// Called when the probe has ended. If the watchdog has fired already, this does not return: the
// process is ending with the expiry's status.
void watchdog_stop();

} // namespace monitoring

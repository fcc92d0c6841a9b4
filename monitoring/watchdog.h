// A time limit on a probe that nothing in the process can disarm, and an end of the process that
// nothing the probe calls can make read as success. A thread of its own sleeps on the monotonic
// clock with every signal blocked and, when the time is up before the probe ends, runs the expiry
// and ends the process with its status. No signal is involved, so a library that cancels the
// alarm, catches, ignores or blocks SIGALRM, or hangs in any other way, changes nothing. An exit()
// made while the probe runs, from any thread, runs the early ending instead of ending the process
// with the caller's status; once the probe has ended, only the program's own finish ends it.
//
// Errors: watchdog_start returns 0 or a negative errno code.
#pragma once

namespace monitoring {

// Runs while the probe may hold any lock of the process (the allocator's, a stream's): it may only
// make system calls on data made ready beforehand. Returns the exit status.
using ending = int (*)(const void *context);

// Starts the watchdog for this many seconds from now. ON_EXPIRY runs when the time is up,
// ON_EARLY_EXIT when exit() is called before the probe has ended. Once only, before the probe.
// QVHOST_FAULTS=start_thread makes it fail as a thread that cannot be started does.
int watchdog_start(double seconds, ending on_expiry, ending on_early_exit, const void *context);

// Called when the probe has ended. If an ending has begun already, this does not return: the
// process is ending with that ending's status.
void watchdog_stop();

// Ends the process with STATUS once the probe's report is delivered; exit() would run what the
// libraries registered, and an exit() of theirs from here on waits for this.
[[noreturn]] void watchdog_finish(int status);

} // namespace monitoring

// The cost of keeping a probe's time limit without signals, for a one-shot program: started and
// ended as a whole run, the way qvstat and check_quorvex pay it.
//
// usage: watchdog_probe none|thread|fork
//
//   none    nothing: the floor
//   thread  the monitoring programs' watchdog thread, started and stopped around no probe
//   fork    the other way: the probe in a child the parent waits for with a deadline (and would
//           kill), handing its answer back through a pipe
#include <cstring>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "monitoring/watchdog.h"

namespace {

int never(const void *) {
    return 3;
}

int probe_in_child() {
    int answer[2];
    if (pipe(answer) != 0)
        return 1;
    pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        char figure = '1';
        _exit(write(answer[1], &figure, 1) == 1 ? 0 : 1);
    }
    close(answer[1]);
    pollfd ready{answer[0], POLLIN, 0};
    char figure = 0;
    bool answered = poll(&ready, 1, 10000) == 1 && read(answer[0], &figure, 1) == 1;
    if (!answered)
        kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return answered ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "none";
    if (std::strcmp(mode, "thread") == 0) {
        if (monitoring::watchdog_start(10, never, never, nullptr) != 0)
            return 1;
        monitoring::watchdog_stop();
    } else if (std::strcmp(mode, "fork") == 0) {
        return probe_in_child();
    } else if (std::strcmp(mode, "none") != 0) {
        return 2;
    }
    return 0;
}

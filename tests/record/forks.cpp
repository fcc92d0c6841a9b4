// qvforks: forks children one after another while other threads call the subsystem's libraries
// without pause, and checks that every child can make a call and end.
//
//   qvforks THREADS FORKS    prints "FORKS children ended" and exits 0, or names the first child
//                            that has not ended 30 seconds after it was forked and exits 1
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "subsys/quorvex.h"

namespace {

void status_call() {
    char name[9] = "        ";
    uint32_t state = 0;
    QVKQUERYSTATUS32(QV_SERVICE_KERNEL, &state, name);
}

// Waits for the child; false if it has not ended by the deadline, far beyond what a call takes.
bool ended(pid_t child) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child)
            return true;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > 30)
            return false;
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qvforks THREADS FORKS\n");
        return 2;
    }
    int threads = std::atoi(argv[1]);
    int forks = std::atoi(argv[2]);
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    callers.reserve(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t)
        callers.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed))
                status_call();
        });
    int result = 0;
    for (int i = 0; i < forks && result == 0; ++i) {
        pid_t child = fork();
        if (child == 0) {
            status_call();
            _exit(0);
        }
        if (child < 0 || !ended(child)) {
            std::printf("child %d has not ended\n", i);
            if (child > 0) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
            }
            result = 1;
        }
    }
    stop = true;
    for (auto &caller : callers)
        caller.join();
    if (result == 0)
        std::printf("%d children ended\n", forks);
    return result;
}

// The watchdog thread: one absolute sleep on the monotonic clock, then whichever of the thread and
// the probe claims the run first decides how the process ends.
#include "monitoring/watchdog.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace monitoring {
namespace {

enum run_state : int { running, probe_ended, expired };

std::atomic<int> claimed{running};
timespec deadline;
expiry expire;
const void *expire_context;

// The thread's own stack, so that starting it maps nothing.
alignas(64) unsigned char stack[64 * 1024];

void *watch(void *) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    int expected = running;
    if (claimed.compare_exchange_strong(expected, expired))
        _exit(expire(expire_context));
    return nullptr;
}

} // namespace

bool watchdog_start(double seconds, expiry on_expiry, const void *context) {
    expire = on_expiry;
    expire_context = context;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    auto whole = static_cast<time_t>(seconds);
    long nanoseconds =
        deadline.tv_nsec + static_cast<long>((seconds - static_cast<double>(whole)) * 1e9);
    deadline.tv_sec += whole + nanoseconds / 1000000000;
    deadline.tv_nsec = nanoseconds % 1000000000;

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstack(&attributes, stack, sizeof stack);
    // The thread starts with every signal blocked: none is ever handled on it, and none can cut
    // its sleep short or run a handler in the middle of its expiry.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    int failed = pthread_create(&thread, &attributes, watch, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    return failed == 0;
}

void watchdog_stop() {
    int expected = running;
    if (claimed.compare_exchange_strong(expected, probe_ended))
        return;
    // The expiry is writing its report; it ends the process.
    for (;;)
        pause();
}

} // namespace monitoring

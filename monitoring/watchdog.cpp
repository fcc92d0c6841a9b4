// The watchdog thread: one absolute sleep on the monotonic clock, then whichever of the thread,
// an exit() and the probe claims the run first decides how the process ends.
#include "monitoring/watchdog.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include "host/host.h"

namespace monitoring {
namespace {

enum run_state : int { running, probe_ended, expired, exited_early };

constinit std::atomic<int> claimed{running};
constinit timespec deadline{};
constinit ending expire = nullptr;
constinit ending exit_early = nullptr;
constinit const void *ending_context = nullptr;

// The thread's own stack, so that starting it maps nothing.
alignas(64) constinit unsigned char stack[64 * 1024] = {};

[[noreturn]] void wait_for_the_end() {
    for (;;)
        pause();
}

void *watch(void *) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    int expected = running;
    if (claimed.compare_exchange_strong(expected, expired))
        _exit(expire(ending_context));
    return nullptr;
}

// Registered before any library's initialiser runs, so it runs after all that they register: an
// exit() during the probe ends with the early ending's status, and one that meets another ending
// under way waits for it rather than cut it short.
void on_exit_call() {
    int expected = running;
    if (claimed.compare_exchange_strong(expected, exited_early))
        _exit(exit_early(ending_context));
    wait_for_the_end();
}

} // namespace

int watchdog_start(double seconds, ending on_expiry, ending on_early_exit, const void *context) {
    expire = on_expiry;
    exit_early = on_early_exit;
    ending_context = context;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    auto whole = static_cast<time_t>(seconds);
    long nanoseconds =
        deadline.tv_nsec + static_cast<long>((seconds - static_cast<double>(whole)) * 1e9);
    deadline.tv_sec += whole + nanoseconds / 1000000000;
    deadline.tv_nsec = nanoseconds % 1000000000;

    if (std::atexit(on_exit_call) != 0)
        return -ENOMEM;
    if (host::fault(host::fault_op::start_thread))
        return -EAGAIN;
    pthread_attr_t attributes;
    if (int failed = pthread_attr_init(&attributes))
        return -failed;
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
    return -failed;
}

void watchdog_stop() {
    int expected = running;
    if (claimed.compare_exchange_strong(expected, probe_ended))
        return;
    wait_for_the_end();
}

void watchdog_finish(int status) {
    _exit(status);
}

} // namespace monitoring

// Insides of the host services, shared between their source files; nothing outside host/ includes
// this header.
#pragma once

#include <pthread.h>

namespace host::detail {

// The host services are built without exceptions. The calls a one-shot tool makes (shared memory,
// standard output, the settings) use no containers and no thread-safe statics, so that a program
// needing nothing else of the C++ runtime starts as fast as a C program. The message files, and
// pause and beep with their trace lines, use the standard strings and containers where that reads
// more clearly; they are never on a tally's or the status report's path.
class Lock {
  public:
    Lock() = default;
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }

  private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

class Guard {
  public:
    explicit Guard(Lock &lock) : lock_(lock) { lock_.lock(); }
    ~Guard() { lock_.unlock(); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

  private:
    Lock &lock_;
};

// Reads the test settings once per process. Every public entry calls it first, so that a bad
// QVHOST_FAULTS is reported at the first host call, whichever it is.
void settings_load();

bool virtual_clock();

// Sleeps for ms milliseconds of real time, resuming after signals.
void sleep_real(unsigned ms);

} // namespace host::detail

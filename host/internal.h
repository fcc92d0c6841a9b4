// Insides of the host services, shared between their source files; nothing outside host/ includes
// this header.
#pragma once

#include <pthread.h>

namespace host::detail {

// The host services are built without exceptions. Shared memory, text streams, the settings,
// pause and beep use no strings, containers or thread-safe statics, so that a tool needing
// nothing else of the C++ runtime links none of its allocation or exception support and starts
// as fast as a C program. The message files use the standard strings and containers, where that
// reads more clearly; only the console tool fetches messages.
class mutex {
  public:
    mutex() = default;
    mutex(const mutex &) = delete;
    mutex &operator=(const mutex &) = delete;
    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }

  private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

class mutex_guard {
  public:
    explicit mutex_guard(mutex &lock) : lock_(lock) { lock_.lock(); }
    ~mutex_guard() { lock_.unlock(); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

  private:
    mutex &lock_;
};

// Reads the test settings once per process. Every public entry calls it first, so that a bad
// QVHOST_FAULTS is reported at the first host call, whichever it is.
void settings_load();

bool virtual_clock();

// Sleeps for ms milliseconds of real time, resuming after signals.
void sleep_real(unsigned ms);

} // namespace host::detail

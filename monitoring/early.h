// The monitoring programs start their work before any library's initialiser runs: a function the
// program names in MONITORING_BEFORE_LIBRARIES runs from the executable's .preinit_array, ahead of
// every shared library's initialisers and of the program's own static constructors. There the C
// library has not yet set environ, and the program's own objects with dynamic initialisers are not
// yet made: such a function uses only constant-initialised globals, or memory it allocates.
#pragma once

#include <cstdio>
#include <unistd.h>

namespace monitoring {

using early_function = void (*)(int argc, char **argv, char **envp);

// The environment as the C library sets it later, so that getenv works from here on.
inline void adopt_environment(char **envp) {
    if (environ == nullptr)
        environ = envp;
}

// Ends the process before the probe, with what the options asked printed: the libraries' exit
// handlers are not the program's to run.
[[noreturn]] inline void end_before_the_probe(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

} // namespace monitoring

#define MONITORING_BEFORE_LIBRARIES(function)                                                      \
    [[gnu::section(".preinit_array"),                                                              \
      gnu::used]] constexpr monitoring::early_function function##_early = function

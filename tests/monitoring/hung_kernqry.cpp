// Stand-ins for subsystem libraries that hang, and first do to SIGALRM what a misbehaving library
// may do. Built two ways:
// - as the kernel query library itself (HUNG_REPLACES_KERNQRY, found through LD_LIBRARY_PATH):
//   the status query waits for ever, the services query fails;
// - as a library put before the subsystem's with LD_PRELOAD: the entry QVHUNG_ENTRY names
//   (status, display or services) hangs in the way QVHUNG_WAY names, and every other entry is
//   passed on to the subsystem's own library.
// The ways:
//   hang     waits for ever, nothing else
//   alarm0   cancels the process's alarm first
//   handler  installs a SIGALRM handler of its own, which returns
//   ignore   ignores SIGALRM
//   block    blocks SIGALRM in the calling thread
//   spin     runs on its CPU without a system call, so no signal can find it asleep
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

#include "subsys/quorvex.h"

namespace {

void wait_for_ever() {
    for (;;)
        pause();
}

#ifndef HUNG_REPLACES_KERNQRY

extern "C" void own_alarm_handler(int) {}

bool hangs_here(const char *entry) {
    const char *named = std::getenv("QVHUNG_ENTRY");
    return std::strcmp(named ? named : "status", entry) == 0;
}

[[noreturn]] void hang() {
    const char *way = std::getenv("QVHUNG_WAY");
    way = way ? way : "hang";
    if (std::strcmp(way, "alarm0") == 0) {
        alarm(0);
    } else if (std::strcmp(way, "handler") == 0) {
        struct sigaction action {};
        action.sa_handler = own_alarm_handler;
        sigaction(SIGALRM, &action, nullptr);
    } else if (std::strcmp(way, "ignore") == 0) {
        signal(SIGALRM, SIG_IGN);
    } else if (std::strcmp(way, "block") == 0) {
        sigset_t alarm_only;
        sigemptyset(&alarm_only);
        sigaddset(&alarm_only, SIGALRM);
        sigprocmask(SIG_BLOCK, &alarm_only, nullptr);
    } else if (std::strcmp(way, "spin") == 0) {
        for (unsigned long turns = 0;; ++turns)
            asm volatile("" : : "r"(turns));
    }
    wait_for_ever();
    __builtin_unreachable();
}

template <typename Entry> Entry next(const char *name) {
    return reinterpret_cast<Entry>(dlsym(RTLD_NEXT, name));
}

#endif

} // namespace

extern "C" {

#ifdef HUNG_REPLACES_KERNQRY

uint32_t QVKQUERYSTATUS32(int32_t, uint32_t *, char *) {
    wait_for_ever();
    return 0;
}

uint16_t QVKQUERYSTATUS(uint32_t, uint16_t *, char *) {
    wait_for_ever();
    return 0;
}

uint16_t QVKQUERYSERVICES(uint16_t, uint16_t, uint32_t, void *, uint16_t *count) {
    *count = 0;
    return 1;
}

#else

uint32_t QVKQUERYSTATUS32(int32_t service, uint32_t *state, char *name) {
    if (hangs_here("status"))
        hang();
    return next<uint32_t (*)(int32_t, uint32_t *, char *)>("QVKQUERYSTATUS32")(service, state,
                                                                               name);
}

uint16_t QVKQUERYSTATUS(uint32_t service, uint16_t *status, char *name) {
    if (hangs_here("status"))
        hang();
    return next<uint16_t (*)(uint32_t, uint16_t *, char *)>("QVKQUERYSTATUS")(service, status,
                                                                              name);
}

uint16_t QVKQUERYSERVICES(uint16_t kind, uint16_t level, uint32_t reserved, void *entries,
                          uint16_t *count) {
    if (hangs_here("services"))
        hang();
    return next<uint16_t (*)(uint16_t, uint16_t, uint32_t, void *, uint16_t *)>("QVKQUERYSERVICES")(
        kind, level, reserved, entries, count);
}

void APPC(void *vcb) {
    if (hangs_here("display"))
        hang();
    next<void (*)(void *)>("APPC")(vcb);
}

void MGTVERB(void *vcb) {
    if (hangs_here("display"))
        hang();
    next<void (*)(void *)>("MGTVERB")(vcb);
}

#endif
}

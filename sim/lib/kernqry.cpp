// libkernqry.so: the kernel query library of the simulated subsystem.
#include "sim/lib/answer.h"
#include "subsys/quorvex.h"

extern "C" {

__attribute__((visibility("default"))) uint32_t QVKQUERYSTATUS32(int32_t service, uint32_t *state,
                                                                 char *name) {
    // The state is stored in full 32 bits here, while QVKQUERYSTATUS cuts it down: a kernel state
    // of 65537 reads as 65537 here and as 1 there.
    return qvsim_status32(service, state, name);
}

__attribute__((visibility("default"))) uint16_t QVKQUERYSTATUS(uint32_t service, uint16_t *status,
                                                               char *name) {
    return qvsim_status16(service, status, name);
}

__attribute__((visibility("default"))) uint16_t
QVKQUERYSERVICES(uint16_t kind, uint16_t level, uint32_t reserved, void *entries, uint16_t *count) {
    // `count` goes in as the room in `entries` and comes back as the number filled: room for 2
    // with three sessions gives 2.
    return qvsim_services(kind, level, reserved, entries, count);
}
}

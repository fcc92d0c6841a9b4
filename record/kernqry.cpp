// The recorder's libkernqry.so.1: the kernel query entries, forwarded and recorded.
#include "record/core.h"

extern "C" {

// Callers bind to this name at load time, so the unmangled symbol and the default visibility have
// to stay.
__attribute__((visibility("default"))) uint32_t QVKQUERYSTATUS32(int32_t service, uint32_t *state,
                                                                 char *name) {
    return qvrecord_status32(service, state, name);
}

// Here service is unsigned and state and result are 16 bits wide, so the 32-bit forwarder cannot
// stand in for it.
__attribute__((visibility("default"))) uint16_t QVKQUERYSTATUS(uint32_t service, uint16_t *status,
                                                               char *name) {
    return qvrecord_status16(service, status, name);
}

__attribute__((visibility("default"))) uint16_t
QVKQUERYSERVICES(uint16_t kind, uint16_t level, uint32_t reserved, void *entries, uint16_t *count) {
    return qvrecord_services(kind, level, reserved, entries, count);
}
}

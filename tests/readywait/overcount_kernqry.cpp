// A kernel query library that misbehaves in one way: the services query fills the caller's 26
// entries but reports 65535 of them. The kernel always reads started.
#include <cstring>

#include "subsys/quorvex.h"

extern "C" {

uint32_t QVKQUERYSTATUS32(int32_t, uint32_t *state, char *) {
    *state = QV_KERNEL_STARTED;
    return 0;
}

uint16_t QVKQUERYSERVICES(uint16_t kind, uint16_t, uint32_t, void *entries, uint16_t *count) {
    size_t entry_size = kind == QV_SERVICES_3270 ? sizeof(_QVK3270QSERV) : sizeof(_QVK5250QSERV);
    std::memset(entries, 'X', entry_size * *count);
    *count = 65535;
    return 0;
}

uint16_t QVKQUERYSTATUS(uint32_t, uint16_t *status, char *) {
    *status = QV_KERNEL_STARTED;
    return 0;
}
}

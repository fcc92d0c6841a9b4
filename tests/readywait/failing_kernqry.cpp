// A kernel query library whose services query answers once and then fails, leaving the count and
// the entries as the caller handed them over: the first query lists 3270 session A, every later
// one fails. The kernel always reads started.
#include <cstring>

#include "subsys/quorvex.h"

namespace {
int services_calls = 0;
}

extern "C" {

uint32_t QVKQUERYSTATUS32(int32_t, uint32_t *state, char *) {
    *state = QV_KERNEL_STARTED;
    return 0;
}

uint16_t QVKQUERYSERVICES(uint16_t kind, uint16_t, uint32_t, void *entries, uint16_t *count) {
    if (++services_calls > 1 || kind != QV_SERVICES_3270)
        return 1;
    _QVK3270QSERV listed{};
    listed.ShortSessionID = 'A';
    std::memcpy(entries, &listed, sizeof listed);
    *count = 1;
    return 0;
}

uint16_t QVKQUERYSTATUS(uint32_t, uint16_t *status, char *) {
    *status = QV_KERNEL_STARTED;
    return 0;
}
}

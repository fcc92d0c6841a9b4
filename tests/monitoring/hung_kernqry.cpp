// A kernel query library whose status query never returns, as a hung subsystem's would.
#include <unistd.h>

#include "subsys/quorvex.h"

extern "C" {

uint32_t QVKQUERYSTATUS32(int32_t, uint32_t *, char *) {
    for (;;)
        pause();
}

uint16_t QVKQUERYSTATUS(uint32_t, uint16_t *, char *) {
    for (;;)
        pause();
}

uint16_t QVKQUERYSERVICES(uint16_t, uint16_t, uint32_t, void *, uint16_t *count) {
    *count = 0;
    return 1;
}
}

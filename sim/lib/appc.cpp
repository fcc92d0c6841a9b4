// libappc.so: the APPC verb entry of the simulated subsystem.
#include "sim/core/core.h"
#include "subsys/quorvex.h"

extern "C" __attribute__((visibility("default"))) void APPC(void *vcb) {
    sim_verb(subsys::entry::appc, vcb);
}

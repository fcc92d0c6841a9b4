// libappc.so: the APPC verb entry of the simulated subsystem.
#include "sim/lib/answer.h"
#include "subsys/quorvex.h"

extern "C" __attribute__((visibility("default"))) void APPC(void *vcb) {
    qvsim_verb("APPC", vcb);
}

// libmgtverb.so: the common-services verb entry of the simulated subsystem.
#include "sim/core/core.h"
#include "subsys/quorvex.h"

extern "C" __attribute__((visibility("default"))) void MGTVERB(void *vcb) {
    sim_verb(subsys::entry::mgtverb, vcb);
}

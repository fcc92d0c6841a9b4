// libmgtverb.so: the common-services verb entry of the simulated subsystem.
#include "sim/lib/answer.h"
#include "subsys/quorvex.h"

extern "C" __attribute__((visibility("default"))) void MGTVERB(void *vcb) {
    qvsim_verb("MGTVERB", vcb);
}

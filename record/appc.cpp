// The recorder's libappc.so.1: the APPC verb entry, forwarded and recorded.
#include "record/core.h"

extern "C" __attribute__((visibility("default"))) void APPC(void *vcb) {
    qvrecord_verb(subsys::entry::appc, vcb);
}

// The recorder's libmgtverb.so.1: the common-services verb entry, forwarded and recorded.
#include "record/core.h"

extern "C" __attribute__((visibility("default"))) void MGTVERB(void *vcb) {
    qvrecord_verb(subsys::entry::mgtverb, vcb);
}

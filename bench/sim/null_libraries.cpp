// Libraries that answer nothing, with the subsystem's names and entries: the same probe against
// them measures what loading three libraries costs at all, the floor under any implementation.
// Built once per library; NULL_LIBRARY names which.
#include "subsys/quorvex.h"

#define NULL_KERNQRY 1
#define NULL_APPC 2
#define NULL_MGTVERB 3

extern "C" {
#if NULL_LIBRARY == NULL_KERNQRY
uint32_t QVKQUERYSTATUS32(int32_t, uint32_t *, char *) {
    return 0;
}
uint16_t QVKQUERYSTATUS(uint32_t, uint16_t *, char *) {
    return 0;
}
uint16_t QVKQUERYSERVICES(uint16_t, uint16_t, uint32_t, void *, uint16_t *) {
    return 0;
}
#elif NULL_LIBRARY == NULL_APPC
void APPC(void *) {}
#elif NULL_LIBRARY == NULL_MGTVERB
void MGTVERB(void *) {}
#endif
}

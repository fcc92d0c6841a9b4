// The kernel's status and the session lists, through the kernel query library.
#include "query/query.h"

#include <cstring>

#include "subsys/quorvex.h"

namespace query {
namespace {

// Entries asked for from each services query: one for every value an identifier's byte can take,
// so that a list with repeats or identifiers other than letters still shows every letter in it.
constexpr uint16_t list_capacity = 256;

template <typename Entry>
bool list_query(const subsys::kernel_entries &use, uint16_t kind, std::bitset<256> &listed,
                uint16_t *rc) {
    static Entry entries[list_capacity];
    uint16_t count = list_capacity;
    *rc = use.services(kind, QV_SERVICES_LEVEL, 0, entries, &count);
    if (*rc != QV_SERVICES_OK)
        return false;
    for (uint16_t index = 0; index < count && index < list_capacity; ++index)
        listed.set(entries[index].ShortSessionID);
    return true;
}

} // namespace

status_answer status_query(int32_t service, const subsys::kernel_entries &use) {
    // Eight blanks and a zero byte: a name field that names no service, for a query that is
    // asked by service code.
    char name[QV_STATUS_NAME_SIZE];
    std::memcpy(name, "        ", sizeof name);
    uint32_t state = 0;
    uint32_t rc = use.status32(service, &state, name);
    status_outcome outcome = status_outcome::failed;
    if (qv_status_has_state(rc))
        outcome = status_outcome::answered;
    else if (rc == QV_STATUS_WITHHELD)
        outcome = status_outcome::withheld;
    else if (rc == QV_STATUS_NOT_THERE)
        outcome = status_outcome::not_there;
    return {outcome, rc, state};
}

kernel_word kernel_word_of(uint32_t state) {
    if (state == QV_KERNEL_STOPPED)
        return kernel_word::stopped;
    if (state == QV_KERNEL_STARTED)
        return kernel_word::started;
    if (qv_kernel_changing(state))
        return kernel_word::changing;
    if (qv_kernel_not_configured(state))
        return kernel_word::not_configured;
    return kernel_word::unknown;
}

session_lists session_query(const subsys::kernel_entries &use) {
    session_lists lists{true, 0, {}, {}, {}};
    if (!list_query<_QVK3270QSERV>(use, QV_SERVICES_3270, lists.listed_3270, &lists.rc) ||
        !list_query<_QVK5250QSERV>(use, QV_SERVICES_5250, lists.listed_5250, &lists.rc))
        lists.answered = false;
    lists.listed = lists.listed_3270 | lists.listed_5250;
    return lists;
}

} // namespace query

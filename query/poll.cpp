// The 16-bit status query and the session lists, as a program polling for the kernel and for
// its sessions asks them.
#include "query/query.h"

#include <algorithm>

#include "subsys/quorvex.h"

namespace query {
namespace {

// One services query into cleared entries of the list's own layout, keeping the identifiers.
template <typename Entry>
uint16_t short_ids_query(const subsys::kernel_entries &use, uint16_t kind,
                         services_answer &answer) {
    Entry entries[services_answer::capacity] = {};
    uint16_t count = services_answer::capacity;
    uint16_t rc = use.services(kind, QV_SERVICES_LEVEL, 0, entries, &count);
    answer.count = std::min(count, services_answer::capacity);
    for (uint16_t index = 0; index < answer.count; ++index)
        answer.short_ids[index] = entries[index].ShortSessionID;
    return rc;
}

} // namespace

uint16_t status_word_query(int32_t service, uint16_t *status, const subsys::kernel_entries &use) {
    // Kept between calls: whatever a query leaves in it is what the next one is handed.
    static char name[QV_STATUS_NAME_SIZE];
    return use.status16(static_cast<uint32_t>(service), status, name);
}

services_answer services_query(uint16_t kind, const subsys::kernel_entries &use) {
    services_answer answer{};
    if (kind == QV_SERVICES_5250)
        answer.rc = short_ids_query<_QVK5250QSERV>(use, kind, answer);
    else
        answer.rc = short_ids_query<_QVK3270QSERV>(use, kind, answer);
    return answer;
}

} // namespace query

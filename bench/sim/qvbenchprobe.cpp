// qvbenchprobe: what a short program asks of the subsystem, one call into each library: the status
// query, and the display verb for the link section through APPC and through MGTVERB into a
// reply buffer of the size the tools start with, below 4 GiB, as the tools do it. Prints nothing;
// exit code 0 when every call answered.
#include <cstring>
#include <sys/mman.h>

#include "query/query.h"
#include "subsys/quorvex.h"

int main() {
    uint32_t state = 0;
    char name[9] = "        ";
    uint32_t status_rc = QVKQUERYSTATUS32(QV_SERVICE_KERNEL, &state, name);

    constexpr uint32_t buffer_size = query::reply_buffer::initial_size;
    void *buffer = mmap(nullptr, buffer_size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (buffer == MAP_FAILED)
        return 1;
    display_vcb vcb;
    std::memset(&vcb, 0, sizeof vcb);
    vcb.opcode = QV_OPCODE_DISPLAY;
    vcb.fixed_length = QV_DISPLAY_FIXED_LENGTH;
    vcb.buffer_length = buffer_size;
    vcb.buffer_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer));
    vcb.section_count = QV_DISPLAY_SECTIONS;
    vcb.verb.display.section_requests[QV_SECTION_LINKS] = 1;
    APPC(&vcb);
    uint16_t appc_rc = vcb.primary_rc;
    MGTVERB(&vcb);
    return status_rc == 0 && appc_rc == QV_PRIMARY_OK && vcb.primary_rc == QV_PRIMARY_OK ? 0 : 1;
}

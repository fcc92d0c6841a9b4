// The display query that pairtally and wiretally share: the main routine, the regrowing shared
// reply buffer, the display verb for one section and the sorting of its outcome into "0" or the
// program's tally step (tally.h). Prints one number without a line end; exit status 0, or -1
// when a shared block cannot be allocated.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "subsys/quorvex.h"
#include "tallies/tally.h"

struct display_verb {
    uint16_t opcode;
    uint32_t fixed_length;
    uint32_t section_count;
};

constexpr display_verb DISPLAY = {QV_OPCODE_DISPLAY, QV_DISPLAY_FIXED_LENGTH, QV_DISPLAY_SECTIONS};
constexpr display_verb DISPLAY_EXTENDED = {
    QV_OPCODE_DISPLAY_EXTENDED, QV_DISPLAY_EXTENDED_FIXED_LENGTH, QV_DISPLAY_EXTENDED_SECTIONS};

// One row per run of selectors that share a verb and an entry. The section requested and read
// back is the row's fixed section or, where that is -1, the selector less the row's origin (the
// selector of the verb's section 0).
struct selector_route {
    int8_t first;
    int8_t last;
    bool extended;
    int8_t origin;
    int8_t fixed_section;
    bool common_entry;
};

constexpr selector_route ROUTES[] = {
    {0, 7, false, 0, -1, false},   {8, 8, false, 0, -1, true},   {9, 17, false, 0, -1, false},
    {18, 23, true, 18, -1, false}, {24, 24, false, 0, 5, false},
};

constexpr uint32_t INITIAL_BUFFER_SIZE = 65530;

uint32_t buffer_size = INITIAL_BUFFER_SIZE;
void *reply_buffer = nullptr;

static const selector_route *route_of(int8_t section_selector) {
    for (const selector_route &route : ROUTES)
        if (section_selector >= route.first && section_selector <= route.last)
            return &route;
    return nullptr;
}

static void *shm_alloc(uint32_t size) {
    void *block = nullptr;
    if (host::shared_allocate(&block, size) != 0) {
        std::printf("0");
        return nullptr;
    }
    return block;
}

static void shm_free(void *block) {
    if (host::shared_release(block) != 0)
        std::printf("0");
}

static void issue_common_verb(display_vcb *vcb) {
    MGTVERB(vcb);
}

static bool short_buffer(uint16_t primary_rc, uint32_t secondary_rc) {
    return primary_rc == QV_PRIMARY_PARAMETER_CHECK &&
           secondary_rc == QV_SECONDARY_BUFFER_TOO_SMALL;
}

static uint32_t address_field(const void *address) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
}

static void *disp_query(int8_t section_selector, void *buffer, uint32_t length,
                        uint16_t *primary_rc, uint32_t *secondary_rc, uint32_t *reply_info) {
    const selector_route *route = route_of(section_selector);
    if (!route)
        return nullptr;
    int section =
        route->fixed_section >= 0 ? route->fixed_section : section_selector - route->origin;
    const display_verb &verb = route->extended ? DISPLAY_EXTENDED : DISPLAY;

    display_vcb vcb;
    std::memset(&vcb, 0, sizeof vcb);
    vcb.opcode = verb.opcode;
    vcb.fixed_length = verb.fixed_length;
    vcb.section_count = verb.section_count;
    vcb.buffer_length = length;
    vcb.buffer_address = address_field(buffer);
    if (route->extended)
        vcb.verb.extended.section_requests[section] = 1;
    else
        vcb.verb.display.section_requests[section] = 1;

    for (;;) {
        if (route->common_entry)
            issue_common_verb(&vcb);
        else
            APPC(&vcb);
        if (!short_buffer(vcb.primary_rc, vcb.secondary_rc) || vcb.needed_length <= buffer_size)
            break;
        // The old block goes first, so that only one reply buffer is ever held.
        shm_free(buffer);
        buffer_size = vcb.needed_length;
        buffer = shm_alloc(buffer_size);
        reply_buffer = buffer;
        if (!buffer)
            std::exit(-1);
        vcb.buffer_length = buffer_size;
        vcb.buffer_address = address_field(buffer);
    }

    *secondary_rc = vcb.secondary_rc;
    *primary_rc = vcb.primary_rc;
    *reply_info = vcb.reply_info;
    if (vcb.primary_rc != QV_PRIMARY_OK && !short_buffer(vcb.primary_rc, vcb.secondary_rc))
        return nullptr;
    uint32_t pointer = route->extended ? vcb.verb.extended.section_pointers[section]
                                       : vcb.verb.display.section_pointers[section];
    return reinterpret_cast<void *>(static_cast<uintptr_t>(pointer));
}

static void report_query(int8_t section_selector) {
    uint16_t primary_rc = 0;
    uint32_t secondary_rc = 0;
    uint32_t reply_info = 0;
    void *section = disp_query(section_selector, reply_buffer, buffer_size, &primary_rc,
                               &secondary_rc, &reply_info);
    if (primary_rc != QV_PRIMARY_OK && !short_buffer(primary_rc, secondary_rc)) {
        std::printf("0");
        return;
    }
    if (!section)
        return;
    // A section that does not lie inside the reply buffer is a malformed reply, which counts as
    // a failed query.
    uintptr_t start = reinterpret_cast<uintptr_t>(reply_buffer);
    uintptr_t at = reinterpret_cast<uintptr_t>(section);
    if (at < start || at - start >= buffer_size ||
        !tally_step(static_cast<const uint8_t *>(section),
                    static_cast<uint32_t>(buffer_size - (at - start))))
        std::printf("0");
}

int main() {
    host::text_stdout();
    reply_buffer = shm_alloc(buffer_size);
    if (!reply_buffer)
        return -1;
    report_query(tally_selector);
    shm_free(reply_buffer);
    return 0;
}

// The display verb with its regrowing reply buffer.
#include "query/query.h"

#include <cstring>

#include "host/host.h"
#include "subsys/quorvex.h"

namespace query {
namespace {

struct display_verb {
    uint16_t opcode;
    uint32_t fixed_length;
    uint32_t section_count;
};

constexpr display_verb display = {QV_OPCODE_DISPLAY, QV_DISPLAY_FIXED_LENGTH, QV_DISPLAY_SECTIONS};
constexpr display_verb display_extended = {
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

constexpr selector_route routes[] = {
    {0, 7, false, 0, -1, false},   {8, 8, false, 0, -1, true},   {9, 17, false, 0, -1, false},
    {18, 23, true, 18, -1, false}, {24, 24, false, 0, 5, false},
};

const selector_route *route_of(int8_t section_selector) {
    for (const selector_route &route : routes)
        if (section_selector >= route.first && section_selector <= route.last)
            return &route;
    return nullptr;
}

bool short_buffer(uint16_t primary_rc, uint32_t secondary_rc) {
    return primary_rc == QV_PRIMARY_PARAMETER_CHECK &&
           secondary_rc == QV_SECONDARY_BUFFER_TOO_SMALL;
}

uint32_t address_field(const void *address) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
}

} // namespace

reply_buffer::~reply_buffer() {
    release();
}

bool reply_buffer::allocate(uint32_t size) {
    void *block = nullptr;
    if (host::shared_allocate(&block, size) != 0)
        return false;
    block_ = block;
    size_ = size;
    return true;
}

bool reply_buffer::release() {
    if (!block_)
        return true;
    void *block = block_;
    block_ = nullptr;
    size_ = 0;
    return host::shared_release(block) == 0;
}

display_answer display_query(int8_t section_selector, reply_buffer &buffer,
                             const subsys::verb_entries &use) {
    display_answer answer{display_outcome::no_section, 0, 0, 0, {}, 0, 0, 0};
    const selector_route *route = route_of(section_selector);
    if (!route)
        return answer;
    int section =
        route->fixed_section >= 0 ? route->fixed_section : section_selector - route->origin;
    const display_verb &verb = route->extended ? display_extended : display;

    display_vcb vcb;
    std::memset(&vcb, 0, sizeof vcb);
    vcb.opcode = verb.opcode;
    vcb.fixed_length = verb.fixed_length;
    vcb.section_count = verb.section_count;
    vcb.buffer_length = buffer.size();
    vcb.buffer_address = address_field(buffer.block());
    if (route->extended)
        vcb.verb.extended.section_requests[section] = 1;
    else
        vcb.verb.display.section_requests[section] = 1;

    for (;;) {
        if (route->common_entry)
            use.mgtverb(&vcb);
        else
            use.appc(&vcb);
        ++answer.issued;
        answer.needed_length = vcb.needed_length;
        if (!short_buffer(vcb.primary_rc, vcb.secondary_rc) || vcb.needed_length <= buffer.size())
            break;
        // The old block goes first, so that only one reply buffer is ever held. The block is not
        // cleared for the reissue: the request stays and the answer is overwritten.
        if (!buffer.release())
            ++answer.releases_failed;
        if (!buffer.allocate(vcb.needed_length)) {
            answer.outcome = display_outcome::no_memory;
            return answer;
        }
        vcb.buffer_length = buffer.size();
        vcb.buffer_address = address_field(buffer.block());
    }

    answer.primary_rc = vcb.primary_rc;
    answer.secondary_rc = vcb.secondary_rc;
    answer.reply_info = vcb.reply_info;
    if (vcb.primary_rc != QV_PRIMARY_OK && !short_buffer(vcb.primary_rc, vcb.secondary_rc)) {
        answer.outcome = display_outcome::failed;
        return answer;
    }
    uint32_t pointer = route->extended ? vcb.verb.extended.section_pointers[section]
                                       : vcb.verb.display.section_pointers[section];
    if (pointer == 0)
        return answer;
    uintptr_t start = reinterpret_cast<uintptr_t>(buffer.block());
    uintptr_t at = pointer;
    if (at < start || at - start >= buffer.size()) {
        answer.outcome = display_outcome::malformed;
        return answer;
    }
    answer.outcome = display_outcome::answered;
    answer.section = {reinterpret_cast<const uint8_t *>(at), buffer.size() - (at - start)};
    return answer;
}

} // namespace query

// The simulated subsystem's answers, from a checked snapshot image: the scripts played in call
// order, the replies written into the caller's records, and the call log line.
#include "sim/core/core.h"

#include <cstring>

namespace {

// Every section but the link section: a header saying 8 bytes and no entries.
constexpr uint32_t SIM_EMPTY_SECTION = 8;

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

// Copies the record out instead of pointing at it, so the table's offset need not suit Record's
// alignment. The index is not checked here: callers keep it below the table's count.
template <typename Record>
Record record_at(const sim_image &image, uint32_t table, uint64_t index) {
    Record record;
    std::memcpy(&record, image.bytes + image.header.tables[table].offset + index * sizeof(Record),
                sizeof record);
    return record;
}

// Points into the image itself, so the result lives only as long as the image's bytes. The stride
// comes from the size table, since no record type is given.
const unsigned char *bytes_at(const sim_image &image, uint32_t table, uint64_t index) {
    return image.bytes + image.header.tables[table].offset +
           index * SIM_SNAPSHOT_RECORD_SIZE[table];
}

// The entry a script plays for the call-th call (counted from 0): the last one holds. False when
// the script is empty.
bool script_step(const sim_image &image, uint32_t table, uint32_t call, uint64_t &index) {
    uint64_t count = image.header.tables[table].count;
    if (count == 0)
        return false;
    // With three entries, calls 0, 1 and 2 play entries 0, 1 and 2, and call 7 plays entry 2
    // again.
    index = call < count ? call : count - 1;
    return true;
}

template <typename Value> void add_value(sim_line &line, const Value *value) {
    if (value)
        line.add_decimal(*value);
    else
        line.add("null");
}

// Reads nine bytes whatever they hold, with no stop at a zero, so a name that is not null must
// have nine readable bytes. They take 18 characters of the line.
void add_name(sim_line &line, const char *name) {
    // The name field is eight characters and a zero byte.
    if (name)
        line.add_hex_bytes(name, 9);
    else
        line.add("null");
}

struct kernel_answer {
    uint32_t state;
    uint32_t rc;
    bool fill;
};

// Starts from the header's fixed answer and lets the script's step replace single fields. A step
// that sets only the state keeps the header's result and fill flag.
kernel_answer kernel_for_call(const sim_image &image, uint32_t call) {
    const sim_snapshot_header &header = image.header;
    kernel_answer answer{header.kernel_state, header.kernel_rc, header.kernel_fill != 0};
    uint64_t index;
    if (script_step(image, SIM_TABLE_KERNEL_SCRIPT, call, index)) {
        auto step = record_at<sim_snapshot_kernel_step>(image, SIM_TABLE_KERNEL_SCRIPT, index);
        if (step.sets & SIM_SETS_STATE)
            answer.state = step.state;
        if (step.sets & SIM_SETS_RC)
            answer.rc = step.rc;
        if (step.sets & SIM_SETS_FILL)
            answer.fill = step.fill != 0;
    }
    return answer;
}

// Both forms of the status query: the 16-bit one answers the low 16 bits of state and result.
template <typename Service, typename Value>
Value answer_status(const sim_image *state, uint32_t call, const char *entry, const char *filled,
                    Service service, Value *value, const char *name, sim_line &line) {
    line.add(entry);
    line.add(" service=");
    line.add_signed(service);
    line.add(" name=");
    add_name(line, name);
    // A directory or state missing or unreadable: the subsystem is not there.
    Value rc = QV_STATUS_NOT_THERE;
    if (state && service == static_cast<Service>(QV_SERVICE_KERNEL)) {
        kernel_answer answer = kernel_for_call(*state, call);
        rc = static_cast<Value>(answer.rc);
        if (answer.fill && value)
            *value = static_cast<Value>(answer.state);
    }
    line.add(" -> rc=");
    line.add_decimal(rc);
    line.add(" ");
    line.add(filled);
    line.add("=");
    add_value(line, value);
    line.add("\n");
    return rc;
}

uint16_t fill_sessions(const sim_image &image, bool is_3270, uint32_t call, void *entries,
                       uint16_t *count) {
    uint32_t table = is_3270 ? SIM_TABLE_SESSIONS_3270 : SIM_TABLE_SESSIONS_5250;
    uint32_t script = is_3270 ? SIM_TABLE_SESSIONS_3270_SCRIPT : SIM_TABLE_SESSIONS_5250_SCRIPT;
    uint16_t rc = image.header.services_rc;
    uint32_t first = 0;
    uint32_t listed = is_3270 ? image.header.sessions_3270_base : image.header.sessions_5250_base;
    uint64_t index;
    if (script_step(image, script, call, index)) {
        auto step = record_at<sim_snapshot_sessions_step>(image, script, index);
        if (step.sets & SIM_SETS_RC)
            rc = step.rc;
        if (step.sets & SIM_SETS_SESSIONS) {
            first = step.first;
            listed = step.count;
        }
    }
    if (rc != QV_SERVICES_OK) {
        *count = 0;
        return rc;
    }
    uint16_t filled = static_cast<uint16_t>(*count < listed ? *count : listed);
    if (filled > 0)
        std::memcpy(entries, bytes_at(image, table, first),
                    filled * SIM_SNAPSHOT_RECORD_SIZE[table]);
    *count = filled;
    return 0;
}

// The defaults are a successful reply. Pointers of sections that were not requested stay 0 and
// reach the caller's block that way.
struct verb_reply {
    uint16_t primary_rc = 0;
    uint32_t secondary_rc = 0;
    uint32_t reply_info = 0;
    uint32_t needed_length = 0;
    uint32_t pointers[QV_DISPLAY_SECTIONS] = {};
};

// The section must have links_size bytes of room; display_reply has compared the total with the
// buffer before calling.
void write_link_section(const sim_image &image, uint8_t *section) {
    const sim_snapshot_header &header = image.header;
    // Clearing the whole section first leaves zeros wherever the header or an entry is declared
    // longer than the structure copied into it.
    std::memset(section, 0, image.links_size);
    link_section_header start{header.links_header_length, static_cast<uint16_t>(image.links_count)};
    std::memcpy(section, &start, sizeof start);
    uint8_t *at = section + header.links_header_length;
    for (uint64_t i = 0; i < header.tables[SIM_TABLE_LINKS].count; ++i) {
        auto link = record_at<sim_snapshot_link>(image, SIM_TABLE_LINKS, i);
        // The length stored in each entry is the same one `at` advances by, so a reader stepping
        // by entry_length lands on the next entry. A link with 3 copies gives three equal entries
        // in a row.
        link.entry.entry_length = header.links_entry_length;
        for (uint32_t copy = 0; copy < link.copies; ++copy, at += header.links_entry_length)
            std::memcpy(at, &link.entry, sizeof link.entry);
    }
}

void write_empty_section(uint8_t *section) {
    std::memset(section, 0, SIM_EMPTY_SECTION);
    link_section_header header{SIM_EMPTY_SECTION, 0};
    std::memcpy(section, &header, sizeof header);
}

// Saturates instead of wrapping: 4 GiB plus 16 bytes would otherwise be reported as 16.
uint32_t clamp32(uint64_t value) {
    return value > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(value);
}

// The reply of a display verb: the requested sections one after another (each on a 4-byte
// boundary) from the start of the buffer, or the short-buffer reply when they do not fit.
verb_reply display_reply(const sim_image &image, const display_vcb &vcb, uint32_t call) {
    bool extended = vcb.opcode == QV_OPCODE_DISPLAY_EXTENDED;
    uint32_t sections = extended ? QV_DISPLAY_EXTENDED_SECTIONS : QV_DISPLAY_SECTIONS;
    const uint8_t *requests =
        extended ? vcb.verb.extended.section_requests : vcb.verb.display.section_requests;
    // The layout is worked out completely before anything is written, so a buffer that is too
    // short stays untouched. The sums are 64-bit so that they cannot wrap before the comparison
    // with the room.
    uint64_t offsets[QV_DISPLAY_SECTIONS] = {};
    uint64_t total = 0;
    for (uint32_t i = 0; i < sections; ++i) {
        if (!requests[i])
            continue;
        // Rounds up to a multiple of 4: 13 becomes 16, and 16 stays. Padding comes only before a
        // section, so the total has none at its end.
        total = (total + 3) & ~uint64_t{3};
        offsets[i] = total;
        // The links index has its meaning in the plain display alone; in the extended one the
        // section at that index is an empty one.
        bool links = !extended && i == QV_SECTION_LINKS;
        total += links ? image.links_size : SIM_EMPTY_SECTION;
    }
    verb_reply reply;
    // A block without a buffer has no room for anything.
    uint32_t room = vcb.buffer_address ? vcb.buffer_length : 0;
    auto *buffer = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(vcb.buffer_address));
    // Zeroed, so that without a script no bit of `sets` is on and the raw test below fails without
    // asking `stepped`.
    sim_snapshot_display_step step{};
    uint64_t index;
    bool stepped = script_step(image, SIM_TABLE_DISPLAY_SCRIPT, call, index);
    if (stepped)
        step = record_at<sim_snapshot_display_step>(image, SIM_TABLE_DISPLAY_SCRIPT, index);
    reply.needed_length = clamp32(total);
    // Raw bytes take the place of all the sections, whether or not those would have fitted.
    if (step.sets & SIM_SETS_RAW) {
        // Nothing is written past buffer_length, whatever the script asks for.
        if (step.offset < room && step.raw_length > 0) {
            // The test above keeps this subtraction from wrapping and, as room is 0 without a
            // buffer, keeps the copy off a null address. With room 16, offset 10 and 20 raw bytes,
            // 6 are copied and the needed length becomes 30.
            uint64_t space = uint64_t{room} - step.offset;
            uint64_t fits = step.raw_length < space ? step.raw_length : space;
            std::memcpy(buffer + step.offset, bytes_at(image, SIM_TABLE_BYTES, step.raw_first),
                        fits);
        }
        // All requested sections get the same pointer, to the start of the raw bytes.
        for (uint32_t i = 0; i < sections; ++i)
            if (requests[i])
                reply.pointers[i] = vcb.buffer_address + step.offset;
        reply.needed_length = clamp32(uint64_t{step.offset} + step.raw_length);
    } else if (total <= room) {
        // With nothing requested the total is 0, so this branch is taken even without a buffer;
        // the loop then writes nothing.
        for (uint32_t i = 0; i < sections; ++i) {
            if (!requests[i])
                continue;
            if (!extended && i == QV_SECTION_LINKS)
                write_link_section(image, buffer + offsets[i]);
            else
                write_empty_section(buffer + offsets[i]);
            reply.pointers[i] = vcb.buffer_address + static_cast<uint32_t>(offsets[i]);
        }
    } else {
        // The needed length set earlier still holds the full total, which tells the caller how
        // large a buffer to bring.
        reply.primary_rc = QV_PRIMARY_PARAMETER_CHECK;
        reply.secondary_rc = QV_SECONDARY_BUFFER_TOO_SMALL;
    }
    // The script's overrides come last, so they win over every branch above: a step can report a
    // failure although the sections were written, or another needed length than the real one.
    if (stepped) {
        if (step.sets & SIM_SETS_PRIMARY)
            reply.primary_rc = step.primary_rc;
        if (step.sets & SIM_SETS_SECONDARY)
            reply.secondary_rc = step.secondary_rc;
        if (step.sets & SIM_SETS_NEEDED)
            reply.needed_length = step.needed_length;
        if (step.sets & SIM_SETS_REPLY_INFO)
            reply.reply_info = step.reply_info;
        for (uint32_t i = 0; i < sections; ++i) {
            if (!requests[i])
                continue;
            // A null section wins when the step sets both bits.
            if (step.sets & SIM_SETS_NULL_SECTION)
                reply.pointers[i] = 0;
            else if (step.sets & SIM_SETS_POINTER_OFFSET)
                reply.pointers[i] = vcb.buffer_address + static_cast<uint32_t>(step.pointer_offset);
        }
    }
    return reply;
}

} // namespace

// A part that does not fit is cut, not refused: at length 510 only two more characters are taken.
// The text carries no zero byte at its end, so readers must use the length.
void sim_line::add(std::string_view part) {
    size_t room = sizeof text - length;
    size_t taken = part.size() < room ? part.size() : room;
    std::memcpy(text + length, part.data(), taken);
    length += taken;
}

void sim_line::add_decimal(uint64_t value) {
    // Twenty digits hold the largest 64-bit value. They are filled from the end, since the
    // remainders come lowest digit first, and the loop runs once even for 0 so that it prints a
    // digit.
    char digits[20];
    size_t used = 0;
    do {
        digits[sizeof digits - ++used] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    add(std::string_view(digits + sizeof digits - used, used));
}

void sim_line::add_signed(int64_t value) {
    if (value < 0) {
        add("-");
        // Negated as unsigned because the lowest int64_t has no positive counterpart; -5 still
        // comes out as 5.
        add_decimal(0 - static_cast<uint64_t>(value));
    } else {
        add_decimal(static_cast<uint64_t>(value));
    }
}

void sim_line::add_hex_bytes(const void *bytes, size_t size) {
    // Stops before a byte whose two digits do not both fit, so no half byte is shown.
    for (size_t i = 0; i < size && length + 2 <= sizeof text; ++i) {
        auto byte = static_cast<const uint8_t *>(bytes)[i];
        text[length++] = HEX_DIGITS[byte >> 4];
        text[length++] = HEX_DIGITS[byte & 15];
    }
}

// `digits` must be from 1 to 8, the size of the local array. Shorter numbers get leading zeros, as
// 0x1F at width 4 gives 001F, and digits above the width are dropped.
void sim_line::add_hex_number(uint32_t value, int digits) {
    char shown[8];
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        shown[i] = HEX_DIGITS[value & 15];
    add(std::string_view(shown, static_cast<size_t>(digits)));
}

uint32_t sim_answer_status32(const sim_image *state, uint32_t call, int32_t service,
                             uint32_t *value, const char *name, sim_line &line) {
    return answer_status(state, call, subsys::name(subsys::entry::status32), "state", service,
                         value, name, line);
}

uint16_t sim_answer_status16(const sim_image *state, uint32_t call, uint32_t service,
                             uint16_t *value, const char *name, sim_line &line) {
    return answer_status(state, call, subsys::name(subsys::entry::status16), "status", service,
                         value, name, line);
}

uint16_t sim_answer_services(const sim_image *state, uint32_t call, uint16_t kind, uint16_t level,
                             uint32_t reserved, void *entries, uint16_t *count, sim_line &line) {
    line.add(subsys::name(subsys::entry::services));
    line.add(" kind=");
    line.add_decimal(kind);
    line.add(" level=");
    line.add_decimal(level);
    line.add(" reserved=");
    line.add_decimal(reserved);
    line.add(" count=");
    add_value(line, count);
    uint16_t rc = QV_SERVICES_BAD_PARAMETER;
    if (!state) {
        rc = QV_STATUS_NOT_THERE;
        if (count)
            *count = 0;
    } else if (!count || (!entries && *count > 0)) {
        if (count)
            *count = 0;
    } else if (kind == QV_SERVICES_3270 || kind == QV_SERVICES_5250) {
        rc = fill_sessions(*state, kind == QV_SERVICES_3270, call, entries, count);
    } else {
        *count = 0;
    }
    line.add(" -> rc=");
    line.add_decimal(rc);
    line.add(" count=");
    add_value(line, count);
    line.add("\n");
    return rc;
}

void sim_answer_verb(const sim_image *state, uint32_t call, const char *entry, void *block,
                     sim_line &line) {
    line.add(entry);
    if (!block) {
        line.add(" vcb=null\n");
        return;
    }
    display_vcb vcb;
    std::memcpy(&vcb, block, sizeof vcb);
    line.add(" vcb=");
    line.add_hex_bytes(&vcb, sizeof vcb);
    bool display = vcb.opcode == QV_OPCODE_DISPLAY || vcb.opcode == QV_OPCODE_DISPLAY_EXTENDED;
    if (!state) {
        vcb.primary_rc = QV_PRIMARY_NOT_ACTIVE;
        vcb.secondary_rc = 0;
    } else if (!display) {
        vcb.primary_rc = QV_PRIMARY_BAD_VERB;
        vcb.secondary_rc = 0;
    } else {
        verb_reply reply = display_reply(*state, vcb, call);
        vcb.primary_rc = reply.primary_rc;
        vcb.secondary_rc = reply.secondary_rc;
        vcb.reply_info = reply.reply_info;
        vcb.needed_length = reply.needed_length;
        if (vcb.opcode == QV_OPCODE_DISPLAY)
            std::memcpy(vcb.verb.display.section_pointers, reply.pointers,
                        sizeof vcb.verb.display.section_pointers);
        else
            std::memcpy(vcb.verb.extended.section_pointers, reply.pointers,
                        sizeof vcb.verb.extended.section_pointers);
    }
    // Only the returned fields change; the rest of the caller's block is written back as issued.
    std::memcpy(block, &vcb, sizeof vcb);
    line.add(" -> primary=0x");
    line.add_hex_number(vcb.primary_rc, 4);
    line.add(" secondary=0x");
    line.add_hex_number(vcb.secondary_rc, 8);
    line.add(" needed=");
    line.add_decimal(vcb.needed_length);
    line.add("\n");
}

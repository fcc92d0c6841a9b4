// The simulated subsystem's answers: each call reads the state afresh, plays the scripts in call
// order and records the call in the call log.
#include "sim/lib/answer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "sim/state/state.h"
#include "subsys/quorvex.h"

// Answers the subsystem gives when its directory or state is missing or unreadable.
constexpr uint32_t SIM_RC_NOT_THERE = 37;
// The services query for a kind other than 13 and 14, or without a count or entry array.
constexpr uint16_t SIM_RC_BAD_PARAMETER = 1;
// A verb with an operation code other than the display verbs.
constexpr uint16_t SIM_PRIMARY_BAD_VERB = 0x0001;
// Every section but the link section: a header saying 8 bytes and no entries.
constexpr uint32_t SIM_EMPTY_SECTION = 8;

namespace {

// Calls so far in this process. The display verbs of APPC and MGTVERB count together.
uint32_t display_calls = 0;
uint32_t status_calls = 0;
uint32_t services_calls_3270 = 0;
uint32_t services_calls_5250 = 0;

// The entry a script plays for the call-th call (counted from 0): the last one holds.
template <typename Step> const Step *script_step(const std::vector<Step> &script, uint32_t call) {
    if (script.empty())
        return nullptr;
    return &script[std::min<size_t>(call, script.size() - 1)];
}

constexpr char hex_digits[] = "0123456789ABCDEF";

std::string hex(const void *bytes, size_t size) {
    std::string text;
    text.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        auto byte = static_cast<const uint8_t *>(bytes)[i];
        text += hex_digits[byte >> 4];
        text += hex_digits[byte & 15];
    }
    return text;
}

// A number in upper-case hex, `digits` wide. Not printf: its code is a good part of what a first
// call into the library has to bring in.
std::string hex_number(uint32_t value, int digits) {
    std::string text(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        text[static_cast<size_t>(i)] = hex_digits[value & 15];
    return text;
}

std::string name_text(const char *name) {
    // The name field is eight characters and a zero byte.
    return name ? hex(name, 9) : std::string("null");
}

template <typename Value> std::string value_text(const Value *value) {
    return value ? std::to_string(*value) : std::string("null");
}

struct kernel_answer {
    bool known = false;
    sim_kernel kernel;
};

kernel_answer kernel_for_call(std::string_view directory) {
    uint32_t call = status_calls++;
    auto state = sim_state_load(directory);
    if (!state)
        return {};
    kernel_answer answer{true, state->kernel};
    if (const auto *step = script_step(state->kernel_script, call)) {
        answer.kernel.state = step->state.value_or(answer.kernel.state);
        answer.kernel.rc = step->rc.value_or(answer.kernel.rc);
        answer.kernel.fill = step->fill.value_or(answer.kernel.fill);
    }
    return answer;
}

template <typename Entry>
uint16_t fill_sessions(const sim_state &state, const std::vector<Entry> &base,
                       const std::vector<sim_sessions_step<Entry>> &script, uint32_t call,
                       void *entries, uint16_t *count) {
    uint16_t rc = state.services_rc;
    const std::vector<Entry> *sessions = &base;
    if (const auto *step = script_step(script, call)) {
        rc = step->rc.value_or(rc);
        if (step->sessions)
            sessions = &*step->sessions;
    }
    if (rc != 0) {
        *count = 0;
        return rc;
    }
    uint16_t filled = static_cast<uint16_t>(std::min<size_t>(*count, sessions->size()));
    if (filled > 0)
        std::memcpy(entries, sessions->data(), filled * sizeof(Entry));
    *count = filled;
    return 0;
}

struct verb_reply {
    uint16_t primary_rc = 0;
    uint32_t secondary_rc = 0;
    uint32_t reply_info = 0;
    uint32_t needed_length = 0;
    uint32_t pointers[QV_DISPLAY_SECTIONS] = {};
};

void write_link_section(const sim_links &links, uint8_t *section) {
    uint32_t count = sim_links_count(links);
    std::memset(section, 0, sim_links_size(links));
    link_section_header header{links.header_length, static_cast<uint16_t>(count)};
    std::memcpy(section, &header, sizeof header);
    uint8_t *at = section + links.header_length;
    for (const auto &link : links.entries) {
        link_entry entry = link.entry;
        entry.entry_length = links.entry_length;
        for (uint32_t copy = 0; copy < link.copies; ++copy, at += links.entry_length)
            std::memcpy(at, &entry, sizeof entry);
    }
}

void write_empty_section(uint8_t *section) {
    std::memset(section, 0, SIM_EMPTY_SECTION);
    link_section_header header{SIM_EMPTY_SECTION, 0};
    std::memcpy(section, &header, sizeof header);
}

// The reply of a display verb: the requested sections one after another (each on a 4-byte
// boundary) from the start of the buffer, or the short-buffer reply when they do not fit.
verb_reply display_reply(const sim_state &state, const display_vcb &vcb, uint32_t call) {
    bool extended = vcb.opcode == QV_OPCODE_DISPLAY_EXTENDED;
    uint32_t sections = extended ? QV_DISPLAY_EXTENDED_SECTIONS : QV_DISPLAY_SECTIONS;
    const uint8_t *requests =
        extended ? vcb.verb.extended.section_requests : vcb.verb.display.section_requests;
    uint64_t offsets[QV_DISPLAY_SECTIONS] = {};
    uint64_t total = 0;
    for (uint32_t i = 0; i < sections; ++i) {
        if (!requests[i])
            continue;
        total = (total + 3) & ~uint64_t{3};
        offsets[i] = total;
        bool links = !extended && i == QV_SECTION_LINKS;
        total += links ? sim_links_size(state.links) : SIM_EMPTY_SECTION;
    }
    verb_reply reply;
    // A block without a buffer has no room for anything.
    uint32_t room = vcb.buffer_address ? vcb.buffer_length : 0;
    auto *buffer = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(vcb.buffer_address));
    const sim_display_step *step = script_step(state.display_script, call);
    reply.needed_length = static_cast<uint32_t>(std::min<uint64_t>(total, 0xFFFFFFFF));
    if (step && step->raw) {
        const auto &raw = *step->raw;
        // Nothing is written past buffer_length, whatever the script asks for.
        if (step->offset < room && !raw.empty()) {
            size_t fits = std::min<uint64_t>(raw.size(), uint64_t{room} - step->offset);
            std::memcpy(buffer + step->offset, raw.data(), fits);
        }
        for (uint32_t i = 0; i < sections; ++i)
            if (requests[i])
                reply.pointers[i] = vcb.buffer_address + step->offset;
        reply.needed_length = static_cast<uint32_t>(
            std::min<uint64_t>(uint64_t{step->offset} + raw.size(), 0xFFFFFFFF));
    } else if (total <= room) {
        for (uint32_t i = 0; i < sections; ++i) {
            if (!requests[i])
                continue;
            if (!extended && i == QV_SECTION_LINKS)
                write_link_section(state.links, buffer + offsets[i]);
            else
                write_empty_section(buffer + offsets[i]);
            reply.pointers[i] = vcb.buffer_address + static_cast<uint32_t>(offsets[i]);
        }
    } else {
        reply.primary_rc = QV_PRIMARY_PARAMETER_CHECK;
        reply.secondary_rc = QV_SECONDARY_BUFFER_TOO_SMALL;
    }
    if (step) {
        reply.primary_rc = step->primary_rc.value_or(reply.primary_rc);
        reply.secondary_rc = step->secondary_rc.value_or(reply.secondary_rc);
        reply.needed_length = step->needed_length.value_or(reply.needed_length);
        reply.reply_info = step->reply_info.value_or(reply.reply_info);
        for (uint32_t i = 0; i < sections; ++i) {
            if (!requests[i])
                continue;
            if (step->null_section)
                reply.pointers[i] = 0;
            else if (step->pointer_offset)
                reply.pointers[i] =
                    vcb.buffer_address + static_cast<uint32_t>(*step->pointer_offset);
        }
    }
    return reply;
}

} // namespace

namespace {

// Both forms of the status query: the 16-bit one answers the low 16 bits of state and result.
template <typename Service, typename Value>
Value answer_status(const char *entry, const char *filled, Service service, Value *value,
                    const char *name) {
    std::string directory = sim_directory();
    std::string line =
        std::string(entry) + " service=" + std::to_string(service) + " name=" + name_text(name);
    auto answer = kernel_for_call(directory);
    Value rc = SIM_RC_NOT_THERE;
    if (answer.known && service == static_cast<Service>(QV_SERVICE_KERNEL)) {
        rc = static_cast<Value>(answer.kernel.rc);
        if (answer.kernel.fill && value)
            *value = static_cast<Value>(answer.kernel.state);
    }
    line += " -> rc=" + std::to_string(rc) + " " + filled + "=" + value_text(value) + "\n";
    sim_log_append(directory, line);
    return rc;
}

} // namespace

uint32_t qvsim_status32(int32_t service, uint32_t *state, char *name) {
    return answer_status("QVKQUERYSTATUS32", "state", service, state, name);
}

uint16_t qvsim_status16(uint32_t service, uint16_t *status, char *name) {
    return answer_status("QVKQUERYSTATUS", "status", service, status, name);
}

uint16_t qvsim_services(uint16_t kind, uint16_t level, uint32_t reserved, void *entries,
                        uint16_t *count) {
    std::string directory = sim_directory();
    std::string line = "QVKQUERYSERVICES kind=" + std::to_string(kind) +
                       " level=" + std::to_string(level) + " reserved=" + std::to_string(reserved) +
                       " count=" + value_text(count);
    uint32_t call = 0;
    if (kind == QV_SERVICES_3270)
        call = services_calls_3270++;
    else if (kind == QV_SERVICES_5250)
        call = services_calls_5250++;
    uint16_t rc = SIM_RC_BAD_PARAMETER;
    auto state = sim_state_load(directory);
    if (!state) {
        rc = SIM_RC_NOT_THERE;
        if (count)
            *count = 0;
    } else if (!count || (!entries && *count > 0)) {
        if (count)
            *count = 0;
    } else if (kind == QV_SERVICES_3270) {
        rc = fill_sessions(*state, state->sessions_3270, state->sessions_3270_script, call, entries,
                           count);
    } else if (kind == QV_SERVICES_5250) {
        rc = fill_sessions(*state, state->sessions_5250, state->sessions_5250_script, call, entries,
                           count);
    } else {
        *count = 0;
    }
    line += " -> rc=" + std::to_string(rc) + " count=" + value_text(count) + "\n";
    sim_log_append(directory, line);
    return rc;
}

void qvsim_verb(const char *entry, void *block) {
    std::string directory = sim_directory();
    std::string line(entry);
    if (!block) {
        sim_log_append(directory, line + " vcb=null\n");
        return;
    }
    display_vcb vcb;
    std::memcpy(&vcb, block, sizeof vcb);
    line += " vcb=" + hex(&vcb, sizeof vcb);
    bool display = vcb.opcode == QV_OPCODE_DISPLAY || vcb.opcode == QV_OPCODE_DISPLAY_EXTENDED;
    uint32_t call = display ? display_calls++ : 0;
    auto state = sim_state_load(directory);
    if (!state) {
        vcb.primary_rc = QV_PRIMARY_NOT_ACTIVE;
        vcb.secondary_rc = 0;
    } else if (!display) {
        vcb.primary_rc = SIM_PRIMARY_BAD_VERB;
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
    line += " -> primary=0x" + hex_number(vcb.primary_rc, 4) + " secondary=0x" +
            hex_number(vcb.secondary_rc, 8) + " needed=" + std::to_string(vcb.needed_length) + "\n";
    sim_log_append(directory, line);
}

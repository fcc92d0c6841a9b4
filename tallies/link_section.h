// Walks of the link section that the display verb writes into the reply buffer. The subsystem's
// reply is outside input: every read is checked against the bytes available, and a walk that
// would leave them reports the section as malformed by returning false.
#pragma once

#include <cstdint>
#include <cstring>

#include "subsys/quorvex.h"

constexpr uint32_t LINK_ENTRY_READ_LENGTH = offsetof(link_entry, repeat_flag) + 1;

inline uint16_t read16(const uint8_t *at) {
    uint16_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

inline uint32_t read32(const uint8_t *at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// The entry count of the section's header.
inline bool link_count(const uint8_t *section, uint32_t available, uint16_t *count) {
    if (available < sizeof(link_section_header))
        return false;
    *count = read16(section + offsetof(link_section_header, entry_count));
    return true;
}

// The session tally: the sum of the entries' session counts, wrapping at 65536, leaving out an
// entry that repeats the last counted one.
inline bool count_sessions(const uint8_t *section, uint32_t available, uint16_t *total) {
    uint16_t entry_count;
    if (!link_count(section, available, &entry_count))
        return false;
    uint16_t sum = 0;
    bool first = true;
    uint8_t last_partner[sizeof(link_entry::partner_name)] = {};
    uint8_t last_tag = 0;
    // 64 bits: header_length and a run of entry_length values may add up past 4 GiB.
    uint64_t offset = read32(section + offsetof(link_section_header, header_length));
    for (uint32_t i = 0; i < entry_count; ++i) {
        if (offset + LINK_ENTRY_READ_LENGTH > available)
            return false;
        const uint8_t *entry = section + offset;
        const uint8_t *partner = entry + offsetof(link_entry, partner_name);
        uint8_t tag = entry[offsetof(link_entry, partner_tag)];
        const uint8_t *name = entry + offsetof(link_entry, link_name);
        bool repeat = !first && entry[offsetof(link_entry, link_kind)] == QV_LINK_REPEAT_KIND &&
                      entry[offsetof(link_entry, repeat_flag)] != 0 &&
                      std::memcmp(partner, last_partner, sizeof last_partner) == 0 &&
                      tag == last_tag && std::memcmp(name, "DLUSVR", 6) != 0 &&
                      std::memcmp(name, "$QUOVAN", 7) != 0;
        if (!repeat) {
            sum = static_cast<uint16_t>(sum + read16(entry + offsetof(link_entry, session_count)));
            std::memcpy(last_partner, partner, sizeof last_partner);
            last_tag = tag;
            first = false;
        }
        offset += read32(entry + offsetof(link_entry, entry_length));
    }
    *total = sum;
    return true;
}

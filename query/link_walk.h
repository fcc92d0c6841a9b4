// The walk of the link section's entries that the session count and the entry records share.
// Private to query/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "query/query.h"
#include "subsys/quorvex.h"

namespace query::detail {

constexpr uint32_t link_entry_read_length = offsetof(link_entry, repeat_flag) + 1;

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

// Hands each entry to visit, in order, with whether the session count adds it: an entry that
// repeats the one counted before it is left out. False when an entry does not fit in the section.
template <typename Visit> bool walk_links(std::span<const uint8_t> section, Visit visit) {
    std::optional<uint16_t> entry_count = link_count(section);
    if (!entry_count)
        return false;
    bool first = true;
    uint8_t last_partner[sizeof(link_entry::partner_name)] = {};
    uint8_t last_tag = 0;
    // 64 bits: header_length and a run of entry_length values may add up past 4 GiB.
    uint64_t offset = read32(section.data() + offsetof(link_section_header, header_length));
    for (uint32_t i = 0; i < *entry_count; ++i) {
        if (offset + link_entry_read_length > section.size())
            return false;
        const uint8_t *entry = section.data() + offset;
        const uint8_t *partner = entry + offsetof(link_entry, partner_name);
        uint8_t tag = entry[offsetof(link_entry, partner_tag)];
        const uint8_t *name = entry + offsetof(link_entry, link_name);
        bool repeat = !first && entry[offsetof(link_entry, link_kind)] == QV_LINK_REPEAT_KIND &&
                      entry[offsetof(link_entry, repeat_flag)] != 0 &&
                      std::memcmp(partner, last_partner, sizeof last_partner) == 0 &&
                      tag == last_tag && std::memcmp(name, "DLUSVR", 6) != 0 &&
                      std::memcmp(name, "$QUOVAN", 7) != 0;
        if (!repeat) {
            std::memcpy(last_partner, partner, sizeof last_partner);
            last_tag = tag;
            first = false;
        }
        visit(entry, !repeat);
        offset += read32(entry + offsetof(link_entry, entry_length));
    }
    return true;
}

} // namespace query::detail

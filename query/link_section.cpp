// Walks of the link section that the display verb writes into the reply buffer.
#include "query/query.h"

#include <cstring>

#include "query/link_walk.h"
#include "subsys/quorvex.h"

namespace query {

using detail::read16;

std::optional<uint16_t> link_count(std::span<const uint8_t> section) {
    if (section.size() < sizeof(link_section_header))
        return std::nullopt;
    return read16(section.data() + offsetof(link_section_header, entry_count));
}

std::optional<uint16_t> count_sessions(std::span<const uint8_t> section) {
    uint16_t sum = 0;
    bool fits = detail::walk_links(section, [&sum](const uint8_t *entry, bool counted) {
        if (counted)
            sum = static_cast<uint16_t>(sum + read16(entry + offsetof(link_entry, session_count)));
    });
    if (!fits)
        return std::nullopt;
    return sum;
}

} // namespace query

// Both figures of the link section from one display query, and its entries one by one. Apart
// from the display query itself, so that a program asking for neither links none of this.
#include "query/query.h"

#include "query/link_walk.h"
#include "subsys/quorvex.h"

namespace query {
namespace {

link_figures link_query_into(std::vector<link_record> *records, const subsys::verb_entries &use) {
    link_figures figures{display_outcome::no_memory, 0, 0, 0, 0};
    reply_buffer buffer;
    if (!buffer.allocate())
        return figures;
    display_answer answer = display_query(QV_SECTION_LINKS, buffer, use);
    figures.outcome = answer.outcome;
    figures.primary_rc = answer.primary_rc;
    figures.secondary_rc = answer.secondary_rc;
    if (answer.outcome != display_outcome::answered)
        return figures;
    std::optional<uint16_t> links = link_count(answer.section);
    std::optional<uint16_t> sessions = count_sessions(answer.section);
    if (!links || !sessions) {
        figures.outcome = display_outcome::malformed;
        return figures;
    }
    figures.links = *links;
    figures.sessions = *sessions;
    // The count's walk found every entry inside the section, so this one does too.
    if (records)
        *records = link_records(answer.section).value_or(std::vector<link_record>{});
    return figures;
}

} // namespace

std::optional<std::vector<link_record>> link_records(std::span<const uint8_t> section) {
    std::vector<link_record> records;
    std::optional<uint16_t> count = link_count(section);
    records.reserve(count.value_or(0));
    bool fits = detail::walk_links(section, [&records](const uint8_t *entry, bool counted) {
        link_record &record = records.emplace_back();
        std::memcpy(record.name.data(), entry + offsetof(link_entry, link_name),
                    record.name.size());
        std::memcpy(record.partner.data(), entry + offsetof(link_entry, partner_name),
                    record.partner.size());
        record.sessions = detail::read16(entry + offsetof(link_entry, session_count));
        record.counted = counted;
        record.length = detail::read32(entry + offsetof(link_entry, entry_length));
    });
    if (!fits)
        return std::nullopt;
    return records;
}

link_figures link_query(const subsys::verb_entries &use) {
    return link_query_into(nullptr, use);
}

link_figures link_query(std::vector<link_record> &records, const subsys::verb_entries &use) {
    return link_query_into(&records, use);
}

} // namespace query

// The snapshot image of a checked state: the records of sim/core/snapshot.h, laid out as the
// libraries' cores read them.
#include "sim/state/state.h"

#include <cstring>

namespace {

// Takes the record's bytes exactly as they lie in memory, padding included. The type must
// therefore be trivially copyable, and its declared layout is the layout of the image.
template <typename Record> void append(std::string &table, const Record &record) {
    table.append(reinterpret_cast<const char *>(&record), sizeof record);
}

template <typename Entry>
void append_sessions(std::string &sessions, const std::vector<Entry> &list) {
    for (const Entry &entry : list)
        append(sessions, entry);
}

// Lays out one session list and its script as two tables. The base entries open the sessions
// table, the list of each step that has one follows in script order, and a step refers to its list
// by entry index. With 2 base entries and steps bringing 3 and 1, the steps get first 2, count 3
// and first 5, count 1.
template <typename Entry>
void sessions_tables(const std::vector<Entry> &base,
                     const std::vector<sim_sessions_step<Entry>> &script, std::string &sessions,
                     std::string &steps) {
    append_sessions(sessions, base);
    // Counts entries, not bytes, and has to equal the number of entries already in the sessions
    // table whenever a step takes its first index.
    uint32_t listed = static_cast<uint32_t>(base.size());
    for (const auto &step : script) {
        // Zeroed, so a field the step leaves out is 0 in the image. The bit in sets is what tells
        // an rc given as 0 from an rc not given.
        sim_snapshot_sessions_step record{};
        if (step.rc) {
            record.sets |= SIM_SETS_RC;
            record.rc = *step.rc;
        }
        // A step with an empty list still sets its flag, with count 0, so replacing the list by
        // nothing stays distinct from leaving the list alone.
        if (step.sessions) {
            record.sets |= SIM_SETS_SESSIONS;
            record.first = listed;
            record.count = static_cast<uint32_t>(step.sessions->size());
            append_sessions(sessions, *step.sessions);
            listed += record.count;
        }
        append(steps, record);
    }
}

} // namespace

// Builds every table in memory first, because the header needs their offsets and counts, and joins
// them behind the header afterwards. Nothing is checked here; the state is expected to have passed
// sim_state_from_json.
std::string sim_snapshot_image(const sim_state &state, const sim_snapshot_identity &json) {
    std::string tables[SIM_TABLES];
    for (const auto &step : state.kernel_script) {
        sim_snapshot_kernel_step record{};
        if (step.state) {
            record.sets |= SIM_SETS_STATE;
            record.state = *step.state;
        }
        if (step.rc) {
            record.sets |= SIM_SETS_RC;
            record.rc = *step.rc;
        }
        if (step.fill) {
            record.sets |= SIM_SETS_FILL;
            record.fill = *step.fill;
        }
        append(tables[SIM_TABLE_KERNEL_SCRIPT], record);
    }
    sessions_tables(state.sessions_3270, state.sessions_3270_script,
                    tables[SIM_TABLE_SESSIONS_3270], tables[SIM_TABLE_SESSIONS_3270_SCRIPT]);
    sessions_tables(state.sessions_5250, state.sessions_5250_script,
                    tables[SIM_TABLE_SESSIONS_5250], tables[SIM_TABLE_SESSIONS_5250_SCRIPT]);
    for (const auto &link : state.links.entries) {
        sim_snapshot_link record{};
        record.entry = link.entry;
        // Copies stay a number on one record; the link is not repeated in the table.
        record.copies = link.copies;
        append(tables[SIM_TABLE_LINKS], record);
    }
    for (const auto &step : state.display_script) {
        sim_snapshot_display_step record{};
        // Serves the optional 32-bit values only; primary_rc is held as 16 bits and the other
        // members need more than a plain copy, so they are handled one by one.
        auto set = [&record](uint32_t flag, const std::optional<uint32_t> &value, uint32_t &field) {
            if (value) {
                record.sets |= flag;
                field = *value;
            }
        };
        if (step.primary_rc) {
            record.sets |= SIM_SETS_PRIMARY;
            record.primary_rc = *step.primary_rc;
        }
        set(SIM_SETS_SECONDARY, step.secondary_rc, record.secondary_rc);
        set(SIM_SETS_NEEDED, step.needed_length, record.needed_length);
        set(SIM_SETS_REPLY_INFO, step.reply_info, record.reply_info);
        if (step.null_section)
            record.sets |= SIM_SETS_NULL_SECTION;
        if (step.raw) {
            record.sets |= SIM_SETS_RAW;
            // The raw bytes of all steps share one table, so the start has to be taken before the
            // append below. Steps with 4 and then 6 bytes get first 0, length 4 and first 4,
            // length 6.
            record.raw_first = tables[SIM_TABLE_BYTES].size();
            record.raw_length = step.raw->size();
            // The offset has no flag of its own and travels only with raw; the reader of the state
            // document refuses one without the other.
            record.offset = step.offset;
            tables[SIM_TABLE_BYTES].append(step.raw->begin(), step.raw->end());
        }
        if (step.pointer_offset) {
            record.sets |= SIM_SETS_POINTER_OFFSET;
            record.pointer_offset = *step.pointer_offset;
        }
        append(tables[SIM_TABLE_DISPLAY_SCRIPT], record);
    }

    sim_snapshot_header header{};
    std::memcpy(header.magic, SIM_SNAPSHOT_MAGIC, sizeof header.magic);
    header.version = SIM_SNAPSHOT_VERSION;
    header.header_size = sizeof header;
    header.json = json;
    header.kernel_state = state.kernel.state;
    header.kernel_rc = state.kernel.rc;
    header.kernel_fill = state.kernel.fill;
    header.services_rc = state.services_rc;
    header.links_header_length = state.links.header_length;
    header.links_entry_length = state.links.entry_length;
    header.sessions_3270_base = static_cast<uint32_t>(state.sessions_3270.size());
    header.sessions_5250_base = static_cast<uint32_t>(state.sessions_5250.size());
    std::string image(sizeof header, '\0');
    for (uint32_t table = 0; table < SIM_TABLES; ++table) {
        // Rounds the image up to a multiple of 8 so each table starts aligned: 13 becomes 16,
        // while 16 stays 16. The padding is zero.
        image.resize((image.size() + 7) & ~size_t{7}, '\0');
        // The offset is taken after the padding and before the table is added. The count is exact
        // only while the record size listed for a table equals the size of the record type
        // appended to it.
        header.tables[table] = {image.size(),
                                tables[table].size() / SIM_SNAPSHOT_RECORD_SIZE[table]};
        image += tables[table];
    }
    header.image_size = image.size();
    // The header goes in twice. This first copy carries the finished offsets and size with the
    // checksum field still zero, and the checksum is computed over the image in that condition;
    // the second copy adds the result.
    std::memcpy(image.data(), &header, sizeof header);
    header.checksum =
        sim_snapshot_checksum(reinterpret_cast<const unsigned char *>(image.data()), image.size());
    std::memcpy(image.data(), &header, sizeof header);
    return image;
}

// Checking a snapshot image before anything is answered from it. The checksum catches damage;
// the checks after it keep every index the answers follow inside the image and every value within
// what the JSON checks allow, so that even a forged snapshot cannot make an answer read or write
// out of bounds.
#include "sim/core/core.h"

#include <cstring>

namespace {

// Bounds one record's copies as well as the running total in links_fit.
constexpr uint32_t max_link_entries = 0xFFFF;

// Checks that a table lies behind the header and inside the image. The offset is compared with the
// size first, so the subtraction cannot wrap, and dividing the room instead of multiplying the
// count cannot overflow. With a size of 1000, an offset of 900 and 12-byte records, 8 records fit
// and a count of 9 is refused. An offset equal to the size passes only with a count of 0.
bool table_fits(const sim_snapshot_header &header, uint32_t table, size_t size) {
    const sim_snapshot_table &where = header.tables[table];
    uint64_t record = SIM_SNAPSHOT_RECORD_SIZE[table];
    return where.offset >= sizeof header && where.offset <= size &&
           where.count <= (size - where.offset) / record;
}

// Does no bounds check: table_fits must have passed for the table, the index must be below its
// count, and Record must be the type that SIM_SNAPSHOT_RECORD_SIZE gives for it.
template <typename Record>
Record record_at(const unsigned char *bytes, const sim_snapshot_header &header, uint32_t table,
                 uint64_t index) {
    Record record;
    std::memcpy(&record, bytes + header.tables[table].offset + index * sizeof(Record),
                sizeof record);
    return record;
}

// Each step names a slice of the sessions table, tested even when SIM_SETS_SESSIONS is not set.
// With 10 records listed, first 8 and count 2 pass, while count 3 is refused.
bool sessions_script_fits(const unsigned char *bytes, const sim_snapshot_header &header,
                          uint32_t script, uint32_t sessions) {
    uint64_t listed = header.tables[sessions].count;
    for (uint64_t i = 0; i < header.tables[script].count; ++i) {
        auto step = record_at<sim_snapshot_sessions_step>(bytes, header, script, i);
        // `first` is tested before it is subtracted, so the room left cannot wrap below zero.
        if ((step.sets & ~(SIM_SETS_RC | SIM_SETS_SESSIONS)) != 0 || step.first > listed ||
            step.count > listed - step.first)
            return false;
    }
    return true;
}

// Unknown `sets` bits and a fill other than 0 or 1 are refused; the state and rc may hold any
// value.
bool kernel_script_fits(const unsigned char *bytes, const sim_snapshot_header &header) {
    for (uint64_t i = 0; i < header.tables[SIM_TABLE_KERNEL_SCRIPT].count; ++i) {
        auto step = record_at<sim_snapshot_kernel_step>(bytes, header, SIM_TABLE_KERNEL_SCRIPT, i);
        if ((step.sets & ~(SIM_SETS_STATE | SIM_SETS_RC | SIM_SETS_FILL)) != 0 || step.fill > 1)
            return false;
    }
    return true;
}

// The raw bytes of a step must be a slice of SIM_TABLE_BYTES. The pointer offset may be negative,
// but its magnitude stays within 32 bits, the largest distance between two 32-bit addresses.
bool display_script_fits(const unsigned char *bytes, const sim_snapshot_header &header) {
    constexpr uint32_t known = SIM_SETS_PRIMARY | SIM_SETS_SECONDARY | SIM_SETS_NEEDED |
                               SIM_SETS_REPLY_INFO | SIM_SETS_NULL_SECTION | SIM_SETS_RAW |
                               SIM_SETS_POINTER_OFFSET;
    uint64_t raw_bytes = header.tables[SIM_TABLE_BYTES].count;
    for (uint64_t i = 0; i < header.tables[SIM_TABLE_DISPLAY_SCRIPT].count; ++i) {
        auto step =
            record_at<sim_snapshot_display_step>(bytes, header, SIM_TABLE_DISPLAY_SCRIPT, i);
        if ((step.sets & ~known) != 0 || step.raw_first > raw_bytes ||
            step.raw_length > raw_bytes - step.raw_first || step.pointer_offset < -0xFFFFFFFFll ||
            step.pointer_offset > 0xFFFFFFFFll)
            return false;
    }
    return true;
}

// The link section: lengths at least the records' sizes, 1 to 65535 copies of each entry and
// 65535 entries in all, a section that fits a 32-bit length.
bool links_fit(const unsigned char *bytes, const sim_snapshot_header &header, sim_image &image) {
    if (header.links_header_length < sizeof(link_section_header) ||
        header.links_entry_length < sizeof(link_entry))
        return false;
    // Sums in 64 bits and stops once past the limit, so the total never exceeds 131070 and cannot
    // wrap. A table without records gives a section of the header alone.
    uint64_t count = 0;
    for (uint64_t i = 0; i < header.tables[SIM_TABLE_LINKS].count; ++i) {
        auto link = record_at<sim_snapshot_link>(bytes, header, SIM_TABLE_LINKS, i);
        if (link.copies == 0 || link.copies > max_link_entries)
            return false;
        count += link.copies;
        if (count > max_link_entries)
            return false;
    }
    // The product needs 64 bits: 65535 entries of 65538 bytes make 4295032830, just over what a
    // 32-bit length can hold, and are refused.
    uint64_t size = uint64_t{header.links_header_length} + count * header.links_entry_length;
    if (size > 0xFFFFFFFF)
        return false;
    image.links_count = static_cast<uint32_t>(count);
    image.links_size = size;
    return true;
}

} // namespace

// The size test comes first because the header copy and the checksum both need a whole header. On
// false, `image` is left as it was; on true, it borrows `bytes`, which must outlive it, and holds
// its own copy of the header.
bool sim_image_check(const unsigned char *bytes, size_t size, sim_image &image) {
    sim_snapshot_header header;
    if (size < sizeof header)
        return false;
    std::memcpy(&header, bytes, sizeof header);
    if (std::memcmp(header.magic, SIM_SNAPSHOT_MAGIC, sizeof header.magic) != 0 ||
        header.version != SIM_SNAPSHOT_VERSION || header.header_size != sizeof header ||
        header.image_size != size || header.checksum != sim_snapshot_checksum(bytes, size))
        return false;
    // Must pass for all tables before the script and link checks below, which read records without
    // testing bounds.
    for (uint32_t table = 0; table < SIM_TABLES; ++table)
        if (!table_fits(header, table, size))
            return false;
    // A base list may take up its whole table but not reach past it. links_fit stands last since
    // it is the one test that writes to `image`, and it does so only on success.
    if (header.kernel_fill > 1 ||
        header.sessions_3270_base > header.tables[SIM_TABLE_SESSIONS_3270].count ||
        header.sessions_5250_base > header.tables[SIM_TABLE_SESSIONS_5250].count ||
        !kernel_script_fits(bytes, header) ||
        !sessions_script_fits(bytes, header, SIM_TABLE_SESSIONS_3270_SCRIPT,
                              SIM_TABLE_SESSIONS_3270) ||
        !sessions_script_fits(bytes, header, SIM_TABLE_SESSIONS_5250_SCRIPT,
                              SIM_TABLE_SESSIONS_5250) ||
        !display_script_fits(bytes, header) || !links_fit(bytes, header, image))
        return false;
    image.bytes = bytes;
    image.size = size;
    image.header = header;
    return true;
}

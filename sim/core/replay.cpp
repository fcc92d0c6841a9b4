// Answers from a replay: the host's answers as recorded, call by call and entry by entry, with
// the reply buffer's addresses moved to the caller's buffer.
#include "sim/core/core.h"

#include <cstring>

namespace {

// Copies only the fixed part; false means that fewer bytes than that remain.
bool record_at(const sim_replay_image &replay, size_t at, sim_replay_record &record) {
    if (at + sizeof record > replay.size)
        return false;
    std::memcpy(&record, replay.bytes + at, sizeof record);
    return true;
}

// The record answering the call: the entry's record at that place, or its last.
const unsigned char *find(const sim_replay_image &replay, sim_replay_entry entry, uint32_t call,
                          sim_replay_record &found, uint32_t &place) {
    // Walks from the first record at each call, counting only those of the entry. With three such
    // records, call 1 gets place 1 and call 5 gets place 2, the last one repeated. Without a
    // record the result is null, and `found` and `place` are left unset. Otherwise it points into
    // the image, at the bytes behind the fixed part.
    const unsigned char *bytes = nullptr;
    uint32_t seen = 0;
    size_t at = sizeof(sim_replay_header);
    sim_replay_record record;
    for (uint32_t i = 0; i < replay.records && record_at(replay, at, record); ++i) {
        if (record.entry == entry) {
            found = record;
            bytes = replay.bytes + at + sizeof record;
            place = seen;
            if (seen++ == call)
                break;
        }
        // Relies on sim_replay_check having proved that each size leads to the next record or to
        // the end.
        at += record.size;
    }
    return bytes;
}

// Logs both the call and the place that answered it, as in "call=5 answer=2", which shows when the
// last record is being repeated. The caller ends the line.
void add_place(sim_line &line, const char *entry, uint32_t call, const unsigned char *found,
               uint32_t place) {
    line.add(entry);
    line.add(" replay call=");
    line.add_decimal(call);
    if (found) {
        line.add(" answer=");
        line.add_decimal(place);
    } else {
        line.add(" answer=none");
    }
}

template <typename Value>
Value replay_status(const sim_replay_image &replay, sim_replay_entry entry, const char *name,
                    uint32_t call, Value *value, char *field, sim_line &line) {
    sim_replay_record record;
    uint32_t place = 0;
    const unsigned char *found = find(replay, entry, call, record, place);
    add_place(line, name, call, found, place);
    line.add("\n");
    if (!found)
        return static_cast<Value>(QV_STATUS_NOT_THERE);
    if (value && (record.flags & SIM_REPLAY_VALUE))
        *value = static_cast<Value>(record.value);
    if (field && (record.flags & SIM_REPLAY_NAME))
        std::memcpy(field, record.name, sizeof record.name);
    return static_cast<Value>(record.rc);
}

// Unsigned arithmetic wraps, so a pointer below the buffer moves correctly too. With a recorded
// buffer at 0x1000 and the caller's at 0x5000, 0x1040 becomes 0x5040 and 0x0FF0 becomes 0x4FF0.
void relocate(unsigned char *field, uint32_t recorded, uint32_t address) {
    uint32_t value;
    std::memcpy(&value, field, sizeof value);
    if (value == 0)
        return;
    value = value - recorded + address;
    std::memcpy(field, &value, sizeof value);
}

} // namespace

// Walks the records once by their sizes, so that find can later follow the same steps without
// checking them again. The image borrows `bytes`, which must outlive it.
bool sim_replay_check(const unsigned char *bytes, size_t size, sim_replay_image &replay) {
    sim_replay_header header;
    if (size < sizeof header)
        return false;
    std::memcpy(&header, bytes, sizeof header);
    if (std::memcmp(header.magic, SIM_REPLAY_MAGIC, sizeof header.magic) != 0 ||
        header.version != SIM_REPLAY_VERSION || header.image_size != size ||
        header.checksum != sim_replay_checksum(bytes, size))
        return false;
    size_t at = sizeof header;
    sim_replay_record record;
    for (uint32_t i = 0; i < header.records; ++i) {
        // The order matters: the size must cover the fixed part before that is subtracted from it.
        // A record with 10 bytes behind its 176 is padded to 192, and a bytes_length of up to 16
        // passes there.
        if (!record_at({bytes, size, 0}, at, record) || record.size % 8 != 0 ||
            record.size < sizeof record || record.size > size - at ||
            record.bytes_length > record.size - sizeof record || record.entry >= SIM_REPLAY_ENTRIES)
            return false;
        at += record.size;
    }
    // The records must end exactly at the image's end; a header alone with zero records passes,
    // and calls then find no answer.
    if (at != size)
        return false;
    replay = {bytes, size, header.records};
    return true;
}

uint32_t sim_replay_status32(const sim_replay_image &replay, uint32_t call, uint32_t *state,
                             char *name, sim_line &line) {
    return replay_status(replay, SIM_REPLAY_STATUS32, subsys::name(subsys::entry::status32), call,
                         state, name, line);
}

uint16_t sim_replay_status16(const sim_replay_image &replay, uint32_t call, uint16_t *status,
                             char *name, sim_line &line) {
    return replay_status(replay, SIM_REPLAY_STATUS16, subsys::name(subsys::entry::status16), call,
                         status, name, line);
}

uint16_t sim_replay_services(const sim_replay_image &replay, uint32_t call, uint16_t kind,
                             void *entries, uint16_t *count, sim_line &line) {
    sim_replay_record record;
    uint32_t place = 0;
    const unsigned char *found = find(replay, SIM_REPLAY_SERVICES, call, record, place);
    add_place(line, subsys::name(subsys::entry::services), call, found, place);
    line.add("\n");
    if (!found) {
        if (count)
            *count = 0;
        return static_cast<uint16_t>(QV_STATUS_NOT_THERE);
    }
    if (count) {
        // The entries as recorded, as far as this caller's array holds them.
        size_t width = kind == QV_SERVICES_3270   ? sizeof(_QVK3270QSERV)
                       : kind == QV_SERVICES_5250 ? sizeof(_QVK5250QSERV)
                                                  : 0;
        size_t room = size_t{*count} * width;
        if (entries && (record.flags & SIM_REPLAY_BYTES))
            std::memcpy(entries, found, record.bytes_length < room ? record.bytes_length : room);
        if (record.flags & SIM_REPLAY_VALUE)
            *count = static_cast<uint16_t>(record.value);
    }
    return static_cast<uint16_t>(record.rc);
}

// The result goes into the block, not a return value. Reply bytes are copied first, then the block
// is replaced. A null block is still logged.
void sim_replay_verb(const sim_replay_image &replay, uint32_t call, sim_replay_entry entry,
                     const char *name, void *block, sim_line &line) {
    sim_replay_record record;
    uint32_t place = 0;
    const unsigned char *found = find(replay, entry, call, record, place);
    add_place(line, name, call, found, place);
    line.add("\n");
    if (!block)
        return;
    display_vcb issued;
    // The caller's buffer address and length must be taken now, since the recorded block
    // overwrites them at the end.
    std::memcpy(&issued, block, sizeof issued);
    // Only primary_rc changes here; the other fields go back as issued.
    if (!found) {
        issued.primary_rc = QV_PRIMARY_NOT_ACTIVE;
        std::memcpy(block, &issued, sizeof issued);
        return;
    }
    uint32_t address = issued.buffer_address;
    uint32_t length = issued.buffer_length;
    // The reply's bytes at their place, as far as this caller's buffer reaches.
    if ((record.flags & SIM_REPLAY_BYTES) && address != 0 && record.bytes_offset < length) {
        // Cannot wrap, since the offset was found to be below the length. With a length of 100, an
        // offset of 80 and 40 recorded bytes, 20 are copied.
        uint32_t room = length - record.bytes_offset;
        auto *buffer = reinterpret_cast<unsigned char *>(uintptr_t{address});
        std::memcpy(buffer + record.bytes_offset, found,
                    record.bytes_length < room ? record.bytes_length : room);
    }
    // Without a recorded block the caller's stays as issued, even if reply bytes were copied
    // above.
    if (!(record.flags & SIM_REPLAY_BLOCK))
        return;
    // Every address of the block moves with the reply buffer: a pointer keeps its distance to
    // the buffer, inside or out, and a null stays null.
    unsigned char answer[sizeof record.block];
    std::memcpy(answer, record.block, sizeof answer);
    uint16_t opcode;
    std::memcpy(&opcode, answer, sizeof opcode);
    // Only the two display verbs have their addresses moved; the block of another opcode is
    // returned as recorded.
    if (opcode == QV_OPCODE_DISPLAY || opcode == QV_OPCODE_DISPLAY_EXTENDED) {
        relocate(answer + offsetof(display_vcb, buffer_address), record.address, address);
        bool extended = opcode == QV_OPCODE_DISPLAY_EXTENDED;
        size_t first = extended ? offsetof(display_vcb, verb.extended.section_pointers)
                                : offsetof(display_vcb, verb.display.section_pointers);
        uint32_t count = extended ? QV_DISPLAY_EXTENDED_SECTIONS : QV_DISPLAY_SECTIONS;
        // Pointers are 4 bytes each in the block, whatever the pointer size of the process.
        for (uint32_t i = 0; i < count; ++i)
            relocate(answer + first + size_t{4} * i, record.address, address);
    }
    // Writes the full 136 recorded bytes, so the caller's block must be at least that long.
    std::memcpy(block, answer, sizeof answer);
}

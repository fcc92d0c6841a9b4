// The state snapshot, qvsim.snap: what qvsim.json says, laid out flat so that a library call can
// answer from it without parsing JSON. qvsim writes it beside the JSON at every change; the
// libraries use it only while it matches the JSON file it was made from. Shared by the writer and
// the libraries' cores, so it needs nothing of the C++ runtime.
//
// Layout: a header, then tables of fixed-size little-endian records at 8-byte aligned offsets.
// Records are read with memcpy, so no table needs more than byte alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "subsys/quorvex.h"

inline constexpr char SIM_SNAPSHOT_FILE[] = "qvsim.snap";
inline constexpr char SIM_SNAPSHOT_MAGIC[8] = {'Q', 'V', 'S', 'I', 'M', 'S', 'N', 'P'};
inline constexpr uint32_t SIM_SNAPSHOT_VERSION = 1;

// Neither qvsim.json nor qvsim.snap is read when it is larger: a bigger file is no state qvsim
// writes, and reading it whole at every call would take the program's memory and time.
inline constexpr uint64_t SIM_STATE_CAP = 32u << 20;

// The file the snapshot was made from. A snapshot whose JSON file has another identity is stale.
struct sim_snapshot_identity {
    uint64_t device;
    uint64_t inode;
    uint64_t size;
    int64_t mtime_seconds;
    int64_t mtime_nanoseconds;
};

enum sim_snapshot_table_index : uint32_t {
    SIM_TABLE_KERNEL_SCRIPT,
    SIM_TABLE_SESSIONS_3270, // the base list first, then the lists of the script entries
    SIM_TABLE_SESSIONS_5250,
    SIM_TABLE_SESSIONS_3270_SCRIPT,
    SIM_TABLE_SESSIONS_5250_SCRIPT,
    SIM_TABLE_LINKS,
    SIM_TABLE_DISPLAY_SCRIPT,
    SIM_TABLE_BYTES, // raw reply bytes of the display script
    SIM_TABLES
};

struct sim_snapshot_table {
    uint64_t offset; // from the start of the image
    uint64_t count;  // records
};

struct sim_snapshot_header {
    char magic[8];
    uint32_t version;
    uint32_t header_size;
    uint64_t image_size;
    uint64_t checksum; // sim_snapshot_checksum of the image with this field zero
    sim_snapshot_identity json;
    uint32_t kernel_state;
    uint32_t kernel_rc;
    uint8_t kernel_fill;
    uint8_t reserved1;
    uint16_t services_rc;
    uint32_t links_header_length;
    uint32_t links_entry_length;
    uint32_t sessions_3270_base; // records of the base lists at the start of their tables
    uint32_t sessions_5250_base;
    uint32_t reserved2;
    sim_snapshot_table tables[SIM_TABLES];
};

// Which fields a script entry names; the others come from the base answer.
enum : uint8_t {
    SIM_SETS_STATE = 1,
    SIM_SETS_RC = 2,
    SIM_SETS_FILL = 4,
    SIM_SETS_SESSIONS = 8,
};
enum : uint32_t {
    SIM_SETS_PRIMARY = 1,
    SIM_SETS_SECONDARY = 2,
    SIM_SETS_NEEDED = 4,
    SIM_SETS_REPLY_INFO = 8,
    SIM_SETS_NULL_SECTION = 16,
    SIM_SETS_RAW = 32,
    SIM_SETS_POINTER_OFFSET = 64,
};

struct sim_snapshot_kernel_step {
    uint32_t state;
    uint32_t rc;
    uint8_t fill;
    uint8_t sets;
    uint8_t reserved[2];
};

struct sim_snapshot_sessions_step {
    uint32_t first; // records of the kind's sessions table
    uint32_t count;
    uint16_t rc;
    uint8_t sets;
    uint8_t reserved;
};

struct sim_snapshot_link {
    link_entry entry; // entry_length is the section's, filled in when the reply is written
    uint8_t reserved[3];
    uint32_t copies;
};

struct sim_snapshot_display_step {
    uint32_t sets;
    uint32_t secondary_rc;
    uint32_t needed_length;
    uint32_t reply_info;
    uint32_t offset; // where the raw bytes go in the buffer
    uint16_t primary_rc;
    uint16_t reserved;
    int64_t pointer_offset;
    uint64_t raw_first; // bytes of SIM_TABLE_BYTES
    uint64_t raw_length;
};

// Bytes of one record of each table.
inline constexpr uint64_t SIM_SNAPSHOT_RECORD_SIZE[SIM_TABLES] = {
    sizeof(sim_snapshot_kernel_step),
    sizeof(_QVK3270QSERV),
    sizeof(_QVK5250QSERV),
    sizeof(sim_snapshot_sessions_step),
    sizeof(sim_snapshot_sessions_step),
    sizeof(sim_snapshot_link),
    sizeof(sim_snapshot_display_step),
    1,
};

static_assert(sizeof(sim_snapshot_identity) == 40);
static_assert(sizeof(sim_snapshot_header) == 104 + 16 * SIM_TABLES);
static_assert(sizeof(sim_snapshot_kernel_step) == 12);
static_assert(sizeof(sim_snapshot_sessions_step) == 12);
static_assert(sizeof(sim_snapshot_link) == 152);
static_assert(sizeof(sim_snapshot_display_step) == 48);

// Damage detection, not security: four independent multiply-rotate lanes keep it near memory
// speed, so even a large snapshot costs little to check at every call.
inline uint64_t sim_snapshot_hash(const unsigned char *bytes, size_t size, uint64_t seed) {
    constexpr uint64_t prime1 = 0x9E3779B185EBCA87ull;
    constexpr uint64_t prime2 = 0xC2B2AE3D27D4EB4Full;
    auto round = [](uint64_t lane, uint64_t word) {
        lane ^= word * prime2;
        lane = (lane << 31) | (lane >> 33);
        return lane * prime1;
    };
    uint64_t lanes[4] = {seed + prime1, seed ^ prime2, seed - prime1, ~seed};
    size_t at = 0;
    for (; at + 32 <= size; at += 32) {
        for (size_t lane = 0; lane < 4; ++lane) {
            uint64_t word;
            std::memcpy(&word, bytes + at + 8 * lane, 8);
            lanes[lane] = round(lanes[lane], word);
        }
    }
    uint64_t hash = size * prime1;
    for (uint64_t lane : lanes)
        hash = round(hash, lane);
    for (; at < size; ++at)
        hash = round(hash, bytes[at]);
    hash ^= hash >> 29;
    return hash * prime2;
}

// The checksum of a whole image: the header with its checksum field zero, then the tables.
inline uint64_t sim_snapshot_checksum(const unsigned char *image, size_t size) {
    sim_snapshot_header header;
    std::memcpy(&header, image, sizeof header);
    header.checksum = 0;
    uint64_t seed = sim_snapshot_hash(reinterpret_cast<const unsigned char *>(&header),
                                      sizeof header, SIM_SNAPSHOT_VERSION);
    return sim_snapshot_hash(image + sizeof header, size - sizeof header, seed);
}

// The replay, qvsim.replay: a recording of a host's answers (qvrecord(7)) laid out flat, so that
// a library call can answer from it without parsing text. `qvsim replay` writes it; while it is
// in the directory the libraries answer every call from it and not from the state. Shared by the
// writer and the libraries' cores, so it needs nothing of the C++ runtime.
//
// Layout: a header, then the records one after another in the order recorded, each a fixed part
// and its bytes, a multiple of 8 bytes long. Records are read with memcpy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sim/core/snapshot.h"

inline constexpr char SIM_REPLAY_FILE[] = "qvsim.replay";
inline constexpr char SIM_REPLAY_MAGIC[8] = {'Q', 'V', 'S', 'I', 'M', 'R', 'P', 'L'};
inline constexpr uint32_t SIM_REPLAY_VERSION = 1;
// The libraries read the whole replay at every call.
inline constexpr uint64_t SIM_REPLAY_CAP = SIM_STATE_CAP;

// The entries, each with its own sequence of answers.
enum sim_replay_entry : uint16_t {
    SIM_REPLAY_STATUS32,
    SIM_REPLAY_STATUS16,
    SIM_REPLAY_SERVICES,
    SIM_REPLAY_APPC,
    SIM_REPLAY_MGTVERB,
    SIM_REPLAY_ENTRIES
};

// What a record holds beside its result code.
enum sim_replay_flag : uint16_t {
    SIM_REPLAY_VALUE = 1, // `value`: the state, status or count after the call
    SIM_REPLAY_NAME = 2,  // `name`: the name field after the call
    SIM_REPLAY_BLOCK = 4, // `block`: the verb control block after the call
    SIM_REPLAY_BYTES = 8, // bytes after the record: the entries filled, or the reply bytes
};

struct sim_replay_header {
    char magic[8];
    uint32_t version;
    uint32_t records;
    uint64_t image_size;
    uint64_t checksum; // sim_replay_checksum of the image with this field zero
};

struct sim_replay_record {
    uint32_t size; // the fixed part and its bytes, padded to a multiple of 8
    uint16_t entry;
    uint16_t flags;
    uint32_t rc;
    uint32_t value;
    uint32_t address;      // verbs: the reply buffer's address as the block was issued
    uint32_t bytes_offset; // verbs: where in the reply buffer the bytes go
    uint32_t bytes_length;
    uint8_t name[9];
    uint8_t reserved[3];
    uint8_t block[136];
};
static_assert(sizeof(sim_replay_header) == 32);
static_assert(sizeof(sim_replay_record) == 176);

inline uint64_t sim_replay_checksum(const unsigned char *image, size_t size) {
    sim_replay_header header;
    std::memcpy(&header, image, sizeof header);
    header.checksum = 0;
    uint64_t seed = sim_snapshot_hash(reinterpret_cast<const unsigned char *>(&header),
                                      sizeof header, SIM_REPLAY_VERSION);
    return sim_snapshot_hash(image + sizeof header, size - sizeof header, seed);
}

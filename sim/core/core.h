// The core of the simulated subsystem's libraries: the answers to every entry, given the state as
// a checked snapshot image, and the entries themselves with their call counters and call log.
// Private to sim/. Built without exceptions and RTTI and using nothing of the C++ runtime, so a
// library holding it needs libc alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/core/replay.h"
#include "sim/core/snapshot.h"
#include "subsys/library.h"

// One call log line, built in place: a call allocates nothing.
struct sim_line {
    char text[512];
    size_t length = 0;

    void add(std::string_view part);
    void add_decimal(uint64_t value);
    void add_signed(int64_t value);
    // Upper-case hex digits: every byte of `bytes`, or a number `digits` wide.
    void add_hex_bytes(const void *bytes, size_t size);
    void add_hex_number(uint32_t value, int digits);
    std::string_view view() const { return {text, length}; }
};

// A snapshot image that passed every check: everything the answers index lies inside it.
struct sim_image {
    const unsigned char *bytes = nullptr;
    size_t size = 0;
    sim_snapshot_header header{};
    uint32_t links_count = 0; // copies counted
    uint64_t links_size = 0;  // bytes of the link section
};

// Checks an image (magic, version, size, checksum, every table and range, the values the state
// allows) and fills `image` with a view of it. The identity of the JSON file is not looked at.
bool sim_image_check(const unsigned char *bytes, size_t size, sim_image &image);

// The answers, also writing the call's log line. `state` null: the subsystem is not there.
// `call` is the call's place (from 0) in the process's calls of that query, for the scripts.
uint32_t sim_answer_status32(const sim_image *state, uint32_t call, int32_t service,
                             uint32_t *value, const char *name, sim_line &line);
uint16_t sim_answer_status16(const sim_image *state, uint32_t call, uint32_t service,
                             uint16_t *value, const char *name, sim_line &line);
uint16_t sim_answer_services(const sim_image *state, uint32_t call, uint16_t kind, uint16_t level,
                             uint32_t reserved, void *entries, uint16_t *count, sim_line &line);
// A verb control block issued through the entry named `entry` (APPC or MGTVERB).
void sim_answer_verb(const sim_image *state, uint32_t call, const char *entry, void *block,
                     sim_line &line);

// A replay image that passed every check: every record and its bytes lie inside it.
struct sim_replay_image {
    const unsigned char *bytes = nullptr;
    size_t size = 0;
    uint32_t records = 0;
};

bool sim_replay_check(const unsigned char *bytes, size_t size, sim_replay_image &replay);

// The answers from a replay, also writing the call's log line. `call` is the call's place (from
// 0) among the process's calls of that entry: the entry's record of that place answers, its last
// one past the end, and without any the call answers as the subsystem not there.
uint32_t sim_replay_status32(const sim_replay_image &replay, uint32_t call, uint32_t *state,
                             char *name, sim_line &line);
uint16_t sim_replay_status16(const sim_replay_image &replay, uint32_t call, uint16_t *status,
                             char *name, sim_line &line);
uint16_t sim_replay_services(const sim_replay_image &replay, uint32_t call, uint16_t kind,
                             void *entries, uint16_t *count, sim_line &line);
void sim_replay_verb(const sim_replay_image &replay, uint32_t call, sim_replay_entry entry,
                     const char *name, void *block, sim_line &line);

// The entries: each reads the state afresh (the snapshot, or qvsim.json through the fallback
// core), counts the call, answers and appends the log line.
uint32_t sim_status32(int32_t service, uint32_t *state, char *name);
uint16_t sim_status16(uint32_t service, uint16_t *status, char *name);
uint16_t sim_services(uint16_t kind, uint16_t level, uint32_t reserved, void *entries,
                      uint16_t *count);
// `id` is the entry called: APPC or MGTVERB.
void sim_verb(subsys::entry id, void *block);

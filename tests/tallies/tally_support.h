// Test support for the tallies: the link section and reply bytes the tests feed the simulated
// subsystem, and the display verbs read back from its call log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/subsystem.h"

namespace tallies_test {

using Bytes = std::vector<uint8_t>;

struct Link {
    std::string name = "LINK01";
    int kind = 0;
    int sessions = 0;
    std::string partner = "NET.PARTNER1";
    int tag = 0;
    bool repeat = false;
    int copies = 1;
};

// A state whose link section holds these entries.
nlohmann::json links_state(const std::vector<Link> &links, uint32_t header_length = 8,
                           uint32_t entry_length = 160);

// Raw reply bytes: a link section header, and entries as the subsystem lays them out.
Bytes section_header(uint32_t header_length, uint16_t entry_count);
Bytes entry_bytes(const Link &link, uint32_t entry_length);
// The bytes as lower-case hex digits (tests/support/hex.h), for raw replies and compared blocks.
std::string hex(const Bytes &bytes);

// One display verb as the call log records it: the entry it went through and the 136 bytes of
// the block as issued.
struct Call {
    std::string entry;
    Bytes vcb;
};

uint32_t field32(const Bytes &vcb, size_t offset);

// A row's description as a test name: letters and digits kept, everything else '_'.
std::string case_name(std::string_view description);

// Replaces the subsystem's state; throws when qvsim refuses it.
void load(const qvtest::Subsystem &subsystem, const nlohmann::json &state);
// The display verbs in the subsystem's call log, in the order they were made.
std::vector<Call> display_calls(const qvtest::Subsystem &subsystem);

} // namespace tallies_test

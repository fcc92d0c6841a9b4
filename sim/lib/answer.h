// The answers of the simulated subsystem's library entries, shared by the three libraries.
#pragma once

#include <cstdint>
#include <string_view>

uint32_t sim_answer_status32(int32_t service, uint32_t *state, char *name);
uint16_t sim_answer_status16(uint32_t service, uint16_t *status, char *name);
uint16_t sim_answer_services(uint16_t kind, uint16_t level, uint32_t reserved, void *entries,
                             uint16_t *count);
// A verb control block issued through the entry named `entry` (APPC or MGTVERB).
void sim_answer_verb(std::string_view entry, void *block);

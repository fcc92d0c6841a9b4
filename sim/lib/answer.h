// The answers of the simulated subsystem's library entries. They live in one private shared
// library, libqvsimcore.so, that the three public libraries forward to: one copy of the state code
// and of the C++ runtime in a process, and one set of per-process call counters.
#pragma once

#include <cstdint>

#define QVSIM_CORE_API extern "C" __attribute__((visibility("default")))

QVSIM_CORE_API uint32_t qvsim_status32(int32_t service, uint32_t *state, char *name);
QVSIM_CORE_API uint16_t qvsim_status16(uint32_t service, uint16_t *status, char *name);
QVSIM_CORE_API uint16_t qvsim_services(uint16_t kind, uint16_t level, uint32_t reserved,
                                       void *entries, uint16_t *count);
// A verb control block issued through the entry named `entry` (APPC or MGTVERB).
QVSIM_CORE_API void qvsim_verb(const char *entry, void *block);

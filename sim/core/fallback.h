// The fallback core, libqvsimcore.so: answers a call from qvsim.json when no snapshot matches it.
// A library loads it on that path alone (dlopen, once per process), so the JSON reader and the
// C++ runtime it needs cost nothing while the snapshot serves. The calling library keeps the call
// counters and the call log; the fallback only reads the state and answers.
#pragma once

#include <cstdint>

#include "sim/core/core.h"

#define QVSIM_CORE_API extern "C" __attribute__((visibility("default")))

struct sim_json_call {
    const char *directory; // QVPATH, not empty
    uint32_t call;         // the call's place in the process's calls of that query
    sim_line *line;        // the call log line, written by the answer
};

QVSIM_CORE_API uint32_t qvsim_status32(const sim_json_call *call, int32_t service, uint32_t *state,
                                       char *name);
QVSIM_CORE_API uint16_t qvsim_status16(const sim_json_call *call, uint32_t service,
                                       uint16_t *status, char *name);
QVSIM_CORE_API uint16_t qvsim_services(const sim_json_call *call, uint16_t kind, uint16_t level,
                                       uint32_t reserved, void *entries, uint16_t *count);
QVSIM_CORE_API void qvsim_verb(const sim_json_call *call, const char *entry, void *block);

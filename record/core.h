// The recorder's core, a static library linked into each of the recorder's three libraries
// (record_kernqry, record_appc, record_mgtverb): it loads the implementation under record into a
// link-map namespace of its own, forwards every call to it and appends the call to the recording.
// Each library's entry calls the function below for it. QVRECORD_API gives them C linkage and
// hidden visibility, so none of the libraries exports them: each exports the subsystem's entries
// its own source defines, and keeps every symbol of the archives it is linked with local.
// Nothing else includes this header.
#pragma once

#include <cstdint>

#include "subsys/library.h"

#define QVRECORD_API extern "C" __attribute__((visibility("hidden")))

QVRECORD_API uint32_t qvrecord_status32(int32_t service, uint32_t *state, char *name);
QVRECORD_API uint16_t qvrecord_status16(uint32_t service, uint16_t *status, char *name);
QVRECORD_API uint16_t qvrecord_services(uint16_t kind, uint16_t level, uint32_t reserved,
                                        void *entries, uint16_t *count);
// `verb` is subsys::entry::appc or subsys::entry::mgtverb.
QVRECORD_API void qvrecord_verb(subsys::entry verb, void *vcb);

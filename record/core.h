// The recorder's core, libqvrecord.so: loads the implementation under record into a link-map
// namespace of its own, forwards every call to it and appends the call to the recording. The
// three libraries of the recorder are its entries under the interface's sonames; nothing else
// includes this header.
#pragma once

#include <cstdint>

#define QVRECORD_API extern "C" __attribute__((visibility("default")))

QVRECORD_API uint32_t qvrecord_status32(int32_t service, uint32_t *state, char *name);
QVRECORD_API uint16_t qvrecord_status16(uint32_t service, uint16_t *status, char *name);
QVRECORD_API uint16_t qvrecord_services(uint16_t kind, uint16_t level, uint32_t reserved,
                                        void *entries, uint16_t *count);
// `entry` is APPC or MGTVERB.
QVRECORD_API void qvrecord_verb(const char *entry, void *vcb);

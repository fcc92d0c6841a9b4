// The Quorvex subsystem as the tools see it: the entries of its libraries and the records they
// exchange. Any implementation of the subsystem provides these symbols with these layouts. The
// header serves C (C11 or later) as well as C++: an implementation is often written in C.
#pragma once

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
// Constants are typed compile-time values in both languages.
#define QV_CONSTANT constexpr
#define QV_PREDICATE constexpr bool
#else
#include <assert.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#define QV_CONSTANT static const
#define QV_PREDICATE static inline bool
typedef struct display_vcb display_vcb;
typedef struct link_section_header link_section_header;
typedef struct link_entry link_entry;
typedef struct _QVK3270QSERV _QVK3270QSERV;
typedef struct _QVK5250QSERV _QVK5250QSERV;
#endif

#ifdef __cplusplus
extern "C" {
#endif
// libkernqry.so: status query, 32-bit form. Fills *state; returns the result code.
uint32_t QVKQUERYSTATUS32(int32_t service, uint32_t *state, char *name);
// libkernqry.so: status query, 16-bit form. Fills *status; returns the result code.
uint16_t QVKQUERYSTATUS(uint32_t service, uint16_t *status, char *name);
// libkernqry.so: services query. *count holds the capacity of entries on entry and the number of
// entries filled on return.
uint16_t QVKQUERYSERVICES(uint16_t kind, uint16_t level, uint32_t reserved, void *entries,
                          uint16_t *count);
// libappc.so: APPC verb entry; the whole exchange happens inside the call.
void APPC(void *vcb);
// libmgtverb.so: common-services verb entry, as APPC.
void MGTVERB(void *vcb);
#ifdef __cplusplus
}
#endif

// Service codes and service kinds.
QV_CONSTANT int32_t QV_SERVICE_KERNEL = 9;
QV_CONSTANT uint16_t QV_SERVICES_3270 = 13;
QV_CONSTANT uint16_t QV_SERVICES_5250 = 14;
QV_CONSTANT uint16_t QV_SERVICES_LEVEL = 2;

// Result codes of the status query, in both forms. 0 and 40 come with a state to read; any
// other result is a failure, 22 and 37 the two a caller tells apart.
QV_CONSTANT uint32_t QV_STATUS_OK = 0;
QV_CONSTANT uint32_t QV_STATUS_WITHHELD = 22;  // answered without a state
QV_CONSTANT uint32_t QV_STATUS_NOT_THERE = 37; // the subsystem is not there (shown as stopped)
QV_CONSTANT uint32_t QV_STATUS_STATE_KEPT = 40;
QV_PREDICATE qv_status_has_state(uint32_t rc) {
    return rc == QV_STATUS_OK || rc == QV_STATUS_STATE_KEPT;
}
// The name field of the status query: eight characters and a zero byte.
QV_CONSTANT uint32_t QV_STATUS_NAME_SIZE = 9;
// The one result code of the services query that says its entries and count are filled.
QV_CONSTANT uint16_t QV_SERVICES_OK = 0;
// Results an implementation gives a call outside the interface (a services query of another
// kind or without its array or count; a verb other than the display verbs). Callers take them
// as any failure; the subsystem not being there answers QV_STATUS_NOT_THERE to either query.
QV_CONSTANT uint16_t QV_SERVICES_BAD_PARAMETER = 1;
QV_CONSTANT uint16_t QV_PRIMARY_BAD_VERB = 0x0001;

// Kernel state values.
QV_CONSTANT uint32_t QV_KERNEL_STOPPED = 0;
QV_CONSTANT uint32_t QV_KERNEL_STARTED = 2;
QV_CONSTANT uint32_t QV_KERNEL_LAST_DEFINED = 11; // every value above is not defined
QV_PREDICATE qv_kernel_changing(uint32_t state) {
    return state == 1 || state == 3 || state == 4 || state == 11;
}
QV_PREDICATE qv_kernel_not_configured(uint32_t state) {
    return state >= 5 && state <= 10;
}

// Display verbs and their return codes.
QV_CONSTANT uint16_t QV_OPCODE_DISPLAY = 0x001B;
QV_CONSTANT uint16_t QV_OPCODE_DISPLAY_EXTENDED = 0x003C;
QV_CONSTANT uint32_t QV_DISPLAY_FIXED_LENGTH = 64;
QV_CONSTANT uint32_t QV_DISPLAY_EXTENDED_FIXED_LENGTH = 52;
QV_CONSTANT uint32_t QV_DISPLAY_SECTIONS = 18;
QV_CONSTANT uint32_t QV_DISPLAY_EXTENDED_SECTIONS = 6;
QV_CONSTANT uint16_t QV_PRIMARY_OK = 0x0000;
QV_CONSTANT uint16_t QV_PRIMARY_PARAMETER_CHECK = 0x0200;
QV_CONSTANT uint32_t QV_SECONDARY_BUFFER_TOO_SMALL = 0xB4010000;
QV_CONSTANT uint16_t QV_PRIMARY_NOT_ACTIVE = 0x04F0;
QV_CONSTANT int QV_SECTION_LINKS = 5;

// Verb control block of the display verbs, 136 bytes, little-endian. Addresses are 32-bit
// fields: the reply buffer lies below 4 GiB and section pointers are written the same way.
struct display_vcb {
    uint16_t opcode;
    uint8_t reserv2[6];
    uint16_t primary_rc;
    uint8_t reserv3[2];
    uint32_t secondary_rc;
    uint8_t reserv4[4];
    uint32_t fixed_length;
    uint32_t buffer_length;
    uint32_t buffer_address;
    uint32_t section_count;
    uint32_t reply_info;
    uint32_t needed_length;
    union {
        struct {
            uint8_t section_requests[18];
            uint8_t reserv5[2];
            uint32_t section_pointers[18];
        } display;
        struct {
            uint8_t section_requests[6];
            uint8_t reserv5[2];
            uint32_t section_pointers[6];
            uint8_t reserv6[60];
        } extended;
    } verb;
};

static_assert(sizeof(display_vcb) == 136, "record layout");
static_assert(offsetof(display_vcb, opcode) == 0, "record layout");
static_assert(offsetof(display_vcb, primary_rc) == 8, "record layout");
static_assert(offsetof(display_vcb, secondary_rc) == 12, "record layout");
static_assert(offsetof(display_vcb, fixed_length) == 20, "record layout");
static_assert(offsetof(display_vcb, buffer_length) == 24, "record layout");
static_assert(offsetof(display_vcb, buffer_address) == 28, "record layout");
static_assert(offsetof(display_vcb, section_count) == 32, "record layout");
static_assert(offsetof(display_vcb, reply_info) == 36, "record layout");
static_assert(offsetof(display_vcb, needed_length) == 40, "record layout");
static_assert(offsetof(display_vcb, verb.display.section_requests) == 44, "record layout");
static_assert(offsetof(display_vcb, verb.display.section_pointers) == 64, "record layout");
static_assert(offsetof(display_vcb, verb.extended.section_requests) == 44, "record layout");
static_assert(offsetof(display_vcb, verb.extended.section_pointers) == 52, "record layout");
static_assert(offsetof(display_vcb, verb.extended.reserv6) == 76, "record layout");

#pragma pack(push, 1)

// Link section (section 5 of the display verb): a header, then entry_count entries of
// entry_length bytes each. Only the fields named here are read.
struct link_section_header {
    uint32_t header_length;
    uint16_t entry_count;
};

struct link_entry {
    uint32_t entry_length;
    uint8_t reserv1[12];
    char link_name[8];
    uint8_t reserv2[35];
    uint8_t link_kind;
    uint8_t reserv3[2];
    uint16_t session_count;
    uint8_t reserv4[4];
    char partner_name[17];
    uint8_t reserv5[6];
    uint8_t partner_tag;
    uint8_t reserv6[52];
    uint8_t repeat_flag;
};

// Session list entries of the services query.
struct _QVK3270QSERV {
    char SessionName[8];
    unsigned char ShortSessionID;
    uint16_t SessionType;
    char Comment[60];
    uint16_t Status;
};

struct _QVK5250QSERV {
    char SessionName[8];
    unsigned char ShortSessionID;
    uint16_t SessionType;
    char Comment[60];
    char Remote_LU_Name[17];
    char Mode_Name[8];
    char Workstation_ID[10];
    uint16_t HostType;
    uint16_t Status;
};

#pragma pack(pop)

static_assert(sizeof(link_section_header) == 6, "record layout");
static_assert(offsetof(link_section_header, entry_count) == 4, "record layout");
QV_CONSTANT uint32_t QV_LINK_REPEAT_KIND = 6;
static_assert(offsetof(link_entry, entry_length) == 0, "record layout");
static_assert(offsetof(link_entry, link_name) == 16, "record layout");
static_assert(offsetof(link_entry, link_kind) == 59, "record layout");
static_assert(offsetof(link_entry, session_count) == 62, "record layout");
static_assert(offsetof(link_entry, partner_name) == 68, "record layout");
static_assert(offsetof(link_entry, partner_tag) == 91, "record layout");
static_assert(offsetof(link_entry, repeat_flag) == 144, "record layout");
static_assert(sizeof(link_entry) == 145, "record layout");

static_assert(sizeof(_QVK3270QSERV) == 73, "record layout");
static_assert(offsetof(_QVK3270QSERV, ShortSessionID) == 8, "record layout");
static_assert(offsetof(_QVK3270QSERV, SessionType) == 9, "record layout");
static_assert(offsetof(_QVK3270QSERV, Comment) == 11, "record layout");
static_assert(offsetof(_QVK3270QSERV, Status) == 71, "record layout");
static_assert(sizeof(_QVK5250QSERV) == 110, "record layout");
static_assert(offsetof(_QVK5250QSERV, ShortSessionID) == 8, "record layout");
static_assert(offsetof(_QVK5250QSERV, SessionType) == 9, "record layout");
static_assert(offsetof(_QVK5250QSERV, Comment) == 11, "record layout");
static_assert(offsetof(_QVK5250QSERV, Remote_LU_Name) == 71, "record layout");
static_assert(offsetof(_QVK5250QSERV, Mode_Name) == 88, "record layout");
static_assert(offsetof(_QVK5250QSERV, Workstation_ID) == 96, "record layout");
static_assert(offsetof(_QVK5250QSERV, HostType) == 106, "record layout");
static_assert(offsetof(_QVK5250QSERV, Status) == 108, "record layout");

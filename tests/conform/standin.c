/* A small implementation of the subsystem's libraries, in C from quorvex(7) alone, for
 * qvconform's tests: the kernel started, one session of each kind, two links. Built once sound
 * and once with each fault the checker must catch, chosen by a macro:
 *   FAULT_OVERRUN     writes a terminating zero one byte past the reply
 *   FAULT_DESCRIPTOR  leaves a descriptor open at every status query
 *   FAULT_SIGALRM     installs a SIGALRM handler at every status query
 *   FAULT_STDOUT      prints a line to standard output when loaded and at every status query
 *   FAULT_HANDSHAKE   asks for one byte too few in its short-buffer reply
 *   FAULT_SHARED      answers the verbs through one static copy of the block, shared by threads
 * Each of the three libraries is built from this file and exports every entry; the checker
 * looks each up in its own library. */
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

enum {
    HEADER_LENGTH = 8,
    ENTRY_LENGTH = 160,
    LINKS = 2,
    SECTION_SIZE = HEADER_LENGTH + LINKS * ENTRY_LENGTH,
    SESSION_3270_SIZE = 73,
    SESSION_5250_SIZE = 110
};

static void put16(unsigned char *at, uint16_t value) {
    memcpy(at, &value, sizeof value);
}

static void put32(unsigned char *at, uint32_t value) {
    memcpy(at, &value, sizeof value);
}

static uint32_t get32(const unsigned char *at) {
    uint32_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

#ifdef FAULT_SIGALRM
static void on_alarm(int sig) {
    (void)sig;
}
#endif

#ifdef FAULT_STDOUT
/* Printing when loaded, too: the checker's own output must stay clean of it. */
__attribute__((constructor)) static void loaded(void) {
    printf("standin loaded\n");
}
#endif

static void status_side_effects(void) {
#ifdef FAULT_DESCRIPTOR
    open("/dev/null", O_RDONLY);
#endif
#ifdef FAULT_SIGALRM
    signal(SIGALRM, on_alarm);
#endif
#ifdef FAULT_STDOUT
    printf("status asked\n");
#endif
}

EXPORT uint32_t QVKQUERYSTATUS32(int32_t service, uint32_t *state, char *name) {
    (void)name;
    status_side_effects();
    if (service != 9)
        return 37;
    *state = 2;
    return 0;
}

EXPORT uint16_t QVKQUERYSTATUS(uint32_t service, uint16_t *status, char *name) {
    (void)name;
    if (service != 9)
        return 37;
    *status = 2;
    return 0;
}

EXPORT uint16_t QVKQUERYSERVICES(uint16_t kind, uint16_t level, uint32_t reserved, void *entries,
                                 uint16_t *count) {
    (void)level;
    (void)reserved;
    size_t width = kind == 13 ? SESSION_3270_SIZE : SESSION_5250_SIZE;
    if (kind != 13 && kind != 14) {
        *count = 0;
        return 0;
    }
    uint16_t filled = *count < 1 ? *count : 1;
    if (filled) {
        unsigned char *entry = entries;
        memset(entry, 0, width);
        memcpy(entry, "LU0001", 6);
        entry[8] = kind == 13 ? 'A' : 'B';
    }
    *count = filled;
    return 0;
}

/* The display verb's answer into the block, and into the reply buffer of the length and address
 * the caller's own block gives. */
static void answer(unsigned char *vcb, uint32_t length, uint32_t address) {
    unsigned char *reply = (unsigned char *)(uintptr_t)address;
    if (length < SECTION_SIZE) {
        put16(vcb + 8, 0x0200);
        put32(vcb + 12, 0xB4010000u);
#ifdef FAULT_HANDSHAKE
        put32(vcb + 40, SECTION_SIZE - 1);
#else
        put32(vcb + 40, SECTION_SIZE);
#endif
        return;
    }
    memset(reply, 0, SECTION_SIZE);
    put32(reply, HEADER_LENGTH);
    put16(reply + 4, LINKS);
    for (int i = 0; i < LINKS; ++i) {
        unsigned char *entry = reply + HEADER_LENGTH + (size_t)i * ENTRY_LENGTH;
        put32(entry, ENTRY_LENGTH);
        memcpy(entry + 16, i ? "LINK0002" : "LINK0001", 8);
        put16(entry + 62, (uint16_t)(i + 2));
    }
#ifdef FAULT_OVERRUN
    reply[length] = 0;
#endif
    put16(vcb + 8, 0);
    put32(vcb + 12, 0);
    put32(vcb + 40, SECTION_SIZE);
    /* Section 5's pointer: the buffer the block names, which with the shared copy may be another
     * thread's. */
    put32(vcb + 84, get32(vcb + 28));
}

static void verb(void *block) {
    uint32_t length = get32((unsigned char *)block + 24);
    uint32_t address = get32((unsigned char *)block + 28);
#ifdef FAULT_SHARED
    /* The block goes through one static copy that threads overwrite, so a caller may get back a
     * section pointer into another thread's buffer; the reply's bytes go into the caller's own
     * buffer, so the fault shows as a wrong answer and never as a write into a buffer that another
     * thread has let go. */
    static unsigned char work[136];
    memcpy(work, block, sizeof work);
    /* The time a real exchange takes: long enough for another thread's block to come in. */
    struct timespec pause = {0, 200000};
    nanosleep(&pause, NULL);
    answer(work, length, address);
    memcpy(block, work, sizeof work);
#else
    answer(block, length, address);
#endif
}

EXPORT void APPC(void *vcb) {
    verb(vcb);
}

EXPORT void MGTVERB(void *vcb) {
    verb(vcb);
}

/* qvstat_floor: the floor under a whole `qvstat --format prometheus` run. A C program that makes
 * the same four calls into the subsystem's libraries (the status query, the display query of the
 * link section in a sealed shared block below 4 GiB, regrown as the answer asks, and the two
 * session lists), keeps the same ten-second limit with a watchdog thread that sleeps on the
 * monotonic clock with every signal blocked, and writes the same bytes in one write: nothing the
 * report needs is left out, and nothing else is done.
 *
 *   qvstat_floor        exits 0 once written; 1 when no shared block or thread can be had
 *
 * The report holds the families qvstat prints for a subsystem that answers (the kernel's state,
 * the query results, links and sessions, the listed session letters, the version and the probe's
 * duration); a failed query leaves its family out, as qvstat does. */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "subsys/quorvex.h"

static atomic_int claimed;
static struct timespec deadline;
static unsigned char stack[64 * 1024] __attribute__((aligned(64)));
static char report[16384];
static size_t used;

static void add(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void add(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int wrote = vsnprintf(report + used, sizeof report - used, format, arguments);
    va_end(arguments);
    if (wrote > 0 && (size_t)wrote < sizeof report - used)
        used += (size_t)wrote;
}

static void family(const char *name, const char *help) {
    add("# HELP %s %s\n# TYPE %s gauge\n", name, help, name);
}

static void *watch(void *unused) {
    (void)unused;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, NULL) != 0) {
    }
    int expected = 0;
    if (atomic_compare_exchange_strong(&claimed, &expected, 2))
        _exit(3);
    return NULL;
}

static int start_watchdog(void) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 10;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstack(&attributes, stack, sizeof stack);
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    int failed = pthread_create(&thread, &attributes, watch, NULL);
    pthread_sigmask(SIG_SETMASK, &before, NULL);
    pthread_attr_destroy(&attributes);
    return failed == 0;
}

/* A sealed memfd block below 4 GiB, as the host services make a reply buffer. */
static void *shared_block(uint32_t size, int *descriptor) {
    *descriptor = memfd_create("qvshared", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (*descriptor < 0 || ftruncate(*descriptor, size) != 0 ||
        fcntl(*descriptor, F_ADD_SEALS, F_SEAL_SHRINK) != 0)
        return NULL;
    void *block = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_32BIT, *descriptor, 0);
    return block == MAP_FAILED ? NULL : block;
}

static uint16_t read16(const uint8_t *at) {
    uint16_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

static uint32_t read32(const uint8_t *at) {
    uint32_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

/* The display query of the link section: links and sessions, a repeating entry counted once.
 * Returns 1 when answered. */
static int display_links(unsigned *links, unsigned *sessions) {
    uint32_t size = 65536;
    int descriptor;
    uint8_t *block = shared_block(size, &descriptor);
    if (!block)
        return -1;
    display_vcb vcb;
    memset(&vcb, 0, sizeof vcb);
    vcb.opcode = QV_OPCODE_DISPLAY;
    vcb.fixed_length = QV_DISPLAY_FIXED_LENGTH;
    vcb.section_count = QV_DISPLAY_SECTIONS;
    vcb.verb.display.section_requests[QV_SECTION_LINKS] = 1;
    for (;;) {
        vcb.buffer_length = size;
        vcb.buffer_address = (uint32_t)(uintptr_t)block;
        APPC(&vcb);
        if (!qv_display_short_reply(vcb.primary_rc, vcb.secondary_rc) || vcb.needed_length <= size)
            break;
        munmap(block, size);
        close(descriptor);
        size = vcb.needed_length;
        if (!(block = shared_block(size, &descriptor)))
            return -1;
    }
    uint32_t pointer = vcb.verb.display.section_pointers[QV_SECTION_LINKS];
    uintptr_t start = (uintptr_t)block;
    int answered = vcb.primary_rc == QV_PRIMARY_OK && pointer >= start && pointer - start < size;
    if (answered) {
        const uint8_t *section = block + (pointer - start);
        uint32_t length = size - (uint32_t)(pointer - start);
        *links = read16(section + offsetof(link_section_header, entry_count));
        *sessions = 0;
        uint64_t offset = read32(section + offsetof(link_section_header, header_length));
        const uint8_t *last = NULL;
        for (unsigned i = 0; i < *links && answered; ++i) {
            if (offset + offsetof(link_entry, repeat_flag) + 1 > length) {
                answered = 0;
                break;
            }
            const uint8_t *entry = section + offset;
            int repeat = last && entry[offsetof(link_entry, link_kind)] == QV_LINK_REPEAT_KIND &&
                         entry[offsetof(link_entry, repeat_flag)] != 0 &&
                         memcmp(entry + offsetof(link_entry, partner_name),
                                last + offsetof(link_entry, partner_name), 17) == 0 &&
                         entry[offsetof(link_entry, partner_tag)] ==
                             last[offsetof(link_entry, partner_tag)] &&
                         memcmp(entry + offsetof(link_entry, link_name), "DLUSVR", 6) != 0 &&
                         memcmp(entry + offsetof(link_entry, link_name), "$QUOVAN", 7) != 0;
            if (!repeat) {
                *sessions += read16(entry + offsetof(link_entry, session_count));
                last = entry;
            }
            offset += read32(entry + offsetof(link_entry, entry_length));
        }
    }
    munmap(block, size);
    close(descriptor);
    return answered;
}

int main(void) {
    if (!start_watchdog())
        return 1;
    struct timespec began, ended;
    clock_gettime(CLOCK_MONOTONIC, &began);
    char name[9] = "        ";
    uint32_t state = 0;
    uint32_t status_rc = QVKQUERYSTATUS32(QV_SERVICE_KERNEL, &state, name);
    unsigned links = 0, sessions = 0;
    int figures = display_links(&links, &sessions);
    if (figures < 0)
        return 1;
    static _QVK3270QSERV list_3270[256];
    static _QVK5250QSERV list_5250[256];
    uint16_t count_3270 = 256, count_5250 = 256;
    int lists = QVKQUERYSERVICES(QV_SERVICES_3270, QV_SERVICES_LEVEL, 0, list_3270, &count_3270) ==
                    QV_SERVICES_OK &&
                QVKQUERYSERVICES(QV_SERVICES_5250, QV_SERVICES_LEVEL, 0, list_5250, &count_5250) ==
                    QV_SERVICES_OK;
    clock_gettime(CLOCK_MONOTONIC, &ended);
    int expected = 0;
    if (!atomic_compare_exchange_strong(&claimed, &expected, 1))
        for (;;)
            pause();

    int up = qv_status_has_state(status_rc);
    family("quorvex_up", "Whether the subsystem answered the status query.");
    add("quorvex_up %d\n", up);
    if (up) {
        static const char *const words[] = {"stopped", "changing", "started", "not_configured",
                                            "unknown"};
        int word = state == QV_KERNEL_STOPPED        ? 0
                   : state == QV_KERNEL_STARTED      ? 2
                   : qv_kernel_changing(state)       ? 1
                   : qv_kernel_not_configured(state) ? 3
                                                     : 4;
        family("quorvex_kernel_state", "The kernel's state, one series per word.");
        for (int i = 0; i < 5; ++i)
            add("quorvex_kernel_state{state=\"%s\"} %d\n", words[i], i == word);
        family("quorvex_kernel_state_code", "The kernel's state as the status query gave it.");
        add("quorvex_kernel_state_code %u\n", state);
    }
    family("quorvex_query_success", "Whether each query of the probe succeeded.");
    add("quorvex_query_success{query=\"status\"} %d\n", up);
    add("quorvex_query_success{query=\"display\"} %d\n", figures);
    add("quorvex_query_success{query=\"sessions\"} %d\n", lists);
    if (figures) {
        family("quorvex_links", "Links the subsystem reports.");
        add("quorvex_links %u\n", links);
        family("quorvex_sessions", "Sessions on the subsystem's links.");
        add("quorvex_sessions %u\n", sessions);
    }
    if (lists) {
        int listed[2][26] = {{0}};
        for (unsigned i = 0; i < count_3270 && i < 256; ++i)
            if (list_3270[i].ShortSessionID >= 'A' && list_3270[i].ShortSessionID <= 'Z')
                listed[0][list_3270[i].ShortSessionID - 'A'] = 1;
        for (unsigned i = 0; i < count_5250 && i < 256; ++i)
            if (list_5250[i].ShortSessionID >= 'A' && list_5250[i].ShortSessionID <= 'Z')
                listed[1][list_5250[i].ShortSessionID - 'A'] = 1;
        int any = 0;
        for (int kind = 0; kind < 2; ++kind)
            for (int letter = 0; letter < 26; ++letter)
                if (listed[kind][letter]) {
                    if (!any++)
                        family("quorvex_session_up",
                               "Whether a session of this letter is listed in this kind's list.");
                    add("quorvex_session_up{kind=\"%s\",session=\"%c\"} 1\n",
                        kind ? "5250" : "3270", 'A' + letter);
                }
    }
    family("quorvex_build_info", "The version of qvstat that wrote the report.");
    add("quorvex_build_info{version=\"%s\"} 1\n", QV_VERSION);
    family("quorvex_probe_duration_seconds", "Time the probe's queries took.");
    add("quorvex_probe_duration_seconds %.6f\n",
        (double)(ended.tv_sec - began.tv_sec) + (double)(ended.tv_nsec - began.tv_nsec) / 1e9);
    for (size_t written = 0; written < used;) {
        ssize_t wrote = write(STDOUT_FILENO, report + written, used - written);
        if (wrote <= 0)
            return 1;
        written += (size_t)wrote;
    }
    return 0;
}

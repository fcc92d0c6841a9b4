/* A small implementation of the subsystem's libraries, in C from quorvex(7) alone, for
 * qvconform's tests: the kernel started, one session of each kind, two links. Built once sound
 * and once with each fault the checker must catch, chosen by a macro:
 *   FAULT_OVERRUN     writes a terminating zero one byte past the reply
 *   FAULT_DESCRIPTOR  leaves a descriptor open at every status query
 *   FAULT_SIGALRM     installs a SIGALRM handler at every status query
 *   FAULT_STDOUT      prints a line to standard output when loaded and at every status query
 *   FAULT_HANDSHAKE   asks for one byte too few in its short-buffer reply
 *   FAULT_SHARED      answers the verbs through one static copy of the block, shared by threads
 * and faults of what it does when loaded, or to the process that calls it:
 *   FAULT_WORKER      sound, but its status queries are answered by a thread started when loaded
 *   FAULT_LOADSTATE   when loaded: leaks a descriptor, sets umask 0, ignores SIGPIPE, blocks
 *                     SIGUSR2 and sets TZ
 *   FAULT_LOADEXIT    ends the process when loaded
 *   FAULT_LOADHANG    never returns from being loaded
 *   FAULT_CLOSER      closes every descriptor above the standard ones at its first status query
 *                     and never returns from a later one
 *   FAULT_FLOOD       writes without end into every pipe it finds open, at a status query
 *   FAULT_GROUPKILL   sends SIGTERM to its process group at a status query
 *   FAULT_RESTORER    sound: sets a SIGUSR1 handler at every status query and puts the old
 *                     disposition back exactly
 *   FAULT_RC99        returns 99 from the second 32-bit status query on
 *   FAULT_SLOW        sound, but every call takes a quarter of a second
 *   FAULT_DAEMON      sound, but leaves a daemon at every status query (its pid appended to the
 *                     file STANDIN_PIDS names) that holds every descriptor open
 *   FAULT_HOG         takes 512 MiB it never gives back at every status query, and dies
 *                     when it cannot
 * Each of the three libraries is built from this file and exports every entry; the checker
 * looks each up in its own library. */
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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

#ifdef FAULT_WORKER
/* One worker for the process, started when loaded: each status query hands it the work and waits.
 * Sound in a process whose worker is there; a process forked from it has none. */
static pthread_mutex_t worker_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t worker_wake = PTHREAD_COND_INITIALIZER;
static int worker_asked;
static int worker_done;

static void *worker(void *unused) {
    (void)unused;
    pthread_mutex_lock(&worker_lock);
    for (;;) {
        while (worker_asked == worker_done)
            pthread_cond_wait(&worker_wake, &worker_lock);
        worker_done = worker_asked;
        pthread_cond_broadcast(&worker_wake);
    }
    return NULL;
}

__attribute__((constructor)) static void start_worker(void) {
    pthread_t thread;
    pthread_create(&thread, NULL, worker, NULL);
}

static void through_worker(void) {
    pthread_mutex_lock(&worker_lock);
    int mine = ++worker_asked;
    pthread_cond_broadcast(&worker_wake);
    while (worker_done < mine)
        pthread_cond_wait(&worker_wake, &worker_lock);
    pthread_mutex_unlock(&worker_lock);
}
#endif

#ifdef FAULT_LOADSTATE
__attribute__((constructor)) static void change_the_process(void) {
    open("/dev/null", O_RDONLY);
    umask(0);
    signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigprocmask(SIG_BLOCK, &blocked, NULL);
    setenv("TZ", "UTC0", 1);
}
#endif

#ifdef FAULT_LOADEXIT
__attribute__((constructor)) static void end_the_process(void) {
    exit(0);
}
#endif

#ifdef FAULT_LOADHANG
__attribute__((constructor)) static void never_return(void) {
    for (;;)
        pause();
}
#endif

#ifdef FAULT_RESTORER
static void on_usr1(int sig) {
    (void)sig;
}
#endif

/* Every descriptor that is a pipe, found by the links in /proc/self/fd. */
#ifdef FAULT_FLOOD
static void flood(void) {
    /* A pipe whose reader has gone is written to in vain, not died of. */
    signal(SIGPIPE, SIG_IGN);
    static char line[4096];
    memset(line, 'x', sizeof line);
    line[0] = 'N';
    line[1] = ' ';
    line[sizeof line - 1] = '\n';
    for (;;) {
        DIR *folder = opendir("/proc/self/fd");
        if (!folder)
            return;
        struct dirent *entry;
        while ((entry = readdir(folder)) != NULL) {
            int fd = atoi(entry->d_name);
            struct stat info;
            if (fd > 2 && fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode))
                (void)!write(fd, line, sizeof line);
        }
        closedir(folder);
    }
}
#endif

#ifdef FAULT_DAEMON
/* A daemon as daemons are made: fork, a session of its own, fork again, the middle one gone. */
static void leave_daemon(void) {
    pid_t first = fork();
    if (first != 0)
        return;
    setsid();
    pid_t second = fork();
    if (second == 0) {
        const char *pids = getenv("STANDIN_PIDS");
        int fd = pids ? open(pids, O_WRONLY | O_APPEND | O_CREAT, 0600) : -1;
        if (fd >= 0) {
            char text[32];
            int length = snprintf(text, sizeof text, "%ld\n", (long)getpid());
            (void)!write(fd, text, (size_t)length);
            close(fd);
        }
        for (;;)
            pause();
    }
    _exit(0);
}
#endif

static void slow(void) {
#ifdef FAULT_SLOW
    struct timespec pause = {0, 250000000};
    nanosleep(&pause, NULL);
#endif
}

static void status_side_effects(void) {
    slow();
#ifdef FAULT_WORKER
    through_worker();
#endif
#ifdef FAULT_CLOSER
    static int asked;
    if (asked++ == 0) {
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
    } else {
        for (;;)
            pause();
    }
#endif
#ifdef FAULT_FLOOD
    flood();
#endif
#ifdef FAULT_GROUPKILL
    kill(0, SIGTERM);
#endif
#ifdef FAULT_RESTORER
    struct sigaction handler;
    struct sigaction old;
    memset(&handler, 0, sizeof handler);
    handler.sa_handler = on_usr1;
    sigaction(SIGUSR1, &handler, &old);
    sigaction(SIGUSR1, &old, NULL);
#endif
#ifdef FAULT_DAEMON
    leave_daemon();
#endif
#ifdef FAULT_HOG
    void *taken = malloc((size_t)512 << 20);
    if (!taken)
        abort();
    /* Kept in a list of all taken, so that the allocation cannot be dropped. */
    static void *volatile taken_last;
    *(void **)taken = taken_last;
    taken_last = taken;
#endif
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
#ifdef FAULT_RC99
    static int asked;
    if (asked++ > 0)
        return 99;
#endif
    if (service != 9)
        return 37;
    *state = 2;
    return 0;
}

EXPORT uint16_t QVKQUERYSTATUS(uint32_t service, uint16_t *status, char *name) {
    (void)name;
    slow();
    if (service != 9)
        return 37;
    *status = 2;
    return 0;
}

EXPORT uint16_t QVKQUERYSERVICES(uint16_t kind, uint16_t level, uint32_t reserved, void *entries,
                                 uint16_t *count) {
    (void)level;
    (void)reserved;
    slow();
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
    slow();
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

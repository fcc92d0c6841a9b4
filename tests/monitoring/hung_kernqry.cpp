// Stand-ins for subsystem libraries that hang, and first do to SIGALRM what a misbehaving library
// may do. Built two ways:
// - as the kernel query library itself (HUNG_REPLACES_KERNQRY, found through LD_LIBRARY_PATH):
//   the status query waits for ever, the services query fails;
// - as a library put before the subsystem's with LD_PRELOAD: the entry QVHUNG_ENTRY names
//   (status, display or services) hangs in the way QVHUNG_WAY names, and every other entry is
//   passed on to the subsystem's own library.
// The ways:
//   hang     waits for ever, nothing else
//   alarm0   cancels the process's alarm first
//   handler  installs a SIGALRM handler of its own, which returns
//   ignore   ignores SIGALRM
//   block    blocks SIGALRM in the calling thread
//   spin     runs on its CPU without a system call, so no signal can find it asleep
// and the ways that take from the process what its caller prepared:
//   exhaust  opens /dev/null until no descriptor is left
//   limit3   lowers the descriptor limit to 3
//   close    closes every descriptor from 3 up
//   devnull  puts /dev/null over every descriptor from 3 up
//   folder   puts the folder QVHUNG_FOLDER over every descriptor from 3 up that is a folder
//   exit     starts a thread that calls exit(0)
//   exitcall calls exit(0) itself
//   child    starts a child that keeps every descriptor it inherits until it is killed, and
//            writes its process number into the file QVHUNG_MARK
// Several ways, comma-separated, are done in their order. QVHUNG_ENTRY=init does it in the
// library's initialiser instead of an entry. With QVHUNG_AFTER=return the entry then goes on to the
// subsystem's own, instead of hanging.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "subsys/quorvex.h"

namespace {

void wait_for_ever() {
    for (;;)
        pause();
}

#ifndef HUNG_REPLACES_KERNQRY

extern "C" void own_alarm_handler(int) {}

bool hangs_here(const char *entry) {
    const char *named = std::getenv("QVHUNG_ENTRY");
    return std::strcmp(named ? named : "status", entry) == 0;
}

constexpr int descriptor_scan = 4096;

bool is(const char *way, const char *name) {
    return std::strcmp(way, name) == 0;
}

void *exit_now(void *) {
    std::exit(0);
}

// What a way takes from the process, when it is one of those.
void take_from_the_process(const char *way) {
    if (is(way, "exhaust")) {
        for (int opened = 0; opened < (1 << 20); ++opened)
            if (open("/dev/null", O_RDONLY) < 0)
                break;
    } else if (is(way, "limit3")) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 3;
        setrlimit(RLIMIT_NOFILE, &limit);
    } else if (is(way, "close")) {
        for (int descriptor = 3; descriptor < descriptor_scan; ++descriptor)
            close(descriptor);
    } else if (is(way, "devnull") || is(way, "folder")) {
        bool folders = is(way, "folder");
        const char *folder = std::getenv("QVHUNG_FOLDER");
        int over =
            folders ? open(folder ? folder : "/", O_PATH | O_DIRECTORY) : open("/dev/null", O_RDWR);
        for (int descriptor = 3; descriptor < descriptor_scan; ++descriptor) {
            struct stat status {};
            if (descriptor == over || fstat(descriptor, &status) != 0 ||
                (folders && !S_ISDIR(status.st_mode)))
                continue;
            dup2(over, descriptor);
        }
    } else if (is(way, "exit")) {
        pthread_t thread;
        pthread_create(&thread, nullptr, exit_now, nullptr);
    } else if (is(way, "exitcall")) {
        std::exit(0);
    } else if (is(way, "child")) {
        pid_t child = fork();
        if (child == 0)
            wait_for_ever();
        if (const char *mark = std::getenv("QVHUNG_MARK"))
            if (FILE *file = std::fopen(mark, "w")) {
                std::fprintf(file, "%d\n", static_cast<int>(child));
                std::fclose(file);
            }
    }
}

void misbehave() {
    const char *way = std::getenv("QVHUNG_WAY");
    way = way ? way : "hang";
    if (is(way, "alarm0")) {
        alarm(0);
    } else if (is(way, "handler")) {
        struct sigaction action {};
        action.sa_handler = own_alarm_handler;
        sigaction(SIGALRM, &action, nullptr);
    } else if (is(way, "ignore")) {
        signal(SIGALRM, SIG_IGN);
    } else if (is(way, "block")) {
        sigset_t alarm_only;
        sigemptyset(&alarm_only);
        sigaddset(&alarm_only, SIGALRM);
        sigprocmask(SIG_BLOCK, &alarm_only, nullptr);
    } else if (is(way, "spin")) {
        for (unsigned long turns = 0;; ++turns)
            asm volatile("" : : "r"(turns));
    } else {
        // Several of these, comma-separated, are done in their order.
        char ways[256] = {};
        std::strncpy(ways, way, sizeof ways - 1);
        char *rest = ways;
        while (char *one = strsep(&rest, ","))
            take_from_the_process(one);
    }
    const char *after = std::getenv("QVHUNG_AFTER");
    if (!after || !is(after, "return"))
        wait_for_ever();
}

// QVHUNG_ENTRY=init misbehaves while the libraries are being initialised, before main.
[[gnu::constructor]] void misbehave_at_load() {
    if (hangs_here("init"))
        misbehave();
}

template <typename Entry> Entry next(const char *name) {
    return reinterpret_cast<Entry>(dlsym(RTLD_NEXT, name));
}

#endif

} // namespace

extern "C" {

#ifdef HUNG_REPLACES_KERNQRY

uint32_t QVKQUERYSTATUS32(int32_t, uint32_t *, char *) {
    wait_for_ever();
    return 0;
}

uint16_t QVKQUERYSTATUS(uint32_t, uint16_t *, char *) {
    wait_for_ever();
    return 0;
}

uint16_t QVKQUERYSERVICES(uint16_t, uint16_t, uint32_t, void *, uint16_t *count) {
    *count = 0;
    return 1;
}

#else

uint32_t QVKQUERYSTATUS32(int32_t service, uint32_t *state, char *name) {
    if (hangs_here("status"))
        misbehave();
    return next<uint32_t (*)(int32_t, uint32_t *, char *)>("QVKQUERYSTATUS32")(service, state,
                                                                               name);
}

uint16_t QVKQUERYSTATUS(uint32_t service, uint16_t *status, char *name) {
    if (hangs_here("status"))
        misbehave();
    return next<uint16_t (*)(uint32_t, uint16_t *, char *)>("QVKQUERYSTATUS")(service, status,
                                                                              name);
}

uint16_t QVKQUERYSERVICES(uint16_t kind, uint16_t level, uint32_t reserved, void *entries,
                          uint16_t *count) {
    if (hangs_here("services"))
        misbehave();
    return next<uint16_t (*)(uint16_t, uint16_t, uint32_t, void *, uint16_t *)>("QVKQUERYSERVICES")(
        kind, level, reserved, entries, count);
}

void APPC(void *vcb) {
    if (hangs_here("display"))
        misbehave();
    next<void (*)(void *)>("APPC")(vcb);
}

void MGTVERB(void *vcb) {
    if (hangs_here("display"))
        misbehave();
    next<void (*)(void *)>("MGTVERB")(vcb);
}

#endif
}

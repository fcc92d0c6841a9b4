// Put before the C library with LD_PRELOAD: holds qvstat in the moment its report's temporary has
// a name, just before the rename over the file, so that a test can end it there. The rename of a
// name beginning ".qvstat-" creates the file QVHELD_MARK (to say the moment has come) and waits
// for a signal for ever; any other rename goes through. With QVHELD_EXIT set instead, that rename
// first starts a thread that calls exit(0), as a library's thread may, and goes on once that
// thread is held in pause(), or after 10 s when it never is.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<pid_t> exiting{0};

void *exit_now(void *) {
    exiting.store(static_cast<pid_t>(syscall(SYS_gettid)));
    std::exit(0);
}

// Whether the thread's current system call is pause.
bool in_pause(pid_t thread) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(thread));
    FILE *file = std::fopen(path, "r");
    if (!file)
        return false;
    long number = -1;
    bool read = std::fscanf(file, "%ld", &number) == 1;
    std::fclose(file);
    return read && number == SYS_pause;
}

void exit_beside() {
    pthread_t thread;
    pthread_create(&thread, nullptr, exit_now, nullptr);
    for (int turn = 0; turn < 10000; ++turn) {
        pid_t id = exiting.load();
        if (id != 0 && in_pause(id))
            return;
        timespec step{0, 1000000};
        nanosleep(&step, nullptr);
    }
}

} // namespace

extern "C" int renameat(int old_folder, const char *old_name, int new_folder,
                        const char *new_name) {
    const char *mark = std::getenv("QVHELD_MARK");
    bool temporary = std::strncmp(old_name, ".qvstat-", 8) == 0;
    if (mark && temporary) {
        int descriptor = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (descriptor >= 0)
            close(descriptor);
        for (;;)
            pause();
    }
    if (std::getenv("QVHELD_EXIT") && temporary)
        exit_beside();
    auto next = reinterpret_cast<int (*)(int, const char *, int, const char *)>(
        dlsym(RTLD_NEXT, "renameat"));
    return next(old_folder, old_name, new_folder, new_name);
}

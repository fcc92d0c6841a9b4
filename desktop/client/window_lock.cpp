// The window locks: an flock on a file beside the desktop's socket, one file per window; and the
// request timeout their waits last, for callers that bound work of their own by it.
#include "desktop/desktop.h"
#include "desktop/wire/wire.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace desktop {
namespace {

// Takes the lock on file, waiting until deadline: 0 once held, otherwise an error code.
int wait_for_lock(int file, std::chrono::steady_clock::time_point deadline) {
    // flock has no timeout of its own: a holder is asked after again every 10 ms.
    while (flock(file, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return error_refused;
        if (detail::milliseconds_left(deadline) == 0)
            return error_timed_out;
        timespec step{0, 10L * 1000 * 1000};
        if (nanosleep(&step, nullptr) != 0)
            return error_interrupted;
    }
    return 0;
}

// Whether the file is still the one at path.
bool still_at(int file, const std::string &path) {
    struct stat held {
    }, named{};
    return fstat(file, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
           held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

} // namespace

uint32_t request_timeout_ms() {
    return detail::request_timeout_ms();
}

int lock_window(window target) {
    // The socket's folder is private to this user, so nobody else can plant or hold the file.
    std::string path = detail::window_lock_path(detail::socket_path(), target);
    auto deadline = detail::request_deadline();
    for (;;) {
        int lock = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lock < 0)
            return error_refused;
        int result = wait_for_lock(lock, deadline);
        // The server removes a file only while it holds its lock: a file locked after that is no
        // longer at the path, and the lock is taken again on whatever is there now.
        if (result == 0 && still_at(lock, path))
            return lock;
        close(lock);
        if (result == 0 && detail::milliseconds_left(deadline) == 0)
            result = error_timed_out;
        if (result != 0)
            return result;
    }
}

} // namespace desktop

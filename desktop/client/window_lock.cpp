// The window locks: an flock on a file beside the desktop's socket, one file per window; and the
// request timeout their waits last, for callers that bound work of their own by it.
#include "desktop/desktop.h"
#include "desktop/wire/wire.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace desktop {

uint32_t request_timeout_ms() {
    return detail::request_timeout_ms();
}

int lock_window(window target) {
    // The socket's folder is private to this user, so nobody else can plant or hold the file.
    std::string path = detail::socket_path() + ".window-" + std::to_string(target) + ".lock";
    int lock = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0)
        return error_refused;
    auto deadline = detail::request_deadline();
    // flock has no timeout of its own: a holder is asked after again every 10 ms.
    while (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        int result = errno == EWOULDBLOCK ? 0 : error_refused;
        if (result == 0 && detail::milliseconds_left(deadline) == 0)
            result = error_timed_out;
        timespec step{0, 10L * 1000 * 1000};
        if (result == 0 && nanosleep(&step, nullptr) != 0)
            result = error_interrupted;
        if (result != 0) {
            close(lock);
            return result;
        }
    }
    return lock;
}

} // namespace desktop

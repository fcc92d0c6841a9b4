// Opening files that someone else may have planted: never through a link in the last place, never
// anything but a regular file, never a new file made through a link, and for a file of the
// process's own, no link of another user on the way. Plain POSIX: the subsystem's libraries and
// the recorder, which need libc alone, hold it.
#include "host/host.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {
namespace {

// As the kernel's own limit on the links one lookup follows.
constexpr int MOST_LINKS = 40;

bool trusted(uid_t owner) {
    return owner == geteuid() || owner == 0;
}

// A descriptor (O_PATH) of the folder that holds the last part of `path`, found one part at a time
// from descriptors, so that nothing renamed meanwhile leads elsewhere; a link on the way is
// followed only when it belongs to the process's user or to root. The last part is copied to
// `last`. Returns the descriptor or a negative errno, -ENOLINK for a link of another user.
int open_folder_of(const char *path, char (&last)[PATH_MAX]) {
    char pending[PATH_MAX];
    size_t length = std::strlen(path);
    if (length == 0)
        return -ENOENT;
    if (length >= sizeof pending)
        return -ENAMETOOLONG;
    std::memcpy(pending, path, length + 1);
    int folder = open(pending[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return -errno;
    size_t at = 0;
    int links = 0;
    for (;;) {
        while (pending[at] == '/')
            ++at;
        size_t end = at;
        while (pending[end] != '\0' && pending[end] != '/')
            ++end;
        size_t after = end;
        while (pending[after] == '/')
            ++after;
        if (pending[after] == '\0') {
            if (end == at) {
                close(folder);
                return -EISDIR;
            }
            std::memcpy(last, pending + at, end - at);
            last[end - at] = '\0';
            return folder;
        }
        pending[end] = '\0';
        int next = openat(folder, pending + at, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat info {};
        int failed = next < 0 || fstat(next, &info) != 0 ? -errno : 0;
        if (!failed && S_ISLNK(info.st_mode)) {
            char target[PATH_MAX];
            ssize_t size = -1;
            if (!trusted(info.st_uid))
                failed = -ENOLINK;
            else if (++links > MOST_LINKS)
                failed = -ELOOP;
            else if ((size = readlinkat(next, "", target, sizeof target)) < 0)
                failed = -errno;
            else if (static_cast<size_t>(size) + 1 + std::strlen(pending + after) >= sizeof target)
                failed = -ENAMETOOLONG;
            close(next);
            if (failed) {
                close(folder);
                return failed;
            }
            // The link's target takes its place; the rest of the path follows it.
            target[size] = '/';
            std::strcpy(target + size + 1, pending + after);
            std::strcpy(pending, target);
            at = 0;
            if (pending[0] == '/') {
                close(folder);
                folder = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (folder < 0)
                    return -errno;
            }
            continue;
        }
        if (!failed && !S_ISDIR(info.st_mode))
            failed = -ENOTDIR;
        if (failed) {
            if (next >= 0)
                close(next);
            close(folder);
            return failed;
        }
        close(folder);
        folder = next;
        at = after;
    }
}

} // namespace

int open_regular(int folder, const char *path, int flags, bool create, mode_t mode) {
    constexpr int always = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd = -1;
    // Open, or create when missing. Another process may create or remove the file between the
    // two: a few rounds settle it, and a file that keeps flickering is reported as it is.
    for (int round = 0; round < 4; ++round) {
        fd = openat(folder, path, flags | always);
        if (fd >= 0 || errno != ENOENT || !create)
            break;
        fd = openat(folder, path, flags | always | O_CREAT | O_EXCL, mode);
        if (fd >= 0 || errno != EEXIST)
            break;
    }
    // Opened for writing without blocking, a FIFO with no reader answers ENXIO: it is no regular
    // file either way.
    if (fd < 0)
        return errno == ENXIO ? -EINVAL : -errno;
    struct stat info {};
    int refused = 0;
    if (fstat(fd, &info) != 0)
        refused = -errno;
    else if (!S_ISREG(info.st_mode))
        refused = -EINVAL;
    else if ((flags & O_ACCMODE) != O_RDONLY && info.st_nlink > 1)
        refused = -EMLINK;
    if (refused) {
        close(fd);
        return refused;
    }
    return fd;
}

int open_own(const char *path, int flags, mode_t mode) {
    char last[PATH_MAX];
    int folder = open_folder_of(path, last);
    if (folder < 0)
        return folder;
    int fd = open_regular(folder, last, flags, true, mode);
    close(folder);
    struct stat info {};
    if (fd >= 0 && (fstat(fd, &info) != 0 || info.st_uid != geteuid())) {
        close(fd);
        return -EPERM;
    }
    return fd;
}

const char *open_reason(int failure) {
    switch (-failure) {
    case ELOOP:
        return "a symbolic link, not followed";
    case EINVAL:
        return "not a regular file";
    case EMLINK:
        return "a file of several names (hard links), not written";
    case ENOLINK:
        return "a symbolic link of another user on the way, not followed";
    case EPERM:
        return "a file of another user, not written";
    default:
        return std::strerror(-failure);
    }
}

} // namespace host

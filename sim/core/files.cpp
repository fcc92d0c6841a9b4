// Files of a subsystem directory, opened so that no link or other name leads elsewhere.
#include "sim/core/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int sim_open_regular(const char *path, int flags, bool create, mode_t mode) {
    constexpr int always = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd = -1;
    // Open, or create when missing. Another process may create or remove the file between the
    // two: a few rounds settle it, and a file that keeps flickering is reported as it is.
    for (int round = 0; round < 4; ++round) {
        fd = open(path, flags | always);
        if (fd >= 0 || errno != ENOENT || !create)
            break;
        fd = open(path, flags | always | O_CREAT | O_EXCL, mode);
        if (fd >= 0 || errno != EEXIST)
            break;
    }
    if (fd < 0)
        return -1;
    struct stat info {};
    int refused = 0;
    if (fstat(fd, &info) != 0)
        refused = errno;
    else if (!S_ISREG(info.st_mode))
        refused = EINVAL;
    else if ((flags & O_ACCMODE) != O_RDONLY && info.st_nlink > 1)
        refused = EMLINK;
    if (refused) {
        close(fd);
        errno = refused;
        return -1;
    }
    return fd;
}

const char *sim_open_reason(int error) {
    switch (error) {
    case ELOOP:
        return "a symbolic link, not followed";
    case EINVAL:
        return "not a regular file";
    case EMLINK:
        return "a file of several names (hard links), not written";
    default:
        return std::strerror(error);
    }
}

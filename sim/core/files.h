// Opening the files of a subsystem directory. The directory may belong to another user than the
// process (an operator's QVPATH read by a root service), so a file of it is never reached through
// a symbolic link in its place, is never anything but a regular file, and is never created through
// a link: host's open_regular, in the -1-and-errno form the directory's code is written in.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <sys/types.h>

#include "host/host.h"

// host::open_regular on PATH: a descriptor, or -1 with errno set to the failure.
inline int sim_open_regular(const char *path, int flags, bool create, mode_t mode) {
    int fd = host::open_regular(AT_FDCWD, path, flags, create, mode);
    if (fd < 0) {
        errno = -fd;
        return -1;
    }
    return fd;
}

// Words for the errno of a failed sim_open_regular, as strerror gives them for the open's own.
inline const char *sim_open_reason(int error) {
    return host::open_reason(-error);
}

// Opening the files of a subsystem directory. The directory may belong to another user than the
// process (an operator's QVPATH read by a root service), so a file of it is never reached through
// a symbolic link in its place, is never anything but a regular file, and is never created through
// a link. Plain POSIX, shared by the libraries' core and qvsim.
#pragma once

#include <sys/types.h>

// Opens PATH with FLAGS (O_RDONLY, O_WRONLY or O_RDWR, perhaps O_APPEND), not following a link in
// its last component and without blocking on a FIFO. With `create`, a missing file is made with
// MODE by O_CREAT | O_EXCL, which makes nothing through a link, dangling or not. Returns a
// close-on-exec descriptor of a regular file; a file opened for writing has no other name (one
// hard link), so a name planted beside another file's cannot lend it out. Otherwise -1 and
// errno: the open's own, ELOOP for a link, EINVAL for anything but a regular file, EMLINK for a
// file to be written that has other names.
int sim_open_regular(const char *path, int flags, bool create, mode_t mode);

// Words for the errno of a failed sim_open_regular, as strerror gives them for the open's own.
const char *sim_open_reason(int error);

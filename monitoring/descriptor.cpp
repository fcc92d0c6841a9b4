// Kept descriptors, checked by what they are open on before every use.
#include "monitoring/descriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/host.h"

namespace monitoring {

int identity_of(int descriptor, identity *found) {
    struct stat status {};
    if (fstat(descriptor, &status) != 0)
        return -errno;
    *found = {status.st_dev, status.st_ino};
    return 0;
}

bool still_is(int descriptor, const identity &id) {
    identity now;
    return descriptor >= 0 && identity_of(descriptor, &now) == 0 && now.device == id.device &&
           now.inode == id.inode;
}

namespace {

// The kept streams, for the handler that closes them in a child.
constinit const kept_stream *kept_streams[2] = {};

// A child that a library forks and that does not exec keeps every descriptor, close-on-exec or
// not: in it, the kept streams are closed as it starts.
void close_kept_streams_in_child() {
    for (const kept_stream *stream : kept_streams)
        if (stream && still_is(stream->descriptor, stream->id))
            close(stream->descriptor);
}

int keep(int standard, kept_stream &kept) {
    kept.descriptor = fcntl(standard, F_DUPFD_CLOEXEC, 3);
    if (kept.descriptor < 0)
        return -errno;
    return identity_of(kept.descriptor, &kept.id);
}

} // namespace

int keep_standard_streams(kept_stream &out, kept_stream &err) {
    // A stream closed at the start stays a stream that cannot be written, as it was.
    bool closed[3] = {};
    for (int standard = 0; standard <= 2; ++standard) {
        if (fcntl(standard, F_GETFD) >= 0 || errno != EBADF)
            continue;
        closed[standard] = true;
        int null = open("/dev/null", O_RDWR);
        if (null < 0)
            return -errno;
        if (null != standard) {
            dup2(null, standard);
            close(null);
        }
    }
    if (int failed = closed[STDOUT_FILENO] ? 0 : keep(STDOUT_FILENO, out))
        return failed;
    if (int failed = closed[STDERR_FILENO] ? 0 : keep(STDERR_FILENO, err))
        return failed;
    kept_streams[0] = &out;
    kept_streams[1] = &err;
    if (int failed = pthread_atfork(nullptr, nullptr, close_kept_streams_in_child))
        return -failed;
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0)
        return -errno;
    int failed = 0;
    if (dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0)
        failed = -errno;
    close(null);
    return failed;
}

int write_kept(const kept_stream &stream, std::string_view bytes) {
    if (!still_is(stream.descriptor, stream.id))
        return -EBADF;
    return host::write_all(stream.descriptor, bytes);
}

} // namespace monitoring

// What waits for a peer's queue to take it.
#include "desktop/wire/wire.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace desktop::detail {

int outbox::flush(int socket) {
    int sent = 0;
    while (!waiting_.empty()) {
        pending &next = waiting_.front();
        // The entry stays at the front until it is sent, so -EAGAIN keeps both its place and its
        // descriptor for the next flush.
        int error = send_message(socket, next.head, next.payload, next.descriptor, false);
        if (error == -EAGAIN)
            return sent;
        if (error != 0)
            return error;
        // The peer has its own reference once the send succeeded, so this copy is finished with.
        if (next.descriptor >= 0)
            close(next.descriptor);
        waiting_.pop_front();
        ++sent;
    }
    return sent;
}

int outbox::deliver(int socket, const wire::header &head, std::string_view payload,
                    int descriptor) {
    int sent = flush(socket);
    if (sent < 0)
        return sent;
    // Sent directly only when nothing waits; otherwise this message would overtake older ones.
    if (waiting_.empty()) {
        int error = send_message(socket, head, payload, descriptor, false);
        if (error == 0)
            return sent + 1;
        if (error != -EAGAIN)
            return error;
    }
    if (waiting_.size() >= wire::outbox_limit)
        return -ENOBUFS;
    // The queued message needs its own descriptor, since the caller may close the original before
    // a later flush.
    int copy = descriptor >= 0 ? fcntl(descriptor, F_DUPFD_CLOEXEC, 0) : -1;
    waiting_.push_back({head, std::string(payload), copy});
    return sent;
}

void outbox::clear() {
    // pending does not close its descriptor itself, so this must happen before the entries go.
    for (pending &left : waiting_)
        if (left.descriptor >= 0)
            close(left.descriptor);
    waiting_.clear();
}

} // namespace desktop::detail

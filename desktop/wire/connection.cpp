// Framing shared by both ends: one message per SOCK_SEQPACKET record, descriptors as SCM_RIGHTS.
#include "desktop/wire/wire.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace desktop::detail {

int send_frame(int socket, std::string_view bytes, int descriptor, bool wait) {
    // iovec has no const form; sendmsg only reads from it.
    iovec part{const_cast<char *>(bytes.data()), bytes.size()};
    msghdr envelope{};
    envelope.msg_iov = &part;
    envelope.msg_iovlen = 1;
    // Aligned because the CMSG macros treat the start of this buffer as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (descriptor >= 0) {
        envelope.msg_control = control;
        envelope.msg_controllen = sizeof control;
        cmsghdr *rights = CMSG_FIRSTHDR(&envelope);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts: 20 against 24 bytes on
        // 64-bit Linux.
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &descriptor, sizeof descriptor);
    }
    for (;;) {
        // MSG_NOSIGNAL: a peer that died must not take this process with it.
        if (sendmsg(socket, &envelope, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT)) >= 0)
            return 0;
        // A signal just repeats the send. With wait false, a full queue ends here as -EAGAIN,
        // which the outbox relies on.
        if (errno != EINTR)
            return -errno;
    }
}

int send_message(int socket, const wire::header &head, std::string_view payload, int descriptor,
                 bool wait) {
    wire::header sent = head;
    // The receiver's buffer has room for exactly this much after the header, so 70000 bytes go out
    // as 65536.
    if (payload.size() > wire::max_payload)
        payload = payload.substr(0, wire::max_payload);
    // Set after the cut, whatever length the caller's head held, since receive_message rejects a
    // length that does not match the record.
    sent.length = static_cast<uint32_t>(payload.size());
    // Kept from one message to the next, so that the frame is put together without allocating.
    static thread_local std::string frame;
    frame.assign(reinterpret_cast<const char *>(&sent), sizeof sent);
    frame.append(payload);
    return send_frame(socket, frame, descriptor, wait);
}

int receive_message(int socket, message &out, bool wait) {
    // Sized for the largest frame; a longer record is cut by the kernel and flagged MSG_TRUNC.
    static thread_local std::vector<char> buffer(sizeof(wire::header) + wire::max_payload);
    iovec part{buffer.data(), buffer.size()};
    msghdr envelope{};
    envelope.msg_iov = &part;
    envelope.msg_iovlen = 1;
    // Room for four descriptors although one is used, so that extras can be seen and closed below.
    // When more do not fit, MSG_CTRUNC marks the message as broken.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    envelope.msg_control = control;
    envelope.msg_controllen = sizeof control;
    // Unlike send_frame, this does not retry after a signal: -EINTR goes to the caller.
    ssize_t got = recvmsg(socket, &envelope, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
    if (got < 0)
        return -errno;
    if (got == 0)
        return 0;
    // Overwrites the old value without closing it, so a caller that reuses out must have dealt
    // with the previous descriptor.
    out.descriptor = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&envelope); c; c = CMSG_NXTHDR(&envelope, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        // CMSG_LEN(0) is the control header alone. On 64-bit Linux a cmsg_len of 24 gives (24 -
        // 16) / 4 = 2 descriptors.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            // Only the first descriptor means anything; extra ones would leak.
            if (out.descriptor < 0)
                out.descriptor = fd;
            else
                close(fd);
        }
    }
    // Judged only after the descriptors are collected, because they are already open in this
    // process and a rejected message must close them.
    bool broken = static_cast<size_t>(got) < sizeof(wire::header) ||
                  (envelope.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
    if (!broken)
        std::memcpy(&out.head, buffer.data(), sizeof out.head);
    // The length must match exactly: with the 28-byte header, a record of 128 bytes has to say
    // 100. When broken is set, the test stops before reading a head that was not filled in.
    if (broken || out.head.length != static_cast<size_t>(got) - sizeof(wire::header)) {
        if (out.descriptor >= 0)
            close(out.descriptor);
        out.descriptor = -1;
        return -EPROTO;
    }
    out.payload.assign(buffer.data() + sizeof(wire::header), out.head.length);
    return 1;
}

std::string socket_path() {
    // secure_getenv gives null in a process running with raised privileges, which then falls
    // through to the /tmp path.
    if (const char *explicit_path = secure_getenv("QVDESKTOP"); explicit_path && *explicit_path)
        return explicit_path;
    if (const char *runtime = secure_getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/qvdesk/desktop.sock";
    return "/tmp/qvdesk-" + std::to_string(getuid()) + "/desktop.sock";
}

std::string window_lock_path(const std::string &socket, window target) {
    return socket + ".window-" + std::to_string(target) + ".lock";
}

int peer_of_this_user(int socket, pid_t *process) {
    ucred peer{};
    socklen_t peer_size = sizeof peer;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0)
        return -errno;
    // *process is written only once the user matches, so a refusal leaves it untouched.
    if (peer.uid != getuid())
        return -EACCES;
    *process = peer.pid;
    return 0;
}

int connect_server(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte stays free for the terminating zero that address{} provides: Linux's 108-byte
    // sun_path takes at most 107 characters.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return -ENAMETOOLONG;
    std::memcpy(address.sun_path, path.data(), path.size());
    int socket = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return -errno;
    if (connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        // Saved first, as close may change errno.
        int error = errno;
        close(socket);
        return -error;
    }
    pid_t server = 0;
    // The check needs a connected socket, so it comes after connect but before the caller can send
    // anything.
    if (int refused = peer_of_this_user(socket, &server); refused != 0) {
        close(socket);
        return refused;
    }
    return socket;
}

} // namespace desktop::detail

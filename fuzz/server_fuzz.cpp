// Fuzz target: the desktop server's handling of its clients' messages. Three clients sit on
// socketpairs admitted to a real server; the input is a run of messages, each sent by one of
// them, and after each the server serves whatever it can and every reply is read back.
//
// A record: selector, code, window, param1 (2 bytes), param2, param3, payload length, payload.
// The selector's low two bits pick the client (3 wraps to 0); 0x04 first reconnects that client
// (its windows go), 0x08 passes a descriptor along, 0x10 sends a frame cut inside its header.
#include "desktop/protocol.h"
#include "desktop/server/server.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace wire = desktop::wire;

constexpr int client_count = 3;

bool send_frame(int socket, const std::string &frame, int descriptor) {
    iovec part{const_cast<char *>(frame.data()), frame.size()};
    msghdr envelope{};
    envelope.msg_iov = &part;
    envelope.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (descriptor >= 0) {
        envelope.msg_control = control;
        envelope.msg_controllen = sizeof control;
        cmsghdr *rights = CMSG_FIRSTHDR(&envelope);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &descriptor, sizeof descriptor);
    }
    return sendmsg(socket, &envelope, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
}

std::string frame_of(const wire::header &head, const std::string &payload = {}) {
    std::string frame(reinterpret_cast<const char *>(&head), sizeof head);
    return frame + payload;
}

// Reads everything waiting for one client; every message is a reply or a push.
void drain(int socket) {
    static char buffer[sizeof(wire::header) + wire::max_payload];
    for (;;) {
        iovec part{buffer, sizeof buffer};
        msghdr envelope{};
        envelope.msg_iov = &part;
        envelope.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        envelope.msg_control = control;
        envelope.msg_controllen = sizeof control;
        ssize_t got = recvmsg(socket, &envelope, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got <= 0)
            return;
        for (cmsghdr *c = CMSG_FIRSTHDR(&envelope); c; c = CMSG_NXTHDR(&envelope, c)) {
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                close(passed);
            }
        }
        wire::header head;
        if (static_cast<size_t>(got) < sizeof head)
            std::abort();
        std::memcpy(&head, buffer, sizeof head);
        if (head.length != static_cast<size_t>(got) - sizeof head)
            std::abort();
        if (head.code != wire::peer_attach && !(head.code & wire::reply_flag))
            std::abort();
    }
}

struct rig {
    desktop::server server;
    int ends[client_count] = {-1, -1, -1};

    void join(int i) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            std::abort();
        ends[i] = pair[0];
        server.admit(pair[1], getpid());
        wire::header hello{};
        hello.code = wire::hello;
        hello.param1 = static_cast<uint32_t>(gettid());
        send_frame(ends[i], frame_of(hello), -1);
    }

    // False once the server has stopped.
    bool settle() {
        for (int round = 0; round < 4; ++round) {
            if (!server.step(0))
                return false;
            for (int end : ends)
                drain(end);
        }
        return true;
    }

    ~rig() {
        for (int end : ends)
            if (end >= 0)
                close(end);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    rig desk;
    for (int i = 0; i < client_count; ++i)
        desk.join(i);
    if (!desk.settle())
        return 0;
    size_t at = 0;
    while (at + 8 <= size) {
        uint8_t selector = data[at];
        int who = (selector & 3) % client_count;
        wire::header head{};
        head.code = data[at + 1];
        head.window = data[at + 2];
        head.param1 = static_cast<uint32_t>(data[at + 3] | data[at + 4] << 8);
        head.param2 = data[at + 5];
        head.param3 = data[at + 6];
        size_t length = std::min<size_t>(data[at + 7], size - at - 8);
        std::string payload(reinterpret_cast<const char *>(data + at + 8), length);
        head.length = static_cast<uint32_t>(length);
        at += 8 + length;
        if (selector & 0x04) {
            close(desk.ends[who]);
            desk.join(who);
        }
        std::string frame = frame_of(head, payload);
        if (selector & 0x10)
            frame.resize(length % sizeof head);
        int passed[2] = {-1, -1};
        if ((selector & 0x08) && pipe2(passed, O_CLOEXEC) != 0)
            std::abort();
        send_frame(desk.ends[who], frame, passed[0]);
        for (int descriptor : passed)
            if (descriptor >= 0)
                close(descriptor);
        if (!desk.settle())
            break;
    }
    return 0;
}

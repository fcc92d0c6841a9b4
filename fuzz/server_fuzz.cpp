// Fuzz target: the desktop server's handling of its clients' messages. Three clients sit on
// socketpairs admitted to a real server; the input is a run of messages, each sent by one of
// them, and after each the server serves whatever it can and every reply is read back.
//
// A record: selector, code, window, param1 (2 bytes), param2, param3, payload length, payload.
// The selector's low two bits pick the client (3 wraps to 0); 0x04 first reconnects that client
// (its windows go), 0x08 passes a descriptor along, 0x10 sends a frame cut inside its header.
#include "desktop/server/server.h"
#include "desktop/wire/wire.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace wire = desktop::wire;
using desktop::detail::send_frame;

constexpr int client_count = 3;

std::string frame_of(const wire::header &head, const std::string &payload = {}) {
    std::string frame(reinterpret_cast<const char *>(&head), sizeof head);
    return frame + payload;
}

// Reads everything waiting for one client; every message is a reply or a push, and whole.
void drain(int socket) {
    for (;;) {
        desktop::detail::message in;
        int got = desktop::detail::receive_message(socket, in, false);
        if (got == -EPROTO)
            std::abort();
        if (got != 1)
            return;
        if (in.descriptor >= 0)
            close(in.descriptor);
        if (in.head.code != wire::peer_attach && !(in.head.code & wire::reply_flag))
            std::abort();
    }
}

struct rig {
    desktop::server_side::server server;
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
        send_frame(ends[i], frame_of(hello), -1, false);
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
        send_frame(desk.ends[who], frame, passed[0], false);
        for (int descriptor : passed)
            if (descriptor >= 0)
                close(descriptor);
        if (!desk.settle())
            break;
    }
    return 0;
}

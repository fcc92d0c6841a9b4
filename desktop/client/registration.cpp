// A thread's registration with the desktop: its connection to the server, the exchanges on it,
// and its message queue.
#include "desktop/client/session.h"
#include "desktop/desktop.h"
#include "host/host.h"

#include <sys/socket.h>
#include <unistd.h>

namespace desktop {
namespace detail {

thread_local session_state session;

// A thread that ends without ending its registration leaves the desktop all the same, so its
// windows do not outlive it.
session_state::~session_state() {
    for (const incoming_channel &channel : incoming)
        close(channel.socket);
    for (auto &[registration, channel] : outgoing)
        close(channel.socket);
    if (server >= 0)
        close(server);
}

wire::header make_header(uint32_t code, window target, uint32_t param1, uint32_t param2,
                         uint32_t param3) {
    wire::header head{};
    head.code = code;
    head.window = target;
    head.param1 = param1;
    head.param2 = param2;
    head.param3 = param3;
    return head;
}

void lose_server() {
    if (session.server >= 0)
        close(session.server);
    session.server = -1;
}

// Pushes that arrive before the reply are taken on the way.
int call(const wire::header &head, std::string_view payload, message &reply) {
    if (session.server < 0)
        return error_no_desktop;
    if (send_message(session.server, head, payload) != 0) {
        lose_server();
        return error_no_desktop;
    }
    auto deadline = request_deadline();
    for (;;) {
        // A reply that comes later would be taken for the next call's: the connection goes.
        int got = receive_message_by(session.server, reply, deadline);
        if (got <= 0) {
            lose_server();
            return error_no_desktop;
        }
        if (reply.head.code == wire::peer_attach) {
            attach_peer(reply);
            continue;
        }
        if (reply.descriptor >= 0 && reply.head.code != (wire::connect | wire::reply_flag)) {
            close(reply.descriptor);
            reply.descriptor = -1;
        }
        return reply.head.status;
    }
}

int call(const wire::header &head, message &reply) {
    return call(head, {}, reply);
}

namespace {

void forget_session() {
    while (!session.incoming.empty())
        close_incoming(session.incoming.size() - 1);
    for (auto &[registration, channel] : session.outgoing)
        close(channel.socket);
    if (session.server >= 0)
        close(session.server);
    session.incoming.clear();
    session.outgoing.clear();
    session.server = -1;
    session = session_state{};
}

} // namespace
} // namespace detail

using detail::call;
using detail::forget_session;
using detail::make_header;
using detail::message;
using detail::request_deadline;
using detail::session;

uint32_t register_thread() {
    if (host::fault(host::fault_op::win_register))
        return 0;
    // A registration whose desktop has gone may be replaced.
    if (session.registration != 0 && session.server < 0)
        forget_session();
    if (session.registration != 0)
        return 0;
    int server = detail::connect_server(detail::socket_path());
    if (server < 0)
        return 0;
    session.server = server;
    message reply;
    if (call(make_header(wire::hello, 0, static_cast<uint32_t>(gettid())), reply) != 0 ||
        reply.head.param1 == 0) {
        forget_session();
        return 0;
    }
    session.registration = reply.head.param1;
    return session.registration;
}

int end_registration(uint32_t registration) {
    if (registration == 0 || registration != session.registration)
        return error_no_desktop;
    // Waiting for the server to close its end means our windows are gone when this returns.
    shutdown(session.server, SHUT_WR);
    auto deadline = request_deadline();
    message discarded;
    while (session.server >= 0 &&
           detail::receive_message_by(session.server, discarded, deadline) > 0)
        if (discarded.descriptor >= 0)
            close(discarded.descriptor);
    forget_session();
    return 0;
}

uint32_t create_queue(uint32_t registration) {
    if (host::fault(host::fault_op::msgq_create) || registration == 0 ||
        registration != session.registration || session.queue != 0)
        return 0;
    session.queue = registration;
    return session.queue;
}

int destroy_queue(uint32_t queue) {
    if (queue == 0 || queue != session.queue)
        return error_no_queue;
    session.queue = 0;
    return 0;
}

} // namespace desktop

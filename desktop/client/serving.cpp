// Serving this thread's windows: the requests that arrive on the incoming channels and their
// rings, the server's pushes, and the loop a window's owner runs.
#include "desktop/client/session.h"
#include "desktop/desktop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace desktop {
namespace detail {
namespace {

int report_state(window target, const owned_window &owned) {
    message reply;
    return call(make_header(wire::set_state, target, owned.visible, owned.minimized), reply);
}

} // namespace

int handle_request(window target, uint32_t request, uint32_t param1, uint32_t param2,
                   bool own_thread, uint32_t *reply) {
    *reply = 0;
    auto it = session.windows.find(target);
    if (it == session.windows.end())
        return error_no_window;
    owned_window &owned = it->second;
    switch (request) {
    case request_minimize:
    case request_restore:
    case request_hide:
    case request_show:
        if (request == request_minimize || request == request_restore)
            owned.minimized = request == request_minimize;
        else
            owned.visible = request == request_show;
        // The desktop learns the new state before the requester sees the reply, so that what
        // it asks next already holds.
        report_state(target, owned);
        *reply = 1;
        return 0;
    default:
        break;
    }
    if (owned.window_kind != kind::editor)
        return error_refused;
    editor_state &editor = owned.editor;
    switch (request) {
    case request_editor_line_count:
        *reply = editor_line_count(editor);
        return 0;
    case request_editor_line_length:
        *reply = editor_line_length(editor, param1);
        return 0;
    case request_editor_set_selection:
        editor_select(editor, param1, param2);
        *reply = 1;
        return 0;
    case request_editor_copy_selection:
        *reply = copy_selection(editor, param1, own_thread);
        return 0;
    case request_editor_clear_selection:
        *reply = editor_clear(editor);
        return 0;
    default:
        return error_refused;
    }
}

namespace {

size_t incoming_index(int socket) {
    for (size_t i = 0; i < session.incoming.size(); ++i)
        if (session.incoming[i].socket == socket)
            return i;
    return session.incoming.size();
}

// Counts what went on the socket, for a requester that sleeps on its rings; false when the
// channel broke (or its requester let too many replies pile up).
bool note_sent(incoming_channel &channel, int sent) {
    if (sent < 0)
        return false;
    if (channel.ring)
        for (int i = 0; i < sent; ++i)
            ring_note_sent(channel.ring, true);
    return true;
}

// Sends what waits for the requester, as far as its queue takes it; false when the channel broke.
bool flush_replies(incoming_channel &channel) {
    return note_sent(channel, channel.unsent.flush(channel.socket));
}

void reply_to(size_t index, const wire::header &reply) {
    incoming_channel &channel = session.incoming[index];
    if (!note_sent(channel, channel.unsent.deliver(channel.socket, reply)))
        close_incoming(index);
}

} // namespace

// Tells the other side of a channel that a slot waits in its ring. A full socket queue needs no
// more: the reader has something to wake for already. False when the channel broke.
bool send_wake(int socket) {
    int error = send_message(socket, make_header(wire::wake), {}, -1, false);
    return error == 0 || error == -EAGAIN;
}

namespace {

// Serves the requests waiting in the incoming rings when it starts, at most a ring's worth from
// each, so that no requester keeps this thread to itself and a requester's requests, which come
// one at a time, are served one a call: a caller that counts what it served stops exactly where
// it means to. Returns the number served.
int serve_rings() {
    // Kept from call to call: this runs for every request on a busy ring.
    thread_local std::vector<int> ringed;
    ringed.clear();
    for (const incoming_channel &channel : session.incoming)
        if (channel.ring)
            ringed.push_back(channel.socket);
    int served = 0;
    for (int socket : ringed) {
        uint32_t waiting = ring_waiting(session.incoming[incoming_index(socket)].ring, true);
        for (uint32_t round = 0; round < std::min(waiting, wire::ring_slot_count); ++round) {
            // Serving may open or close channels, so the channel is looked up afresh each time.
            size_t index = incoming_index(socket);
            if (index == session.incoming.size())
                break;
            wire::header in{};
            int got = ring_take(session.incoming[index].ring, true, &in);
            if (got < 0)
                close_incoming(index);
            if (got <= 0)
                break;
            wire::header reply = make_header(in.code | wire::reply_flag, in.window);
            // Only what could come over the socket without a descriptor is served here.
            if (in.code == wire::request && in.length == 0)
                reply.status = handle_request(in.window, in.param1, in.param2, in.param3, false,
                                              &reply.param1);
            else
                reply.status = error_refused;
            ++served;
            index = incoming_index(socket);
            if (index == session.incoming.size())
                break;
            bool wake = false;
            // A full ring is a requester that does not read its replies: it is dropped, as one
            // whose socket queue is full.
            if (ring_put(session.incoming[index].ring, true, reply, &wake) != 0 ||
                (wake && !send_wake(socket))) {
                close_incoming(index);
                break;
            }
        }
    }
    return served;
}

// Serves one message from an incoming channel; false when nothing was served.
bool serve_channel(int socket) {
    if (incoming_index(socket) == session.incoming.size())
        return false;
    message in;
    int got = receive_message(socket, in, false);
    if (got == -EAGAIN || got == -EINTR)
        return false;
    if (got <= 0) {
        close_incoming(incoming_index(socket));
        return false;
    }
    if (in.head.code == wire::wake) {
        if (in.descriptor >= 0)
            close(in.descriptor);
        return false;
    }
    wire::header reply = make_header(in.head.code | wire::reply_flag, in.head.window);
    if (in.head.code == wire::ring_setup && in.descriptor >= 0 &&
        !session.incoming[incoming_index(socket)].ring) {
        // The requester learns only that the rings were refused; it goes on over the socket.
        if (adopt_rings(in.descriptor, &session.incoming[incoming_index(socket)].ring) != 0)
            reply.status = error_refused;
    } else if (in.head.code == wire::request) {
        reply.status = handle_request(in.head.window, in.head.param1, in.head.param2,
                                      in.head.param3, false, &reply.param1);
    } else if (in.head.code == wire::give && in.descriptor >= 0) {
        reply.status = adopt(in, socket);
    } else {
        reply.status = error_refused;
    }
    if (in.descriptor >= 0)
        close(in.descriptor);
    // Serving may have closed channels, never this one: its requester is waiting for the reply.
    reply_to(incoming_index(socket), reply);
    return true;
}

// Takes pushes from the server outside a call; false when the desktop has gone.
bool serve_server() {
    message push;
    int got = receive_message(session.server, push, false);
    if (got == -EAGAIN || got == -EINTR)
        return true;
    if (got <= 0) {
        lose_server();
        return false;
    }
    if (push.head.code == wire::peer_attach)
        attach_peer(push);
    else if (push.descriptor >= 0)
        close(push.descriptor);
    return true;
}

// Rounds of ring traffic a thread serves before it looks at its sockets again.
constexpr int ring_rounds_between_polls = 16;
thread_local int ring_rounds_without_poll = 0;

} // namespace

// Waits for what arrives on the server connection, the incoming channels and their rings and
// (when given) one outgoing channel, and serves it. Returns the number of requests served, or a
// negative error; *reply_ready says the outgoing channel's socket has something to read (its
// ring is for the caller to look at).
int serve_once(int timeout_ms, outgoing_channel *out, bool *reply_ready) {
    if (session.server < 0)
        return error_no_desktop;
    int outgoing = out ? out->socket : -1;
    auto start = std::chrono::steady_clock::now();
    int served = serve_rings();
    if (served == 0 && timeout_ms != 0 && wait_on_rings(out, timeout_ms))
        served = serve_rings();
    if (served > 0 || any_ring_pending(out)) {
        // While the rings are busy the sockets wait a few rounds, never longer, so that the
        // server's pushes and the requests on sockets are not held up.
        if (++ring_rounds_without_poll < ring_rounds_between_polls)
            return served;
        timeout_ms = 0;
    }
    ring_rounds_without_poll = 0;
    if (timeout_ms > 0) {
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
        timeout_ms = static_cast<int>(std::max<long>(0, timeout_ms - waited));
    }
    // Whatever was sent on the sockets before this is seen by the poll; with side_polling
    // published, a slot put after the last look brings a wake message.
    bool sleeping = timeout_ms != 0;
    before_poll(out, sleeping);
    if (sleeping && any_ring_pending(out))
        timeout_ms = 0;
    std::vector<pollfd> watched;
    watched.push_back({session.server, POLLIN, 0});
    for (const incoming_channel &channel : session.incoming)
        watched.push_back({channel.socket,
                           static_cast<short>(POLLIN | (channel.unsent.empty() ? 0 : POLLOUT)), 0});
    if (outgoing >= 0)
        watched.push_back({outgoing, POLLIN, 0});
    int ready = poll(watched.data(), watched.size(), timeout_ms);
    if (sleeping)
        after_poll(out);
    if (ready < 0)
        return errno == EINTR ? error_interrupted : error_no_desktop;
    if (outgoing >= 0 && watched.back().revents)
        *reply_ready = true;
    // Serving one channel may open or close others, so the ready ones are looked up afresh.
    for (size_t i = 1; i < watched.size(); ++i) {
        if (!(watched[i].revents & POLLOUT) || watched[i].fd == outgoing)
            continue;
        size_t index = incoming_index(watched[i].fd);
        if (index < session.incoming.size() && !flush_replies(session.incoming[index]))
            close_incoming(index);
    }
    for (size_t i = 1; i < watched.size(); ++i)
        if ((watched[i].revents & ~POLLOUT) && watched[i].fd != outgoing &&
            serve_channel(watched[i].fd))
            ++served;
    if (session.server >= 0 && watched[0].revents)
        serve_server();
    // As in serve_rings: slots put while this call served something wait for the next call.
    if (served == 0)
        served = serve_rings();
    return session.server < 0 ? error_no_desktop : served;
}

} // namespace detail

using detail::serve_once;

int dispatch() {
    for (;;) {
        bool unused = false;
        int served = serve_once(-1, nullptr, &unused);
        if (served < 0)
            return served;
    }
}

int dispatch_pending(uint32_t timeout_ms) {
    bool unused = false;
    int timeout = timeout_ms > INT32_MAX ? -1 : static_cast<int>(timeout_ms);
    return serve_once(timeout, nullptr, &unused);
}

} // namespace desktop

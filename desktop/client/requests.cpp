// Requests from this thread to a window: sent to the window's owner on its channel, ring or
// socket, and waited for while this thread's own windows are served.
#include "desktop/client/session.h"
#include "desktop/desktop.h"

#include <cerrno>
#include <cstdint>
#include <unistd.h>

namespace desktop {
namespace detail {

int exchange(uint32_t registration, const wire::header &head, int descriptor, message &reply) {
    outgoing_channel &out = session.outgoing.at(registration);
    int socket = out.socket;
    // A descriptor can only travel on the socket.
    bool ringed = out.ring && descriptor < 0;
    if (ringed) {
        bool wake = false;
        // The ring holds nothing of ours between requests, so a full one was filled by the owner.
        if (ring_put(out.ring, false, head, &wake) != 0 || (wake && !send_wake(socket))) {
            close_outgoing(registration);
            return error_process_gone;
        }
    } else if (send_message(socket, head, {}, descriptor) != 0) {
        close_outgoing(registration);
        return error_process_gone;
    } else if (out.ring) {
        ring_note_sent(out.ring, false);
    }
    auto deadline = request_deadline();
    for (;;) {
        int left = milliseconds_left(deadline);
        // An owner that does not answer in time counts as gone; its late reply goes with the
        // channel, so that no later request takes it for its own.
        if (left == 0) {
            close_outgoing(registration);
            return error_process_gone;
        }
        if (ringed) {
            int got = ring_take(out.ring, false, &reply.head);
            // A reply to another request, or one with payload, is one no honest owner sends.
            if (got < 0 || (got > 0 && (reply.head.code != (head.code | wire::reply_flag) ||
                                        reply.head.length != 0))) {
                close_outgoing(registration);
                return error_process_gone;
            }
            if (got > 0)
                return reply.head.status;
        }
        bool reply_ready = false;
        int served = serve_once(left, &out, &reply_ready);
        if (served == error_no_desktop)
            return error_no_desktop;
        if (!reply_ready)
            continue;
        int got = receive_message(socket, reply, false);
        if (got == -EAGAIN || got == -EINTR)
            continue;
        if (got <= 0) {
            close_outgoing(registration);
            return error_process_gone;
        }
        if (reply.descriptor >= 0)
            close(reply.descriptor);
        if (reply.head.code == wire::wake || ringed)
            continue;
        return reply.head.status;
    }
}

} // namespace detail

using detail::channel_to;
using detail::exchange;
using detail::handle_request;
using detail::make_header;
using detail::message;
using detail::session;

uint32_t send_request(window target, uint32_t request, uint32_t param1, uint32_t param2,
                      int *error) {
    int ignored = 0;
    int &status = error ? *error : ignored;
    status = 0;
    if (session.server < 0) {
        status = error_no_desktop;
        return 0;
    }
    uint32_t registration = 0;
    bool own = false;
    status = channel_to(target, 0, &registration, &own);
    if (status != 0)
        return 0;
    uint32_t value = 0;
    if (own) {
        status = handle_request(target, request, param1, param2, true, &value);
        return value;
    }
    message reply;
    status = exchange(registration, make_header(wire::request, target, request, param1, param2), -1,
                      reply);
    if (status == error_no_window)
        session.owner_of.erase(target);
    return status == 0 ? reply.head.param1 : 0;
}

} // namespace desktop

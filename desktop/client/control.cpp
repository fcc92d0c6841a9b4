// Control of the desktop itself (ending it, reading its tree) over a connection of its own, apart
// from the calling thread's registration.
#include "desktop/desktop.h"
#include "desktop/wire/wire.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace desktop {
namespace {

using detail::message;

// Every wait ends after the request timeout, so a desktop that has stopped answering makes the
// call fail instead of hang.
int receive(int socket, message &reply) {
    return detail::receive_message_by(socket, reply, detail::request_deadline());
}

// A connection that registers as a plain client and sends one control request; the socket stays
// open for the reply's remaining pieces.
class control_connection {
  public:
    control_connection() = default;
    control_connection(const control_connection &) = delete;
    control_connection &operator=(const control_connection &) = delete;
    ~control_connection() {
        if (socket_ >= 0)
            close(socket_);
    }

    // 0 with the first reply in reply, or the failure as control calls return it.
    int open(uint32_t code, message &reply) {
        int socket = detail::connect_server(detail::socket_path());
        if (socket < 0)
            return socket == -ENAMETOOLONG || socket == -EACCES ? socket : error_no_desktop;
        socket_ = socket;
        wire::header head{};
        head.code = wire::hello;
        head.param1 = static_cast<uint32_t>(gettid());
        int got = detail::send_message(socket_, head) == 0 ? receive(socket_, reply) : -EPIPE;
        if (got == -ETIMEDOUT)
            return got;
        if (got != 1 || reply.head.status != 0)
            return error_refused;
        head.code = code;
        got = detail::send_message(socket_, head) == 0 ? receive(socket_, reply) : -EPIPE;
        if (got == -ETIMEDOUT)
            return got;
        if (got != 1 || reply.head.status != 0)
            return -ECONNRESET;
        return 0;
    }

    int socket() const { return socket_; }

  private:
    int socket_ = -1;
};

} // namespace

std::string socket_path() {
    return detail::socket_path();
}

int stop_desktop() {
    control_connection connection;
    message reply;
    if (int failed = connection.open(wire::stop, reply); failed != 0)
        return failed;
    // The server closes every connection as it ends.
    int got;
    while ((got = receive(connection.socket(), reply)) > 0) {
    }
    return got == -ETIMEDOUT ? -EBUSY : 0;
}

int read_desktop_tree(const std::function<void(std::string_view)> &piece) {
    control_connection connection;
    message reply;
    if (int failed = connection.open(wire::list, reply); failed != 0)
        return failed;
    for (;;) {
        piece(reply.payload);
        if (reply.head.param1 == 0)
            return 0;
        int got = receive(connection.socket(), reply);
        if (got == -ETIMEDOUT)
            return got;
        if (got != 1 || reply.head.status != 0)
            return -ECONNRESET;
    }
}

} // namespace desktop

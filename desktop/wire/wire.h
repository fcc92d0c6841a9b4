// The desktop's wire: framing messages on its sockets, finding the server's socket and the
// request deadline. The client library and the server both stand on it; outside desktop/ only
// tests and fuzz targets that speak the protocol themselves include this header.
//
// Errors: as in the rest of the desktop layer, a call returns 0 (or a count, where said) on
// success and a negative code on failure, here a negative errno code (-EAGAIN, -EPROTO, ...).
#pragma once

#include "desktop/wire/protocol.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace desktop::detail {

struct message {
    wire::header head{};
    std::string payload;
    int descriptor = -1; // a descriptor that came with the message, owned by the receiver
};

// Sends bytes as one record, with descriptor (when >= 0) passed along: the one place a message
// is put on a socket. 0 on success, otherwise -errno (-EAGAIN when wait is false and the peer's
// queue is full). Whatever bytes are given go as they are, so that a test can send a broken frame.
int send_frame(int socket, std::string_view bytes, int descriptor = -1, bool wait = true);

// Sends one message: head, its length set to the payload's, then payload (cut to max_payload).
// Returns as send_frame does.
int send_message(int socket, const wire::header &head, std::string_view payload = {},
                 int descriptor = -1, bool wait = true);

// Messages a peer's queue had no room for yet, sent in order as room comes, so that neither the
// server nor a window's owner ever waits to send. It holds wire::outbox_limit messages at most.
class outbox {
  public:
    outbox() = default;
    outbox(outbox &&) = default;
    outbox &operator=(outbox &&) = default;
    outbox(const outbox &) = delete;
    outbox &operator=(const outbox &) = delete;
    ~outbox() { clear(); }

    // Sends what waits and then this message, as far as the peer's queue takes them, keeping the
    // rest (with its own copy of descriptor). Returns the messages sent now, -ENOBUFS when the
    // outbox is full (the peer is to be dropped), or another -errno when the socket broke.
    int deliver(int socket, const wire::header &head, std::string_view payload = {},
                int descriptor = -1);
    // Sends what waits, as far as the peer's queue takes it: the messages sent, or -errno when the
    // socket broke.
    int flush(int socket);
    bool empty() const { return waiting_.empty(); }
    // Drops what waits, closing its descriptors.
    void clear();

  private:
    struct pending {
        wire::header head;
        std::string payload;
        int descriptor;
    };
    std::deque<pending> waiting_;
};

// Receives one message: 1 when one arrived, 0 at end of file, otherwise -errno (-EINTR when a
// signal came first, -EAGAIN when nothing waits on a non-blocking call).
int receive_message(int socket, message &out, bool wait = true);

// The process at the other end of a connected socket, in *process, when it runs as this user:
// a desktop and its clients talk to this user alone, whatever a folder's mode allows. 0 then,
// -EACCES for another user's process, -errno when the kernel cannot say.
int peer_of_this_user(int socket, pid_t *process);

// Connects to the server at path and makes sure it runs as this user: a desktop of someone else
// never sees our requests. Returns the socket, or -errno (-ENAMETOOLONG when path does not fit a
// socket address, -EACCES when another user's server answers).
int connect_server(const std::string &path);

// The socket's path: QVDESKTOP when set and not empty, otherwise the per-user default
// ($XDG_RUNTIME_DIR/qvdesk/desktop.sock, or /tmp/qvdesk-UID/desktop.sock).
std::string socket_path();

// The lock file of a window, beside the socket at socket: SOCKET.window-HANDLE.lock. The client
// library's lock_window makes it; the server removes it once the window has gone, and every one
// left when it ends.
std::string window_lock_path(const std::string &socket, window target);

// The longest wait for a reply, from QVDESKTOP_TIMEOUT (seconds, decimals allowed) or 30 s.
uint32_t request_timeout_ms();
// What is left until deadline, in whole milliseconds rounded up; 0 once it has passed.
int milliseconds_left(std::chrono::steady_clock::time_point deadline);
// The end of a wait that starts now and lasts the request timeout.
std::chrono::steady_clock::time_point request_deadline();
// Receives one message as receive_message does, waiting no later than deadline: -ETIMEDOUT when
// none came in time. A signal does not end the wait.
int receive_message_by(int socket, message &out, std::chrono::steady_clock::time_point deadline);

} // namespace desktop::detail

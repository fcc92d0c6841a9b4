// Insides of the desktop layer shared by the client library and the server; nothing outside
// desktop/ includes this header.
#pragma once

#include "desktop/protocol.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace desktop::detail {

struct message {
    wire::header head{};
    std::string payload;
    int descriptor = -1; // a descriptor that came with the message, owned by the receiver
};

// Sends one message, with descriptor (when >= 0) passed along. 0 on success, otherwise errno
// (EAGAIN when wait is false and the peer's queue is full).
int send_message(int socket, const wire::header &head, std::string_view payload = {},
                 int descriptor = -1, bool wait = true);

// Receives one message: 1 when one arrived, 0 at end of file, otherwise -errno (-EINTR when a
// signal came first, -EAGAIN when nothing waits on a non-blocking call).
int receive_message(int socket, message &out, bool wait = true);

// Connects to the server at path and makes sure it runs as this user: a desktop of someone else
// never sees our requests. Returns the socket, or -errno (-ENAMETOOLONG when path does not fit a
// socket address, -EACCES when another user's server answers).
int connect_server(const std::string &path);

// The socket's path: QVDESKTOP when set and not empty, otherwise the per-user default
// ($XDG_RUNTIME_DIR/qvdesk/desktop.sock, or /tmp/qvdesk-UID/desktop.sock).
std::string socket_path();

// The longest wait for a reply, from QVDESKTOP_TIMEOUT (seconds, decimals allowed) or 30 s.
uint32_t request_timeout_ms();
// What is left until deadline, in whole milliseconds rounded up; 0 once it has passed.
int milliseconds_left(std::chrono::steady_clock::time_point deadline);
// The end of a wait that starts now and lasts the request timeout.
std::chrono::steady_clock::time_point request_deadline();
// Receives one message as receive_message does, waiting no later than deadline: -ETIMEDOUT when
// none came in time. A signal does not end the wait.
int receive_message_by(int socket, message &out, std::chrono::steady_clock::time_point deadline);

// The multi-line editor's text and selection, kept in the owning process. Positions count
// bytes; the line end "\n" is one position.
struct editor_state {
    std::string text;
    uint32_t anchor = 0;
    uint32_t cursor = 0;
};

uint32_t editor_line_count(const editor_state &editor);
uint32_t editor_line_length(const editor_state &editor, uint32_t position);
// Positions past the end stop at the end.
void editor_select(editor_state &editor, uint32_t anchor, uint32_t cursor);
std::string_view editor_selection(const editor_state &editor);
// Deletes the selection and returns how many characters went.
uint32_t editor_clear(editor_state &editor);

} // namespace desktop::detail

// The desktop's client library: registration, windows, requests between processes, the
// multi-line editor control and giving shared blocks. Calls act for the calling thread's
// registration; none prints or exits, each returns its result.
//
// Errors, as everywhere in the desktop layer: a call that does something returns an int, 0 (or,
// where said, a count) on success and a negative code on failure (one of the error codes of
// desktop/wire/protocol.h, error_refused and the others, which no errno value can be mistaken
// for; error_text says what each means). A call that hands out something (a handle, a window, a
// text's length, an identifier) returns it, and 0 when it has none to give; send_request, whose
// reply may be any value, also puts the error code in *error. What else a call finds goes into
// out-parameters, filled only on success.
#pragma once

#include "desktop/wire/protocol.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace desktop {

// What a failure code a call returned means, for a message: the desktop's own codes (below
// error_base) by what they say, a negative errno code as strerror says it. Never null.
const char *error_text(int code);

// The identifier that marks a top-level window's client window among its children.
constexpr uint16_t client_window_id = 0x8008;

// Every wait for the desktop or for a window's owner ends after the request timeout:
// QVDESKTOP_TIMEOUT seconds (a positive number, decimals allowed, such as 0.5), 30 without it.
// A request whose owner does not reply in time fails with error_process_gone and its channel is
// dropped, as if the owner had ended: later requests to that owner fail at once. A desktop that
// does not answer in time is taken for gone (error_no_desktop).
// Settings (QVDESKTOP, XDG_RUNTIME_DIR, QVDESKTOP_TIMEOUT, and PATH for start_program) are read
// with secure_getenv: in secure-execution mode (set-user-ID, set-group-ID or file capabilities)
// they are ignored and the defaults hold, so that whoever starts a privileged program cannot
// point it at a desktop or a program of their choosing.
// The request timeout in milliseconds, for a caller that bounds work of its own by it.
uint32_t request_timeout_ms();

// Registration of the calling thread with the desktop found through QVDESKTOP (or the
// per-user default). Returns a non-zero registration handle, or 0 on failure (no desktop runs,
// or QVHOST_FAULTS names win_register). A thread has at most one registration.
uint32_t register_thread();
// Ends the registration: the thread's windows are destroyed. 0 on success.
int end_registration(uint32_t registration);

// Creates the calling thread's message queue (needed to own windows and serve requests).
// Returns a non-zero queue handle, or 0 on failure (not registered, a queue exists already, or
// QVHOST_FAULTS names msgq_create).
uint32_t create_queue(uint32_t registration);
// Destroys the message queue. 0 on success.
int destroy_queue(uint32_t queue);

// Creates a window owned by the calling thread, below parent (desktop_window or a window of
// this thread), carrying identifier id and text. Returns its handle, or 0 on failure.
window create_window(window parent, uint16_t id, std::string_view text, kind window_kind);
// Destroys a window of the calling thread and everything below it. 0 on success.
int destroy_window(window target);

// Enumeration of a window's direct children over a snapshot taken at begin, in creation order
// (oldest first). begin_enumeration returns a non-zero enumeration handle or 0 on failure;
// read_next_window returns the next window, 0 when none is left; end_enumeration releases the
// enumeration (0 on success).
uint32_t begin_enumeration(window parent);
window read_next_window(uint32_t enumeration);
int end_enumeration(uint32_t enumeration);

// Copies the window's text into buffer: at most capacity - 1 characters, then a zero (nothing
// when capacity is 0). Returns the number of characters copied; 0 also on failure.
uint32_t read_window_text(window target, char *buffer, uint32_t capacity);
// The window's 16-bit identifier; 0 when the window does not exist.
uint16_t read_window_id(window target);
// The first direct child of parent (in creation order) carrying id; 0 when there is none.
window find_child_by_id(window parent, uint16_t id);

// Visibility and minimized state as the window last honoured them. 0 on success.
int read_window_state(window target, bool *visible, bool *minimized);

// The process and thread that own the window, in *process and *thread. 0 on success;
// error_no_window for no such window and for the desktop window, error_process_gone when its
// owner has just left, error_fault when QVHOST_FAULTS names win_process.
int find_window_owner(window target, pid_t *process, pid_t *thread);

// The request codes (request_minimize, request_editor_line_count, ...) are in
// desktop/wire/protocol.h, with the rest of what travels between processes.

// Sends a request to a window and waits for its reply, in this thread, in another thread or
// in another process. While waiting, requests to this thread's windows are served. Returns the
// reply; on failure it returns 0 and sets *error (when given) to an error code, otherwise to 0.
uint32_t send_request(window target, uint32_t request, uint32_t param1 = 0, uint32_t param2 = 0,
                      int *error = nullptr);

// For the owner of an editor: appends text to its end. 0 on success.
int append_editor_text(window editor, std::string_view text);

// Serving requests to the calling thread's windows. dispatch blocks and serves until the
// desktop goes away (error_no_desktop) or a signal arrives (error_interrupted).
int dispatch();
// Serves what arrives within timeout_ms (what is already pending at once); returns the number
// of requests served (0 on timeout), or a negative error code.
int dispatch_pending(uint32_t timeout_ms);

// Gives a shared block (allocated with host::shared_allocate) to a process on the desktop with
// write access: when this returns 0 the block is mapped there at the same address, before that
// process handles any later request. A negative error code when the process is not on the
// desktop, the address is taken there, or QVHOST_FAULTS names shm_give (error_fault). The receiver
// drops the block once the giving process has left the desktop.
int give_shared(void *address, pid_t process);

// An exclusive lock named after a window, shared by every process of this user on the desktop
// (an flock on the file SOCKET.window-HANDLE.lock beside the desktop's socket, which the desktop
// removes once the window has gone and when it ends). Waits up to the request timeout while
// another process holds it. Returns a descriptor that holds the lock
// until it is closed or the process ends; error_timed_out, error_interrupted (a signal came
// while waiting) or error_refused (the file cannot be opened) otherwise.
int lock_window(window target);

// A start request: what start_program runs.
struct start_request {
    const char *program = nullptr;         // a bare name is looked up on PATH
    const char *start_directory = nullptr; // working folder of the program; null: the caller's
};

// Starts a program detached from its starter (it outlives it and gets /dev/null as standard
// streams and no other descriptor of the starter's), with the inherited environment. parameters is
// split at blanks into the program's arguments (null or blank: none). Returns 0 once the program
// runs; error_refused when it cannot be started (not found, not executable, no such start
// directory), error_fault when QVHOST_FAULTS names start_program. Every call appends "start
// PROGRAM" to the QVHOST_TRACE file.
int start_program(const start_request &request, const char *parameters);

// Control of the desktop itself, for its control command: each call speaks to the desktop at
// socket_path over a connection of its own, registered as a plain client apart from the calling
// thread's registration. Failures: -ENAMETOOLONG (the path does not fit a socket address),
// -EACCES (another user's desktop answers), error_no_desktop (none runs there), error_refused (it
// refused the connection's registration), -ETIMEDOUT (it did not answer within the request
// timeout), -ECONNRESET (it dropped the connection before its answer was whole).

// The desktop's socket: QVDESKTOP when set and not empty, otherwise the per-user default
// ($XDG_RUNTIME_DIR/qvdesk/desktop.sock, or /tmp/qvdesk-UID/desktop.sock).
std::string socket_path();

// Ends the desktop and waits until it has closed this connection. 0 on success; -EBUSY when it
// took the request but had not ended within the request timeout.
int stop_desktop();

// Reads the window tree, as text for a person, handing each piece to piece as it arrives, so
// that a tree of any size can be written out without being held whole. 0 once the last piece
// came; after a failure the pieces given so far are all there is.
int read_desktop_tree(const std::function<void(std::string_view)> &piece);

} // namespace desktop

// The desktop server: the window tree of one user session, the registered clients and the loop
// that serves them. qvdesk runs it; nothing else outside desktop/ needs more than this header.
// It stands on the wire (desktop/wire/) alone, beside the client library, and its names live in
// desktop::server_side, apart from the client library's: its record of a client is
// server_side::client.
//
// Errors: what a client asks answers with the error codes of desktop/wire/protocol.h, in the
// reply. The one call here that can fail for its caller, listen, returns the reason as words for
// a person, empty on success, since qvdesk prints it as it is; nothing here prints or exits.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>

namespace desktop::server_side {

// The most windows one registration holds at a time; a create beyond it is refused.
constexpr size_t window_limit = 200000;

// The limit QVDESKTOP_WINDOW_LIMIT sets, for tests that reach it sooner: a whole number from 1 to
// window_limit in decimal digits; window_limit when setting is null or anything else.
size_t window_limit_from(const char *setting);

struct server_state;

class server {
  public:
    server();
    ~server();
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    // Binds the socket at path, creating its folder (0700) when missing. Refuses a folder that
    // is not private to this user, a path that exists and is not a socket, and a path where a
    // server already runs. Returns the reason for a person, empty on success.
    std::string listen(const std::string &path);

    // Serves until a stop request, SIGTERM or SIGINT, or until the socket file is removed or
    // replaced; then removes the socket and the window lock files beside it when the socket is
    // still this server's.
    void serve();

    // Takes a connected socket as a client of process, as the serve loop does for every
    // connection it accepts; the server owns the socket from now on.
    void admit(int socket, pid_t process);
    // Reads and answers what the clients sent, waiting at most timeout_ms for anything to
    // arrive. False once a stop request was served.
    bool step(int timeout_ms);

  private:
    std::unique_ptr<server_state> state_;
};

} // namespace desktop::server_side

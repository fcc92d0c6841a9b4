// qvdesk: the desktop server of one user session, and its control command.
//
//   qvdesk start   start the server in the background; returns once it accepts clients
//   qvdesk run     run the server in the foreground (until stop, SIGTERM or SIGINT)
//   qvdesk stop    end the running server
//   qvdesk list    print the window tree
//
// The socket is $QVDESKTOP, or $XDG_RUNTIME_DIR/qvdesk/desktop.sock, or
// /tmp/qvdesk-UID/desktop.sock. Exit status 0 on success, 1 on failure, 2 on bad usage.
#include "desktop/desktop.h"
#include "desktop/internal.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using desktop::window;
using desktop::detail::message;
namespace wire = desktop::wire;

// A message the client's queue had no room for yet, with its own copy of any descriptor.
struct pending_message {
    wire::header head;
    std::string payload;
    int descriptor;
};

// The most messages waiting for one client; a client that lets more pile up is dropped.
constexpr size_t outbox_limit = 256;

struct client {
    int socket = -1;
    pid_t process = 0;
    pid_t thread = 0;
    uint32_t registration = 0; // 0 until hello
    std::deque<pending_message> outbox;
    bool broken = false;
};

struct window_record {
    window parent = 0;
    uint16_t id = 0;
    uint32_t kind = 0;
    std::string text;
    uint32_t owner = 0; // registration; 0 for the desktop window
    bool visible = true;
    bool minimized = false;
    std::vector<window> children; // oldest first
};

struct server_state {
    int listener = -1;
    std::string path;
    ino_t socket_inode = 0;
    std::vector<client> clients;
    std::map<window, window_record> windows;
    std::set<std::pair<uint32_t, uint32_t>> channels; // (requester, owner) already joined
    window next_window = desktop::desktop_window + 1;
    uint32_t next_registration = 1;
    bool stopping = false;
};

volatile sig_atomic_t signalled = 0;

void on_signal(int) {
    signalled = 1;
}

std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The socket's folder must be this user's alone: creating it when missing, refusing it when
// anyone else may enter or change it.
std::string check_folder(const std::string &folder) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return "cannot create " + folder + ": " + std::strerror(errno);
    struct stat status;
    if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return folder + " is not a folder";
    if (status.st_uid != getuid() || (status.st_mode & 077) != 0)
        return folder + " is not private to this user (it must be owned by the user, mode 0700)";
    return {};
}

// Binds the socket; holds a lock beside it for the server's life so that two servers never share
// a path and a socket left by a crashed server can be replaced.
std::string open_listener(server_state &server) {
    server.path = desktop::detail::socket_path();
    // The server leaves its folder; a relative path must still name the same socket.
    if (server.path.front() != '/') {
        char here[4096];
        if (getcwd(here, sizeof here))
            server.path = std::string(here) + "/" + server.path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (server.path.size() >= sizeof address.sun_path)
        return "socket path too long: " + server.path;
    if (std::string problem = check_folder(folder_of(server.path)); !problem.empty())
        return problem;
    std::string lock_path = server.path + ".lock";
    int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0)
        return "cannot open " + lock_path + ": " + std::strerror(errno);
    if (flock(lock, LOCK_EX | LOCK_NB) != 0)
        return "a desktop already runs at " + server.path;
    unlink(server.path.c_str());
    std::memcpy(address.sun_path, server.path.data(), server.path.size());
    server.listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (server.listener < 0 ||
        bind(server.listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(server.listener, 128) != 0)
        return "cannot listen at " + server.path + ": " + std::strerror(errno);
    struct stat status;
    if (stat(server.path.c_str(), &status) == 0)
        server.socket_inode = status.st_ino;
    server.windows[desktop::desktop_window] = window_record{};
    return {};
}

client *find_registration(server_state &server, uint32_t registration) {
    for (client &c : server.clients)
        if (c.registration == registration && registration != 0)
            return &c;
    return nullptr;
}

void subtree(const server_state &server, window top, std::vector<window> &out) {
    out.push_back(top);
    for (window child : server.windows.at(top).children)
        subtree(server, child, out);
}

std::vector<window> destroy_subtree(server_state &server, window top) {
    std::vector<window> gone;
    subtree(server, top, gone);
    auto &siblings = server.windows.at(server.windows.at(top).parent).children;
    std::erase(siblings, top);
    for (window w : gone)
        server.windows.erase(w);
    return gone;
}

std::string handles_payload(const std::vector<window> &handles) {
    std::string payload(handles.size() * sizeof(window), '\0');
    if (!handles.empty())
        std::memcpy(payload.data(), handles.data(), payload.size());
    return payload;
}

std::string printable(const std::string &text) {
    std::string out;
    for (unsigned char c : text.substr(0, 200)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return text.size() > 200 ? out + "..." : out;
}

void list_rows(server_state &server, window w, int depth, std::string &out) {
    const window_record &record = server.windows.at(w);
    std::string row(static_cast<size_t>(depth) * 2, ' ');
    if (w == desktop::desktop_window) {
        row += "window 1 desktop\n";
    } else {
        client *owner = find_registration(server, record.owner);
        char head[160];
        std::snprintf(head, sizeof head, "window %u id %u process %d %s %s%s \"", w, record.id,
                      owner ? owner->process : 0, record.visible ? "visible" : "hidden",
                      record.minimized ? "minimized" : "normal",
                      record.kind == static_cast<uint32_t>(desktop::kind::editor) ? " editor" : "");
        row += head + printable(record.text) + "\"\n";
    }
    out += row;
    for (window child : record.children)
        list_rows(server, child, depth + 1, out);
}

// The server never waits for a client: what its queue cannot take now waits in the outbox, in
// order, until the client reads.
void deliver(client &c, const wire::header &head, std::string_view payload = {},
             int descriptor = -1) {
    if (c.broken)
        return;
    if (c.outbox.empty()) {
        int error = desktop::detail::send_message(c.socket, head, payload, descriptor, false);
        if (error == 0)
            return;
        if (error != EAGAIN) {
            c.broken = true;
            return;
        }
    }
    if (c.outbox.size() >= outbox_limit) {
        c.broken = true;
        return;
    }
    int copy = descriptor >= 0 ? fcntl(descriptor, F_DUPFD_CLOEXEC, 0) : -1;
    c.outbox.push_back({head, std::string(payload), copy});
}

void flush_outbox(client &c) {
    while (!c.outbox.empty() && !c.broken) {
        pending_message &next = c.outbox.front();
        int error = desktop::detail::send_message(c.socket, next.head, next.payload,
                                                  next.descriptor, false);
        if (error == EAGAIN)
            return;
        if (error != 0)
            c.broken = true;
        if (next.descriptor >= 0)
            close(next.descriptor);
        c.outbox.pop_front();
    }
}

bool thread_of(pid_t process, pid_t thread) {
    std::string task = "/proc/" + std::to_string(process) + "/task/" + std::to_string(thread);
    struct stat status;
    return stat(task.c_str(), &status) == 0;
}

// Joins requester and the owner of a window (or a thread of a process) with a channel of
// their own; the owner learns of it before the requester can use it.
void connect_peer(server_state &server, client &requester, const message &in, wire::header &reply,
                  int *descriptor) {
    client *owner = nullptr;
    if (in.head.window != 0) {
        auto it = server.windows.find(in.head.window);
        if (it == server.windows.end() || it->second.owner == 0) {
            reply.status = desktop::error_no_window;
            return;
        }
        owner = find_registration(server, it->second.owner);
    } else {
        // Of a process's threads, one that owns windows is one that serves requests.
        for (client &c : server.clients) {
            if (c.registration == 0 || c.process != static_cast<pid_t>(in.head.param1))
                continue;
            bool serving =
                std::any_of(server.windows.begin(), server.windows.end(), [&c](const auto &entry) {
                    return entry.second.owner == c.registration;
                });
            if (!owner || serving)
                owner = &c;
            if (serving)
                break;
        }
    }
    if (!owner) {
        reply.status = desktop::error_no_window;
        return;
    }
    reply.param3 = owner->registration;
    if (owner == &requester) {
        reply.param1 = 2;
        return;
    }
    if (server.channels.count({requester.registration, owner->registration}))
        return;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        reply.status = desktop::error_refused;
        return;
    }
    wire::header push{};
    push.code = wire::peer_attach;
    push.param1 = requester.registration;
    deliver(*owner, push, {}, ends[1]);
    close(ends[1]);
    server.channels.insert({requester.registration, owner->registration});
    reply.param1 = 1;
    *descriptor = ends[0];
}

bool owns(const client &c, const window_record &record) {
    return record.owner == c.registration;
}

// Answers one message of a client.
void handle(server_state &server, client &c, const message &in) {
    wire::header reply{};
    reply.code = in.head.code | wire::reply_flag;
    reply.window = in.head.window;
    std::string payload;
    int descriptor = -1;
    auto found = server.windows.find(in.head.window);
    bool exists = found != server.windows.end();
    if (c.registration == 0 && in.head.code != wire::hello) {
        reply.status = desktop::error_no_desktop;
    } else {
        switch (in.head.code) {
        case wire::hello:
            if (c.registration != 0 || !thread_of(c.process, static_cast<pid_t>(in.head.param1))) {
                reply.status = desktop::error_refused;
                break;
            }
            c.thread = static_cast<pid_t>(in.head.param1);
            c.registration = server.next_registration++;
            reply.param1 = c.registration;
            break;
        case wire::create:
            if (!exists || (in.head.window != desktop::desktop_window && !owns(c, found->second)) ||
                in.head.param2 > static_cast<uint32_t>(desktop::kind::editor) ||
                in.head.param1 > 0xffff) {
                reply.status = exists ? desktop::error_refused : desktop::error_no_window;
                break;
            } else {
                window made = server.next_window++;
                window_record record;
                record.parent = in.head.window;
                record.id = static_cast<uint16_t>(in.head.param1);
                record.kind = in.head.param2;
                record.text = in.payload;
                record.owner = c.registration;
                server.windows[made] = record;
                server.windows[in.head.window].children.push_back(made);
                reply.window = made;
            }
            break;
        case wire::destroy:
            if (!exists || !owns(c, found->second))
                reply.status = exists ? desktop::error_refused : desktop::error_no_window;
            else
                payload = handles_payload(destroy_subtree(server, in.head.window));
            break;
        case wire::children:
        case wire::text:
        case wire::identifier:
        case wire::state:
        case wire::from_id:
            if (!exists) {
                reply.status = desktop::error_no_window;
            } else if (in.head.code == wire::children) {
                payload = handles_payload(found->second.children);
            } else if (in.head.code == wire::text) {
                payload = found->second.text;
            } else if (in.head.code == wire::identifier) {
                reply.param1 = found->second.id;
            } else if (in.head.code == wire::state) {
                reply.param1 = found->second.visible;
                reply.param2 = found->second.minimized;
            } else {
                reply.window = 0;
                for (window child : found->second.children)
                    if (server.windows.at(child).id == in.head.param1) {
                        reply.window = child;
                        break;
                    }
            }
            break;
        case wire::set_state:
            if (!exists || !owns(c, found->second)) {
                reply.status = exists ? desktop::error_refused : desktop::error_no_window;
            } else {
                found->second.visible = in.head.param1 != 0;
                found->second.minimized = in.head.param2 != 0;
            }
            break;
        case wire::owner:
            if (!exists || found->second.owner == 0) {
                reply.status = desktop::error_no_window;
            } else if (client *owner = find_registration(server, found->second.owner)) {
                reply.param1 = static_cast<uint32_t>(owner->process);
                reply.param2 = static_cast<uint32_t>(owner->thread);
                reply.param3 = owner->registration;
            } else {
                reply.status = desktop::error_process_gone;
            }
            break;
        case wire::connect:
            connect_peer(server, c, in, reply, &descriptor);
            break;
        case wire::list:
            list_rows(server, desktop::desktop_window, 0, payload);
            break;
        case wire::stop:
            server.stopping = true;
            break;
        default:
            reply.status = desktop::error_refused;
            break;
        }
    }
    deliver(c, reply, payload, descriptor);
    if (descriptor >= 0)
        close(descriptor);
}

// A client that leaves takes its windows and its channels with it.
void drop_client(server_state &server, size_t index) {
    client gone = std::move(server.clients[index]);
    close(gone.socket);
    for (pending_message &left : gone.outbox)
        if (left.descriptor >= 0)
            close(left.descriptor);
    server.clients.erase(server.clients.begin() + static_cast<long>(index));
    if (gone.registration == 0)
        return;
    std::vector<window> tops;
    for (const auto &[handle, record] : server.windows)
        if (record.owner == gone.registration)
            tops.push_back(handle);
    for (window top : tops)
        if (server.windows.count(top))
            destroy_subtree(server, top);
    std::erase_if(server.channels, [&gone](const auto &pair) {
        return pair.first == gone.registration || pair.second == gone.registration;
    });
}

void accept_clients(server_state &server) {
    for (;;) {
        int socket = accept4(server.listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            return;
        ucred peer{};
        socklen_t size = sizeof peer;
        // Only the user who started the desktop gets in, whatever the folder's mode allows.
        if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            peer.uid != getuid()) {
            close(socket);
            continue;
        }
        client joined;
        joined.socket = socket;
        joined.process = peer.pid;
        server.clients.push_back(std::move(joined));
    }
}

bool socket_still_ours(const server_state &server) {
    struct stat status;
    return stat(server.path.c_str(), &status) == 0 && status.st_ino == server.socket_inode;
}

void serve(server_state &server) {
    sigset_t blocked, original;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, &original);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    while (!server.stopping && !signalled) {
        std::vector<pollfd> watched{{server.listener, POLLIN, 0}};
        for (const client &c : server.clients)
            watched.push_back(
                {c.socket, static_cast<short>(POLLIN | (c.outbox.empty() ? 0 : POLLOUT)), 0});
        timespec tick{1, 0};
        int ready = ppoll(watched.data(), watched.size(), &tick, &original);
        if (ready < 0 && errno != EINTR)
            break;
        // A desktop whose socket was removed or replaced can never be reached again.
        if (ready == 0 && !socket_still_ours(server))
            break;
        if (ready <= 0)
            continue;
        for (size_t i = server.clients.size(); i-- > 0;) {
            if (watched[i + 1].revents & POLLOUT)
                flush_outbox(server.clients[i]);
            if (server.clients[i].broken) {
                drop_client(server, i);
                continue;
            }
            if (!(watched[i + 1].revents & ~POLLOUT))
                continue;
            message in;
            int got = desktop::detail::receive_message(server.clients[i].socket, in, false);
            if (got == -EAGAIN || got == -EINTR)
                continue;
            if (got <= 0) {
                drop_client(server, i);
                continue;
            }
            if (in.descriptor >= 0)
                close(in.descriptor);
            handle(server, server.clients[i], in);
        }
        // Pushes may have broken clients other than the one served.
        for (size_t i = server.clients.size(); i-- > 0;)
            if (server.clients[i].broken)
                drop_client(server, i);
        if (watched[0].revents)
            accept_clients(server);
    }
    if (socket_still_ours(server))
        unlink(server.path.c_str());
}

int fail(const std::string &problem) {
    std::fprintf(stderr, "qvdesk: %s\n", problem.c_str());
    return 1;
}

int run_foreground() {
    server_state server;
    if (std::string problem = open_listener(server); !problem.empty())
        return fail(problem);
    serve(server);
    return 0;
}

// Forks the server off in a session of its own; the starter waits until it listens, or for the
// reason it cannot.
int start_background() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return fail("cannot start the server");
    pid_t middle = fork();
    if (middle == 0) {
        setsid();
        if (fork() != 0)
            _exit(0);
        close(ready[0]);
        server_state server;
        std::string problem = open_listener(server);
        // Standard streams go first, so that whoever waits for the starter's output is not
        // kept waiting by the server.
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::string word = problem.empty() ? std::string("ready") : problem;
        ssize_t ignored = write(ready[1], word.data(), word.size());
        (void)ignored;
        if (!problem.empty() || chdir("/") != 0)
            _exit(1);
        close(ready[1]);
        serve(server);
        _exit(0);
    }
    close(ready[1]);
    if (middle > 0)
        waitpid(middle, nullptr, 0);
    std::string answer;
    char chunk[512];
    ssize_t got;
    while ((got = read(ready[0], chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            answer.append(chunk, static_cast<size_t>(got));
    close(ready[0]);
    if (answer == "ready")
        return 0;
    return fail(answer.empty() ? "the server did not start" : answer);
}

// Connects as a plain client for the control commands.
int control(uint32_t code, std::string *payload) {
    // The control commands speak the protocol directly; the library has no call for them.
    std::string path = desktop::detail::socket_path();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    int socket = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (socket < 0 || connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return fail("no desktop runs at " + path);
    wire::header head{};
    head.code = wire::hello;
    head.param1 = static_cast<uint32_t>(gettid());
    message reply;
    if (desktop::detail::send_message(socket, head) != 0 ||
        desktop::detail::receive_message(socket, reply) != 1 || reply.head.status != 0)
        return fail("the desktop at " + path + " refused this client");
    head.code = code;
    if (desktop::detail::send_message(socket, head) != 0 ||
        desktop::detail::receive_message(socket, reply) != 1 || reply.head.status != 0)
        return fail("the desktop at " + path + " did not answer");
    if (payload)
        *payload = reply.payload;
    if (code == wire::stop)
        // The server closes every connection as it ends.
        while (desktop::detail::receive_message(socket, reply) > 0) {
        }
    close(socket);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::string command = argc == 2 ? argv[1] : "";
    if (command == "start")
        return start_background();
    if (command == "run")
        return run_foreground();
    if (command == "stop")
        return control(wire::stop, nullptr);
    if (command == "list") {
        std::string tree;
        int status = control(wire::list, &tree);
        if (status == 0)
            std::fwrite(tree.data(), 1, tree.size(), stdout);
        return status;
    }
    std::fprintf(stderr, "usage: qvdesk start|run|stop|list\n");
    return 2;
}

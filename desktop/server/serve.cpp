// The serve loop: the listening socket, accepting clients, reading their messages and sending
// what they are owed without ever waiting for one of them.
#include "desktop/server/server.h"
#include "desktop/server/state.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace desktop::server_side {
namespace {

using detail::message;
using std::chrono::steady_clock;

// How long accepting rests when not even the reserve descriptor can be had again.
constexpr auto accept_pause = std::chrono::milliseconds(100);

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

void flush_outbox(client &c) {
    if (!c.broken && c.outbox.flush(c.socket) < 0)
        c.broken = true;
}

// Sends as much of a listing as the client's queue takes now. Every piece but the last says
// that more follow.
void pump_listing(const server_state &server, client &c) {
    listing *list = c.listing_in_progress.get();
    while (list && !c.broken && c.outbox.empty()) {
        while (list->pending.size() < wire::max_payload && list->next < list->rows.size())
            tree_row_text(server, list->rows[list->next++], list->pending);
        bool last = list->next == list->rows.size() && list->pending.size() <= wire::max_payload;
        wire::header piece{};
        piece.code = wire::list | wire::reply_flag;
        piece.param1 = last ? 0 : 1;
        size_t size = std::min<size_t>(list->pending.size(), wire::max_payload);
        int error = detail::send_message(
            c.socket, piece, std::string_view(list->pending).substr(0, size), -1, false);
        if (error == -EAGAIN)
            return;
        if (error != 0) {
            c.broken = true;
            return;
        }
        list->pending.erase(0, size);
        if (last) {
            c.listing_in_progress.reset();
            list = nullptr;
        }
    }
}

// A client that leaves takes its windows and its channels with it.
void drop_client(server_state &server, size_t index) {
    std::unique_ptr<client> gone = std::move(server.clients[index]);
    server.clients.erase(server.clients.begin() + static_cast<long>(index));
    close(gone->socket);
    gone->outbox.clear();
    if (gone->registration == 0)
        return;
    tree_drop_owner(server, *gone);
    server.registered.erase(gone->registration);
    std::erase_if(server.channels, [&gone](const auto &pair) {
        return pair.first == gone->registration || pair.second == gone->registration;
    });
}

void open_reserve(server_state &server) {
    if (server.reserve < 0)
        server.reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void accept_clients(server_state &server) {
    for (;;) {
        int socket = accept4(server.listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM)
                return;
            // Out of descriptors: the waiting connection is taken on the reserve and closed at
            // once, so that it fails now instead of staying ready (and the loop spinning).
            if (server.reserve >= 0) {
                close(server.reserve);
                server.reserve = -1;
                int refused = accept4(server.listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (refused >= 0)
                    close(refused);
                open_reserve(server);
            }
            if (server.reserve < 0)
                server.accept_paused_until = steady_clock::now() + accept_pause;
            return;
        }
        pid_t process = 0;
        if (detail::peer_of_this_user(socket, &process) != 0) {
            close(socket);
            continue;
        }
        auto joined = std::make_unique<client>();
        joined->socket = socket;
        joined->process = process;
        server.clients.push_back(std::move(joined));
    }
}

bool socket_still_ours(const server_state &server) {
    struct stat status;
    return lstat(server.path.c_str(), &status) == 0 && status.st_ino == server.socket_inode &&
           status.st_dev == server.socket_device;
}

bool reading(const client &c) {
    // A client being sent a listing has nothing to say until it has all of it.
    return !c.listing_in_progress;
}

bool writing(const client &c) {
    return !c.outbox.empty() || c.listing_in_progress;
}

// One round of the loop; false when the server is to end.
bool serve_round(server_state &server, int timeout_ms, const sigset_t *mask) {
    std::vector<pollfd> watched;
    watched.reserve(server.clients.size() + 1);
    for (const auto &c : server.clients)
        watched.push_back(
            {c->socket,
             static_cast<short>((reading(*c) ? POLLIN : 0) | (writing(*c) ? POLLOUT : 0)), 0});
    auto now = steady_clock::now();
    bool accepting = server.listener >= 0 && now >= server.accept_paused_until;
    if (server.listener >= 0 && !accepting) {
        auto rest =
            std::chrono::duration_cast<std::chrono::milliseconds>(server.accept_paused_until - now)
                .count() +
            1;
        timeout_ms =
            timeout_ms < 0 ? static_cast<int>(rest) : std::min(timeout_ms, static_cast<int>(rest));
    }
    watched.push_back({accepting ? server.listener : -1, POLLIN, 0});
    timespec tick{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    int ready = ppoll(watched.data(), watched.size(), timeout_ms < 0 ? nullptr : &tick, mask);
    if (ready < 0 && errno != EINTR)
        return false;
    // A desktop whose socket was removed or replaced can never be reached again. Looked at on
    // every round, since clients that keep it busy would otherwise keep it alive unreachable.
    if (server.listener >= 0 && !socket_still_ours(server))
        return false;
    if (ready <= 0)
        return true;
    size_t count = server.clients.size();
    for (size_t i = count; i-- > 0;) {
        client &c = *server.clients[i];
        short events = watched[i].revents;
        if (events & POLLOUT) {
            flush_outbox(c);
            pump_listing(server, c);
        }
        if (c.broken) {
            drop_client(server, i);
            continue;
        }
        if (!(events & (POLLIN | POLLHUP | POLLERR)))
            continue;
        if (!reading(c)) {
            if (events & (POLLHUP | POLLERR))
                drop_client(server, i);
            continue;
        }
        message in;
        int got = detail::receive_message(c.socket, in, false);
        if (got == -EAGAIN || got == -EINTR)
            continue;
        if (got <= 0) {
            drop_client(server, i);
            continue;
        }
        if (in.descriptor >= 0)
            close(in.descriptor);
        handle(server, c, in);
        pump_listing(server, c);
        if (server.stopping)
            return false;
    }
    // Pushes may have broken clients other than the one served.
    for (size_t i = server.clients.size(); i-- > 0;)
        if (server.clients[i]->broken)
            drop_client(server, i);
    if (accepting && watched.back().revents)
        accept_clients(server);
    return true;
}

} // namespace

void deliver(client &c, const wire::header &head, std::string_view payload, int descriptor) {
    if (c.broken)
        return;
    // A client that lets its queue fill up is dropped, as one whose socket broke.
    if (c.outbox.deliver(c.socket, head, payload, descriptor) < 0)
        c.broken = true;
}

size_t window_limit_from(const char *setting) {
    std::string_view digits = setting ? setting : "";
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return window_limit;
    // Held just above the default, so that no number of digits overflows.
    size_t limit = 0;
    for (char digit : digits)
        limit = std::min(limit * 10 + static_cast<size_t>(digit - '0'), window_limit + 1);
    return limit >= 1 && limit <= window_limit ? limit : window_limit;
}

server::server() : state_(std::make_unique<server_state>()) {
    state_->window_limit = window_limit_from(secure_getenv("QVDESKTOP_WINDOW_LIMIT"));
    tree_start(*state_);
}

server::~server() {
    for (const auto &c : state_->clients) {
        close(c->socket);
        c->outbox.clear();
    }
    for (int descriptor : {state_->listener, state_->lock, state_->reserve})
        if (descriptor >= 0)
            close(descriptor);
}

// Holds a lock beside the socket for the server's life so that two servers never share a path,
// and a socket left by a crashed server can be replaced.
std::string server::listen(const std::string &path) {
    server_state &server = *state_;
    server.path = path;
    // The server leaves its folder; a relative path must still name the same socket.
    if (server.path.empty() || server.path.front() != '/') {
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
    // Only a socket is ever replaced: whatever else lies at the path is someone's file.
    struct stat status;
    if (lstat(server.path.c_str(), &status) == 0 && !S_ISSOCK(status.st_mode))
        return server.path + " exists and is not a socket";
    std::string lock_path = server.path + ".lock";
    server.lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (server.lock < 0)
        return "cannot open " + lock_path + ": " + std::strerror(errno);
    if (flock(server.lock, LOCK_EX | LOCK_NB) != 0)
        return "a desktop already runs at " + server.path;
    // Checked again under the lock: the socket of a server that crashed goes, nothing else.
    if (lstat(server.path.c_str(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode))
            return server.path + " exists and is not a socket";
        unlink(server.path.c_str());
    }
    std::memcpy(address.sun_path, server.path.data(), server.path.size());
    server.listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (server.listener < 0 ||
        bind(server.listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(server.listener, 128) != 0)
        return "cannot listen at " + server.path + ": " + std::strerror(errno);
    if (lstat(server.path.c_str(), &status) == 0) {
        server.socket_inode = status.st_ino;
        server.socket_device = status.st_dev;
    }
    open_reserve(server);
    // What a server that crashed left beside the socket goes now, before anyone is told that
    // this one listens.
    server.window_locks_to_sweep = true;
    sweep_window_locks(server, false);
    return {};
}

void server::serve() {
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
    for (;;) {
        int wait_ms = state_->window_locks_to_sweep ? window_lock_retry_ms : 1000;
        if (signalled || !serve_round(*state_, wait_ms, &original))
            break;
        sweep_window_locks(*state_, false);
    }
    // A socket that is someone else's now may have window locks of theirs beside it.
    if (socket_still_ours(*state_)) {
        unlink(state_->path.c_str());
        sweep_window_locks(*state_, true);
    }
}

void server::admit(int socket, pid_t process) {
    auto joined = std::make_unique<client>();
    joined->socket = socket;
    joined->process = process;
    state_->clients.push_back(std::move(joined));
}

bool server::step(int timeout_ms) {
    return serve_round(*state_, timeout_ms, nullptr) && !state_->stopping;
}

} // namespace desktop::server_side

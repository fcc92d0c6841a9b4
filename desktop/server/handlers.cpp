// One handler per request of a client to the server.
#include "desktop/server/server.h"
#include "desktop/server/state.h"

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace desktop::server_side {
namespace {

using detail::message;

// What one handler gives back: the reply's header, filled in place, plus these.
struct answer {
    std::string payload;
    int descriptor = -1; // sent with the reply, then closed
};

// The kernel lists a process's threads under /proc, so process 500 with thread 502 passes only
// while /proc/500/task/502 exists. A client thus cannot register a thread of another process.
bool thread_of(pid_t process, pid_t thread) {
    std::string task = "/proc/" + std::to_string(process) + "/task/" + std::to_string(thread);
    struct stat status;
    return stat(task.c_str(), &status) == 0;
}

// The handles go out as raw bytes with no count before them: their number is the payload's size
// divided by sizeof(window).
std::string handles_payload(const std::vector<window> &handles) {
    std::string payload(handles.size() * sizeof(window), '\0');
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!handles.empty())
        std::memcpy(payload.data(), handles.data(), payload.size());
    return payload;
}

client *find_registration(server_state &server, uint32_t registration) {
    auto found = server.registered.find(registration);
    return found == server.registered.end() ? nullptr : found->second;
}

// The window the message names, or null with the reply's status set.
window_record *target(server_state &server, const message &in, wire::header &reply) {
    auto found = server.windows.find(in.head.window);
    if (found == server.windows.end()) {
        reply.status = error_no_window;
        return nullptr;
    }
    // An unordered_map keeps its elements in place when others are added, so the pointer holds
    // until this window itself is erased.
    return &found->second;
}

// The window the message names when c owns it, or null with the reply's status set.
window_record *owned_target(server_state &server, const client &c, const message &in,
                            wire::header &reply) {
    window_record *record = target(server, in, reply);
    // The desktop window has owner 0 and a registered client never matches that, so requests that
    // need ownership are refused for it too.
    if (record && record->owner != c.registration) {
        reply.status = error_refused;
        return nullptr;
    }
    return record;
}

void on_hello(server_state &server, client &c, const message &in, wire::header &reply, answer &) {
    // A connection registers once. Its process was set when the connection was taken, so only the
    // thread is the client's own claim and needs checking.
    if (c.registration != 0 || !thread_of(c.process, static_cast<pid_t>(in.head.param1))) {
        reply.status = error_refused;
        return;
    }
    c.thread = static_cast<pid_t>(in.head.param1);
    c.registration = server.next_registration++;
    // The map borrows the pointer: server.clients owns the client, and drop_client takes the entry
    // out again. Clients are held by unique_ptr, so their address survives growth of that vector.
    server.registered[c.registration] = &c;
    reply.param1 = c.registration;
}

void on_create(server_state &server, client &c, const message &in, wire::header &reply, answer &) {
    // Any registered client may create directly below the desktop window, which none of them owns;
    // below another window only that window's owner may.
    window_record *parent = in.head.window == desktop_window ? target(server, in, reply)
                                                             : owned_target(server, c, in, reply);
    if (!parent)
        return;
    // The id must fit 16 bits because the cast below would cut it: 0x10000 would silently become
    // 0. Kinds above editor are refused here, before they reach the tree.
    if (in.head.param2 > static_cast<uint32_t>(kind::editor) || in.head.param1 > 0xffff ||
        c.window_count >= server.window_limit) {
        reply.status = error_refused;
        return;
    }
    reply.window = tree_create(server, c, in.head.window, static_cast<uint16_t>(in.head.param1),
                               in.head.param2, in.payload);
}

void on_destroy(server_state &server, client &c, const message &in, wire::header &reply,
                answer &out) {
    if (owned_target(server, c, in, reply))
        out.payload = handles_payload(tree_destroy(server, in.head.window));
}

// Siblings are in creation order, so their handles rise: a piece is found by the last handle
// of the one before, whatever was destroyed since.
void on_children(server_state &server, client &, const message &in, wire::header &reply,
                 answer &out) {
    // param1 is the last handle the client already has (0 to start) and param3 an upper bound that
    // is itself left out, with 0 for no bound. With children 5, 8, 12 and 15, param1 = 5 and
    // param3 = 15 give 8 and 12.
    window_record *record = target(server, in, reply);
    if (!record)
        return;
    constexpr size_t per_reply = wire::max_payload / sizeof(window);
    std::vector<window> piece;
    for (window w = record->first_child; w != 0; w = server.windows.at(w).next_sibling) {
        if (w <= in.head.param1)
            continue;
        if (in.head.param3 != 0 && w >= in.head.param3)
            break;
        // Reached only when one more matching child exists, so param1 = 1 means that more follow;
        // exactly per_reply children leave it 0.
        if (piece.size() == per_reply) {
            reply.param1 = 1;
            break;
        }
        piece.push_back(w);
    }
    // Sent back as param3 with the later requests, this keeps children created after this piece
    // out of the answer.
    reply.param2 = server.next_window;
    out.payload = handles_payload(piece);
}

void on_text(server_state &server, client &, const message &in, wire::header &reply, answer &out) {
    if (window_record *record = target(server, in, reply))
        out.payload = record->text;
}

void on_identifier(server_state &server, client &, const message &in, wire::header &reply,
                   answer &) {
    if (window_record *record = target(server, in, reply))
        reply.param1 = record->id;
}

void on_from_id(server_state &server, client &, const message &in, wire::header &reply, answer &) {
    window_record *record = target(server, in, reply);
    if (!record)
        return;
    // handle has filled in the window asked about, so it must be cleared, or a search without a
    // match would seem to have found the parent.
    reply.window = 0;
    // Only direct children are looked at, oldest first; when several share an id, the oldest one
    // wins.
    for (window w = record->first_child; w != 0; w = server.windows.at(w).next_sibling)
        if (server.windows.at(w).id == in.head.param1) {
            reply.window = w;
            break;
        }
}

void on_state(server_state &server, client &, const message &in, wire::header &reply, answer &) {
    if (window_record *record = target(server, in, reply)) {
        // These are the window's own flags; a hidden or minimized parent does not show in them.
        reply.param1 = record->visible;
        reply.param2 = record->minimized;
    }
}

void on_set_state(server_state &server, client &c, const message &in, wire::header &reply,
                  answer &) {
    if (window_record *record = owned_target(server, c, in, reply)) {
        // Both flags are overwritten by each request, so a client that changes one must send the
        // present value of the other.
        record->visible = in.head.param1 != 0;
        record->minimized = in.head.param2 != 0;
    }
}

void on_owner(server_state &server, client &, const message &in, wire::header &reply, answer &) {
    window_record *record = target(server, in, reply);
    if (!record)
        return;
    if (record->owner == 0) {
        reply.status = error_no_window;
    } else if (client *owner = find_registration(server, record->owner)) {
        // The process was recorded with the connection, the thread was given in hello and checked
        // there.
        reply.param1 = static_cast<uint32_t>(owner->process);
        reply.param2 = static_cast<uint32_t>(owner->thread);
        reply.param3 = owner->registration;
    } else {
        reply.status = error_process_gone;
    }
}

// Joins the requester and the owner of a window (or a thread of a process) with a channel of
// their own; the owner learns of it before the requester can use it.
void on_connect(server_state &server, client &requester, const message &in, wire::header &reply,
                answer &out) {
    client *owner = nullptr;
    if (in.head.window != 0) {
        window_record *record = target(server, in, reply);
        if (!record)
            return;
        // For the desktop window this looks up registration 0, finds nobody and ends in
        // error_no_window below.
        owner = find_registration(server, record->owner);
    } else {
        // Of a process's threads, one that owns windows is one that serves requests.
        for (const auto &c : server.clients) {
            if (c->registration == 0 || c->process != static_cast<pid_t>(in.head.param1))
                continue;
            // The first registered client of the process is kept as a fallback until one with
            // windows turns up: with window counts 0, 0 and 3, the first is taken, the second
            // passed over and the third chosen.
            if (!owner || c->window_count > 0)
                owner = c.get();
            if (c->window_count > 0)
                break;
        }
    }
    if (!owner) {
        reply.status = error_no_window;
        return;
    }
    reply.param3 = owner->registration;
    if (owner == &requester) {
        // param1 tells the outcomes apart: 2 when the requester is itself the owner, 1 when a new
        // channel comes with the reply, 0 when the two were joined before.
        reply.param1 = 2;
        return;
    }
    // The pair has a direction: (3, 5) does not stand for (5, 3), so each side can have a channel
    // it asked for.
    if (server.channels.count({requester.registration, owner->registration}))
        return;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        reply.status = error_refused;
        return;
    }
    wire::header push{};
    push.code = wire::peer_attach;
    push.param1 = requester.registration;
    deliver(*owner, push, {}, ends[1]);
    close(ends[1]);
    // Noted only once the socket pair exists, so a request that failed above can be tried again.
    server.channels.insert({requester.registration, owner->registration});
    reply.param1 = 1;
    out.descriptor = ends[0];
}

// The reply goes out in pieces as the client reads them (serve.cpp).
void on_list(server_state &server, client &c, const message &, wire::header &, answer &) {
    // While this is set, handle sends no reply of its own and the serve loop reads nothing more
    // from the client; pump_listing clears it after the last piece.
    c.listing_in_progress = std::make_unique<listing>();
    c.listing_in_progress->rows = tree_rows(server);
}

void on_stop(server_state &server, client &, const message &, wire::header &, answer &) {
    // The serve loop looks at this only after handle returns, so the stop request still gets its
    // reply handed to deliver.
    server.stopping = true;
}

using handler = void (*)(server_state &, client &, const message &, wire::header &, answer &);

struct route {
    uint32_t code;
    handler serve;
};

constexpr route routes[] = {
    {wire::hello, on_hello},       {wire::create, on_create},   {wire::destroy, on_destroy},
    {wire::children, on_children}, {wire::text, on_text},       {wire::identifier, on_identifier},
    {wire::from_id, on_from_id},   {wire::state, on_state},     {wire::set_state, on_set_state},
    {wire::owner, on_owner},       {wire::connect, on_connect}, {wire::list, on_list},
    {wire::stop, on_stop},
};

} // namespace

void handle(server_state &server, client &c, const message &in) {
    // Everything starts at zero, so a field that a handler leaves alone goes out as 0.
    wire::header reply{};
    reply.code = in.head.code | wire::reply_flag;
    reply.window = in.head.window;
    answer out;
    handler serve = nullptr;
    for (const route &r : routes)
        if (r.code == in.head.code)
            serve = r.serve;
    // Checked before the code itself, so an unregistered client gets error_no_desktop even for a
    // code that no route has.
    if (c.registration == 0 && in.head.code != wire::hello)
        reply.status = error_no_desktop;
    else if (!serve)
        reply.status = error_refused;
    else
        serve(server, c, in, reply, out);
    if (!c.listing_in_progress)
        deliver(c, reply, out.payload, out.descriptor);
    // Closed here whatever became of the reply, so a handler that sets a descriptor must not close
    // it or keep using it.
    if (out.descriptor >= 0)
        close(out.descriptor);
}

} // namespace desktop::server_side

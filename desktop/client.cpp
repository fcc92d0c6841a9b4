// The client library: one connection to the server per registered thread, direct peer channels
// to the threads that own the windows this thread sends requests to.
#include "desktop/desktop.h"
#include "desktop/internal.h"
#include "host/host.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace desktop {
namespace {

using detail::message;

struct owned_window {
    kind window_kind = kind::plain;
    bool visible = true;
    bool minimized = false;
    detail::editor_state editor;
};

// The most replies waiting for one requester; a requester that lets more pile up is dropped.
constexpr size_t reply_backlog_limit = 256;

// A channel on which another thread sends requests to this thread's windows. Replies its
// requester has no room for yet wait here: the owner never waits for a requester.
struct incoming_channel {
    int socket;
    uint32_t requester;
    std::deque<wire::header> unsent = {};
};

struct enumeration {
    uint32_t handle;
    std::vector<window> windows;
    size_t next = 0;
};

struct session_state {
    int server = -1;
    uint32_t registration = 0;
    uint32_t queue = 0;
    std::map<window, owned_window> windows;
    std::vector<incoming_channel> incoming;
    std::map<uint32_t, int> outgoing;    // owning registration -> channel
    std::map<window, uint32_t> owner_of; // window -> owning registration, as learnt
    std::vector<enumeration> enumerations;
    uint32_t next_enumeration = 1;

    session_state() = default;
    session_state &operator=(session_state &&) = default;
    // A thread that ends without ending its registration leaves the desktop all the same, so its
    // windows do not outlive it.
    ~session_state() {
        for (const incoming_channel &channel : incoming)
            close(channel.socket);
        for (auto &[registration, socket] : outgoing)
            close(socket);
        if (server >= 0)
            close(server);
    }
};

thread_local session_state session;

// Blocks given to this process. They belong to the process, not to the thread that took them,
// since any of its editors may write into them.
struct adopted_block {
    char *address;
    uint32_t size;
    int channel; // the incoming channel it came over; dropped when that closes
};

std::mutex adopted_lock;
std::vector<adopted_block> adopted;

wire::header make_header(uint32_t code, window target = 0, uint32_t param1 = 0, uint32_t param2 = 0,
                         uint32_t param3 = 0) {
    wire::header head{};
    head.code = code;
    head.window = target;
    head.param1 = param1;
    head.param2 = param2;
    head.param3 = param3;
    return head;
}

void drop_blocks_of(int channel) {
    std::lock_guard guard(adopted_lock);
    for (const adopted_block &block : adopted)
        if (block.channel == channel)
            host::shared_drop(block.address);
    std::erase_if(adopted,
                  [channel](const adopted_block &block) { return block.channel == channel; });
}

void close_incoming(size_t index) {
    int socket = session.incoming[index].socket;
    drop_blocks_of(socket);
    close(socket);
    session.incoming.erase(session.incoming.begin() + static_cast<long>(index));
}

void close_outgoing(uint32_t registration) {
    auto it = session.outgoing.find(registration);
    if (it == session.outgoing.end())
        return;
    close(it->second);
    session.outgoing.erase(it);
    std::erase_if(session.owner_of,
                  [registration](const auto &entry) { return entry.second == registration; });
}

void forget_session() {
    while (!session.incoming.empty())
        close_incoming(session.incoming.size() - 1);
    for (auto &[registration, socket] : session.outgoing)
        close(socket);
    if (session.server >= 0)
        close(session.server);
    session.incoming.clear();
    session.outgoing.clear();
    session.server = -1;
    session = session_state{};
}

// The desktop has gone: calls fail from now on, but what this thread holds stays until it ends
// its registration, since a caller may be in the middle of using it.
void lose_server() {
    if (session.server >= 0)
        close(session.server);
    session.server = -1;
}

void attach_peer(message &push) {
    if (push.descriptor >= 0)
        session.incoming.push_back({push.descriptor, push.head.param1});
}

// Whether socket has something to read before deadline; a signal does not end the wait.
bool readable_by(int socket, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd watched{socket, POLLIN, 0};
        int ready = poll(&watched, 1, detail::milliseconds_left(deadline));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

std::chrono::steady_clock::time_point request_deadline() {
    return std::chrono::steady_clock::now() +
           std::chrono::milliseconds(detail::request_timeout_ms());
}

// One exchange with the server. Pushes that arrive before the reply are taken on the way.
int call(const wire::header &head, std::string_view payload, message &reply) {
    if (session.server < 0)
        return error_no_desktop;
    if (detail::send_message(session.server, head, payload) != 0) {
        lose_server();
        return error_no_desktop;
    }
    auto deadline = request_deadline();
    for (;;) {
        // A reply that comes later would be taken for the next call's: the connection goes.
        if (!readable_by(session.server, deadline)) {
            lose_server();
            return error_no_desktop;
        }
        int got = detail::receive_message(session.server, reply);
        // The reply is still on its way; giving up now would hand it to the next call.
        if (got == -EINTR)
            continue;
        if (got <= 0) {
            lose_server();
            return error_no_desktop;
        }
        if (reply.head.code == wire::peer_attach) {
            attach_peer(reply);
            continue;
        }
        if (reply.descriptor >= 0 && reply.head.code != (wire::connect | wire::reply_flag)) {
            close(reply.descriptor);
            reply.descriptor = -1;
        }
        return reply.head.status;
    }
}

int call(const wire::header &head, message &reply) {
    return call(head, {}, reply);
}

std::vector<window> handles_in(const std::string &payload) {
    std::vector<window> handles(payload.size() / sizeof(window));
    if (!handles.empty())
        std::memcpy(handles.data(), payload.data(), handles.size() * sizeof(window));
    return handles;
}

// Where the editor may write n bytes at address: inside one block given to this process, or,
// for its own thread, inside a block it allocated itself.
bool writable(uint32_t address, uint32_t n, bool own_thread) {
    uint64_t start = address;
    uint64_t end = start + n;
    for (const adopted_block &block : adopted) {
        uint64_t block_start = reinterpret_cast<uintptr_t>(block.address);
        if (start >= block_start && end <= block_start + block.size)
            return true;
    }
    uint32_t size = 0;
    return own_thread && host::shared_descriptor(reinterpret_cast<void *>(start), &size) >= 0 &&
           n <= size;
}

uint32_t copy_selection(const detail::editor_state &editor, uint32_t address, bool own_thread) {
    std::string_view selection = detail::editor_selection(editor);
    auto needed = static_cast<uint32_t>(selection.size() + 1);
    std::lock_guard guard(adopted_lock);
    if (address == 0 || !writable(address, needed, own_thread))
        return 0;
    char *destination = reinterpret_cast<char *>(static_cast<uintptr_t>(address));
    std::memcpy(destination, selection.data(), selection.size());
    destination[selection.size()] = 0;
    return needed;
}

int report_state(window target, const owned_window &owned) {
    message reply;
    return call(make_header(wire::set_state, target, owned.visible, owned.minimized), reply);
}

// A request to one of this thread's windows, from wherever it came.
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
    detail::editor_state &editor = owned.editor;
    switch (request) {
    case request_editor_line_count:
        *reply = detail::editor_line_count(editor);
        return 0;
    case request_editor_line_length:
        *reply = detail::editor_line_length(editor, param1);
        return 0;
    case request_editor_set_selection:
        detail::editor_select(editor, param1, param2);
        *reply = 1;
        return 0;
    case request_editor_copy_selection:
        *reply = copy_selection(editor, param1, own_thread);
        return 0;
    case request_editor_clear_selection:
        *reply = detail::editor_clear(editor);
        return 0;
    default:
        return error_refused;
    }
}

// Drops what requesters that have ended gave, so that their addresses are free again.
void drop_closed_channels() {
    std::vector<pollfd> watched;
    for (const incoming_channel &channel : session.incoming)
        watched.push_back({channel.socket, 0, 0});
    if (watched.empty() || poll(watched.data(), watched.size(), 0) <= 0)
        return;
    for (size_t i = watched.size(); i-- > 0;)
        if (watched[i].revents & (POLLHUP | POLLERR))
            close_incoming(i);
}

int adopt(message &give, int channel) {
    auto *address = reinterpret_cast<char *>(static_cast<uintptr_t>(give.head.param1));
    uint32_t size = give.head.param2;
    // A block its giver could still shrink would turn the editor's next copy into SIGBUS.
    int seals = fcntl(give.descriptor, F_GET_SEALS);
    if (seals < 0 || !(seals & F_SEAL_SHRINK))
        return error_refused;
    {
        // A giver holds one block at an address: what it gave before where the new block lies
        // is a block it has released since (or the same one, given again), and goes.
        uint64_t start = give.head.param1;
        std::lock_guard guard(adopted_lock);
        std::erase_if(adopted, [&](const adopted_block &block) {
            uint64_t block_start = reinterpret_cast<uintptr_t>(block.address);
            bool stale = block.channel == channel && block_start < start + size &&
                         start < block_start + block.size;
            if (stale)
                host::shared_drop(block.address);
            return stale;
        });
    }
    int result = host::shared_adopt(give.descriptor, address, size);
    if (result != 0) {
        drop_closed_channels();
        result = host::shared_adopt(give.descriptor, address, size);
    }
    if (result != 0)
        return error_refused;
    std::lock_guard guard(adopted_lock);
    adopted.push_back({address, size, channel});
    return 0;
}

size_t incoming_index(int socket) {
    for (size_t i = 0; i < session.incoming.size(); ++i)
        if (session.incoming[i].socket == socket)
            return i;
    return session.incoming.size();
}

// Sends what waits for the requester, as far as its queue takes it; false when the channel broke.
bool flush_replies(incoming_channel &channel) {
    while (!channel.unsent.empty()) {
        int error = detail::send_message(channel.socket, channel.unsent.front(), {}, -1, false);
        if (error == EAGAIN)
            return true;
        if (error != 0)
            return false;
        channel.unsent.pop_front();
    }
    return true;
}

void reply_to(size_t index, const wire::header &reply) {
    incoming_channel &channel = session.incoming[index];
    if (channel.unsent.size() >= reply_backlog_limit) {
        close_incoming(index);
        return;
    }
    channel.unsent.push_back(reply);
    if (!flush_replies(channel))
        close_incoming(index);
}

// Serves one message from an incoming channel; false when nothing was served.
bool serve_channel(int socket) {
    if (incoming_index(socket) == session.incoming.size())
        return false;
    message in;
    int got = detail::receive_message(socket, in, false);
    if (got == -EAGAIN || got == -EINTR)
        return false;
    if (got <= 0) {
        close_incoming(incoming_index(socket));
        return false;
    }
    wire::header reply = make_header(in.head.code | wire::reply_flag, in.head.window);
    if (in.head.code == wire::request) {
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
    int got = detail::receive_message(session.server, push, false);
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

// Waits for what arrives on the server connection, the incoming channels and (when >= 0) one
// outgoing channel, and serves it. Returns the number of requests served, or a negative error;
// *reply_ready says the outgoing channel has something to read.
int serve_once(int timeout_ms, int outgoing, bool *reply_ready) {
    if (session.server < 0)
        return error_no_desktop;
    std::vector<pollfd> watched;
    watched.push_back({session.server, POLLIN, 0});
    for (const incoming_channel &channel : session.incoming)
        watched.push_back({channel.socket,
                           static_cast<short>(POLLIN | (channel.unsent.empty() ? 0 : POLLOUT)), 0});
    if (outgoing >= 0)
        watched.push_back({outgoing, POLLIN, 0});
    int ready = poll(watched.data(), watched.size(), timeout_ms);
    if (ready < 0)
        return errno == EINTR ? error_interrupted : error_no_desktop;
    if (outgoing >= 0 && watched.back().revents)
        *reply_ready = true;
    int served = 0;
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
    return session.server < 0 ? error_no_desktop : served;
}

// Sends on an outgoing channel and waits for its reply, serving this thread's windows meanwhile.
int exchange(uint32_t registration, const wire::header &head, int descriptor, message &reply) {
    int socket = session.outgoing.at(registration);
    if (detail::send_message(socket, head, {}, descriptor) != 0) {
        close_outgoing(registration);
        return error_process_gone;
    }
    auto deadline = request_deadline();
    for (;;) {
        int left = detail::milliseconds_left(deadline);
        // An owner that does not answer in time counts as gone; its late reply goes with the
        // channel, so that no later request takes it for its own.
        if (left == 0) {
            close_outgoing(registration);
            return error_process_gone;
        }
        bool reply_ready = false;
        int served = serve_once(left, socket, &reply_ready);
        if (served == error_no_desktop)
            return error_no_desktop;
        if (!reply_ready)
            continue;
        int got = detail::receive_message(socket, reply, false);
        if (got == -EAGAIN || got == -EINTR)
            continue;
        if (got <= 0) {
            close_outgoing(registration);
            return error_process_gone;
        }
        if (reply.descriptor >= 0)
            close(reply.descriptor);
        return reply.head.status;
    }
}

// Finds (or has the server make) the channel to the thread owning target, or to a thread of
// process when target is 0. *own is set when that thread is this one.
int channel_to(window target, pid_t process, uint32_t *registration, bool *own) {
    *own = false;
    if (target != 0) {
        if (session.windows.count(target)) {
            *own = true;
            return 0;
        }
        if (auto it = session.owner_of.find(target); it != session.owner_of.end()) {
            *registration = it->second;
            return 0;
        }
    }
    message reply;
    int status = call(make_header(wire::connect, target, static_cast<uint32_t>(process)), reply);
    if (status != 0)
        return status;
    *registration = reply.head.param3;
    if (reply.head.param1 == 2) {
        *own = true;
        return 0;
    }
    if (reply.head.param1 == 1 && reply.descriptor >= 0) {
        close_outgoing(*registration);
        session.outgoing[*registration] = reply.descriptor;
    }
    if (!session.outgoing.count(*registration))
        return error_process_gone;
    if (target != 0)
        session.owner_of[target] = *registration;
    return 0;
}

} // namespace

uint32_t register_thread() {
    if (host::fault(host::fault_op::win_register))
        return 0;
    // A registration whose desktop has gone may be replaced.
    if (session.registration != 0 && session.server < 0)
        forget_session();
    if (session.registration != 0)
        return 0;
    int server = detail::connect_server(detail::socket_path());
    if (server < 0)
        return 0;
    session.server = server;
    message reply;
    if (call(make_header(wire::hello, 0, static_cast<uint32_t>(gettid())), reply) != 0 ||
        reply.head.param1 == 0) {
        forget_session();
        return 0;
    }
    session.registration = reply.head.param1;
    return session.registration;
}

int end_registration(uint32_t registration) {
    if (registration == 0 || registration != session.registration)
        return error_no_desktop;
    // Waiting for the server to close its end means our windows are gone when this returns.
    shutdown(session.server, SHUT_WR);
    auto deadline = request_deadline();
    message discarded;
    while (session.server >= 0 && readable_by(session.server, deadline) &&
           detail::receive_message(session.server, discarded) > 0)
        if (discarded.descriptor >= 0)
            close(discarded.descriptor);
    forget_session();
    return 0;
}

uint32_t queue_create(uint32_t registration) {
    if (host::fault(host::fault_op::msgq_create) || registration == 0 ||
        registration != session.registration || session.queue != 0)
        return 0;
    session.queue = registration;
    return session.queue;
}

int queue_destroy(uint32_t queue) {
    if (queue == 0 || queue != session.queue)
        return error_no_queue;
    session.queue = 0;
    return 0;
}

window create_window(window parent, uint16_t id, std::string_view text, kind window_kind) {
    if (session.queue == 0)
        return 0;
    message reply;
    if (call(make_header(wire::create, parent, id, static_cast<uint32_t>(window_kind)), text,
             reply) != 0)
        return 0;
    owned_window &owned = session.windows[reply.head.window];
    owned.window_kind = window_kind;
    return reply.head.window;
}

int destroy_window(window target) {
    message reply;
    int status = call(make_header(wire::destroy, target), reply);
    if (status != 0)
        return status;
    for (window gone : handles_in(reply.payload))
        session.windows.erase(gone);
    return 0;
}

uint32_t begin_enumeration(window parent) {
    message reply;
    if (call(make_header(wire::children, parent), reply) != 0)
        return 0;
    std::vector<window> windows = handles_in(reply.payload);
    // A long list comes in pieces; the bound keeps out what was made after the first, so the
    // walk stays a snapshot (a parent destroyed meanwhile ends it with what was had).
    uint32_t bound = reply.head.param2;
    while (reply.head.param1 == 1 && !windows.empty() &&
           call(make_header(wire::children, parent, windows.back(), 0, bound), reply) == 0) {
        std::vector<window> more = handles_in(reply.payload);
        windows.insert(windows.end(), more.begin(), more.end());
    }
    uint32_t handle = session.next_enumeration++;
    session.enumerations.push_back({handle, std::move(windows)});
    return handle;
}

window next_window(uint32_t enumeration) {
    for (auto &walk : session.enumerations)
        if (walk.handle == enumeration)
            return walk.next < walk.windows.size() ? walk.windows[walk.next++] : 0;
    return 0;
}

int end_enumeration(uint32_t enumeration) {
    auto gone = std::erase_if(session.enumerations, [enumeration](const auto &walk) {
        return walk.handle == enumeration;
    });
    return gone ? 0 : error_refused;
}

uint32_t window_text(window target, char *buffer, uint32_t capacity) {
    if (capacity == 0)
        return 0;
    buffer[0] = 0;
    message reply;
    if (call(make_header(wire::text, target), reply) != 0)
        return 0;
    auto copied = static_cast<uint32_t>(std::min<size_t>(reply.payload.size(), capacity - 1));
    std::memcpy(buffer, reply.payload.data(), copied);
    buffer[copied] = 0;
    return copied;
}

uint16_t window_id(window target) {
    message reply;
    if (call(make_header(wire::identifier, target), reply) != 0)
        return 0;
    return static_cast<uint16_t>(reply.head.param1);
}

window window_from_id(window parent, uint16_t id) {
    message reply;
    if (call(make_header(wire::from_id, parent, id), reply) != 0)
        return 0;
    return reply.head.window;
}

int window_state(window target, bool *visible, bool *minimized) {
    message reply;
    int status = call(make_header(wire::state, target), reply);
    if (status != 0)
        return status;
    *visible = reply.head.param1 != 0;
    *minimized = reply.head.param2 != 0;
    return 0;
}

bool window_process(window target, pid_t *process, pid_t *thread) {
    if (host::fault(host::fault_op::win_process))
        return false;
    message reply;
    if (call(make_header(wire::owner, target), reply) != 0)
        return false;
    *process = static_cast<pid_t>(reply.head.param1);
    *thread = static_cast<pid_t>(reply.head.param2);
    return true;
}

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

int editor_append(window editor, std::string_view text) {
    auto it = session.windows.find(editor);
    if (it == session.windows.end() || it->second.window_kind != kind::editor)
        return error_no_window;
    it->second.editor.text.append(text);
    return 0;
}

int dispatch() {
    for (;;) {
        bool unused = false;
        int served = serve_once(-1, -1, &unused);
        if (served < 0)
            return served;
    }
}

int dispatch_pending(uint32_t timeout_ms) {
    bool unused = false;
    int timeout = timeout_ms > INT32_MAX ? -1 : static_cast<int>(timeout_ms);
    return serve_once(timeout, -1, &unused);
}

int give_shared(void *address, pid_t process) {
    if (host::fault(host::fault_op::shm_give))
        return error_fault;
    uint32_t size = 0;
    int descriptor = host::shared_descriptor(address, &size);
    if (descriptor < 0 || session.server < 0)
        return descriptor < 0 ? error_refused : error_no_desktop;
    // A block allocated in this process is already where it must be.
    if (process == getpid())
        return 0;
    uint32_t registration = 0;
    bool own = false;
    int status = channel_to(0, process, &registration, &own);
    if (status != 0 || own)
        return status;
    message reply;
    return exchange(registration,
                    make_header(wire::give, 0,
                                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address)), size),
                    descriptor, reply);
}

} // namespace desktop

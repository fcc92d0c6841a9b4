// Insides of the client library shared by its files: the calling thread's session with the
// desktop, the editor's text model and the calls its parts make of one another. Nothing outside
// desktop/client/ includes this header.
#pragma once

#include "desktop/desktop.h"
#include "desktop/wire/wire.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace desktop::detail {

// editor.cpp: the multi-line editor's text and selection, kept in the owning process. Positions
// count bytes; the line end "\n" is one position.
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

struct owned_window {
    kind window_kind = kind::plain;
    bool visible = true;
    bool minimized = false;
    editor_state editor;
};

// One side's mapping of a peer channel's rings. The counters of this side are kept here, not
// read back from the shared memory, since the peer may write anything there.
class ring_mapping {
  public:
    ring_mapping() = default;
    explicit ring_mapping(wire::ring_region *region) : region_(region) {}
    ring_mapping(ring_mapping &&other) noexcept { *this = std::move(other); }
    ring_mapping &operator=(ring_mapping &&other) noexcept;
    ring_mapping(const ring_mapping &) = delete;
    ring_mapping &operator=(const ring_mapping &) = delete;
    ~ring_mapping();

    explicit operator bool() const { return region_ != nullptr; }
    wire::ring_region &region() const { return *region_; }

    uint32_t put = 0;   // slots this side has put into the ring it writes
    uint32_t taken = 0; // slots this side has taken from the ring it reads
    // The peer's count of messages sent on the socket, as it was when this side last looked at
    // its sockets.
    uint32_t sent_seen = 0;
    // This side has woken the peer since it last waited: the peer is on its way to running.
    bool peer_woken = false;

  private:
    wire::ring_region *region_ = nullptr;
};

// A channel on which another thread sends requests to this thread's windows. Replies its
// requester has no room for yet wait here: the owner never waits for a requester.
struct incoming_channel {
    int socket;
    uint32_t requester;
    outbox unsent = {};
    ring_mapping ring = {};
};

// A channel from this thread to a window-owning thread.
struct outgoing_channel {
    int socket = -1;
    ring_mapping ring = {};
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
    std::map<uint32_t, outgoing_channel> outgoing; // owning registration -> channel
    std::map<window, uint32_t> owner_of;           // window -> owning registration, as learnt
    std::vector<enumeration> enumerations;
    uint32_t next_enumeration = 1;

    session_state() = default;
    session_state &operator=(session_state &&) = default;
    ~session_state();
};

// The calling thread's session; each registered thread has its own.
extern thread_local session_state session;

// registration.cpp: the connection to the server.

wire::header make_header(uint32_t code, window target = 0, uint32_t param1 = 0, uint32_t param2 = 0,
                         uint32_t param3 = 0);
// One exchange with the server: returns the reply's status, or error_no_desktop once the
// server has gone or did not answer in time.
int call(const wire::header &head, std::string_view payload, message &reply);
int call(const wire::header &head, message &reply);
// The desktop has gone: calls fail from now on, but what this thread holds stays until it ends
// its registration, since a caller may be in the middle of using it.
void lose_server();

// channels.cpp: the peer channels, taken, dropped and found.

// Takes the channel a requester's push brings, when it brings one.
void attach_peer(message &push);
void close_incoming(size_t index);
// Drops what requesters that have ended gave, so that their addresses are free again.
void drop_closed_channels();
// Finds (or has the server make) the channel to the thread owning target, or to a thread of
// process when target is 0. *own is set when that thread is this one.
int channel_to(window target, pid_t process, uint32_t *registration, bool *own);
// Drops the channel to registration's thread, and what was learnt of the windows it owns.
void close_outgoing(uint32_t registration);

// requests.cpp: requests from this thread.

// Sends on an outgoing channel and waits for its reply, serving this thread's windows meanwhile.
int exchange(uint32_t registration, const wire::header &head, int descriptor, message &reply);

// serving.cpp: serving this thread's windows.

// A request to one of this thread's windows, from wherever it came: its status, the reply in
// *reply.
int handle_request(window target, uint32_t request, uint32_t param1, uint32_t param2,
                   bool own_thread, uint32_t *reply);
// Tells the other side of a channel that a slot waits in its ring; false when the channel broke.
bool send_wake(int socket);
// Waits for what arrives on the server connection, the incoming channels and their rings and
// (when given) one outgoing channel, at most timeout_ms (-1: no limit), and serves it. Returns
// the number of requests served, or a negative error code; *reply_ready says the outgoing
// channel's socket has something to read.
int serve_once(int timeout_ms, outgoing_channel *out, bool *reply_ready);

// rings.cpp: the shared-memory rings of the peer channels. Failures are negative errno codes,
// as the system calls behind them give them, or -EPROTO for rings a peer has broken.

// Makes a pair of rings and maps them here; returns the sealed descriptor to pass to the owner,
// or -errno.
int make_rings(ring_mapping *out);
// Maps the rings a ring_setup brings; 0 on success, -EPROTO when the descriptor is not sealed
// against shrinking or is too small, -errno when it cannot be mapped.
int adopt_rings(int descriptor, ring_mapping *out);
// Puts a slot into the ring this side writes (owner: towards the requester) and rings the
// reader's bell when it sleeps on it: 0, or -ENOBUFS when the ring is full (its reader does not
// read, or has broken it). *wake says the reader sleeps in poll and needs a wake message.
int ring_put(ring_mapping &ring, bool owner, const wire::header &slot, bool *wake);
// Counts a message this side has just sent on the channel's socket, and rings the peer's bell
// when it sleeps on it, so that a peer asleep on its rings looks at its socket.
void ring_note_sent(ring_mapping &ring, bool owner);
// Takes a slot from the ring this side reads: 1 when one came, 0 when it is empty, -EPROTO when
// the peer has broken it.
int ring_take(ring_mapping &ring, bool owner, wire::header *slot);
// The slots waiting in the ring this side reads, as its head says: more than the ring holds when
// the peer has broken it (ring_take then says so).
uint32_t ring_waiting(const ring_mapping &ring, bool owner);
// Whether the ring this side reads holds something (a broken ring counts, so that it is seen).
bool ring_pending(const ring_mapping &ring, bool owner);
// The presence STATE (wire::side_running, ...) of the calling thread, with 1 + the processor it
// runs on now.
uint32_t ring_presence(uint32_t state);
// Publishes this side's presence (side_polling before a poll that may block, side_running
// otherwise).
void ring_publish(ring_mapping &ring, bool owner, uint32_t presence);
// Whether the peer runs, or is on its way to running since this side woke it, on a processor
// other than here (a presence): only then can it answer while this side spins.
bool ring_peer_runs_elsewhere(const ring_mapping &ring, bool owner, uint32_t here);
// Notes that this side is about to look at its sockets: what the peer sent before is seen there.
void ring_sockets_looked_at(ring_mapping &ring, bool owner);
// What ended a sleep on the bell.
enum class ring_wake {
    slot,    // the ring holds something
    socket,  // the peer has sent on the socket since this side last looked there
    nothing, // the time ran out, or a bell without a cause
};
// Sleeps on this side's bell for at most microseconds, unless there is something already.
// Publishes this side as running again before it returns.
ring_wake ring_sleep(ring_mapping &ring, bool owner, uint32_t microseconds);
void ring_pause();

// waiting.cpp: how a thread waits on the rings, over the primitives above.

// Whether a ring this thread reads (out's, when given, and the incoming ones) holds something.
bool any_ring_pending(outgoing_channel *out);
// Waits on the rings before a poll, within timeout_ms (-1: no limit): spins while a peer runs on
// another processor and the thread's spinning budget lasts, then sleeps on the bell when one
// ring is all it reads. True when something came in the rings.
bool wait_on_rings(outgoing_channel *out, int timeout_ms);
// Before a poll: what the peers had sent on the sockets until now is seen there, and when the
// poll may block (sleeping), side_polling is published, so that a slot put after the last look
// at the rings brings a wake message.
void before_poll(outgoing_channel *out, bool sleeping);
// After a poll that may have blocked: this thread runs again.
void after_poll(outgoing_channel *out);

// blocks.cpp: the shared blocks given to this process.

// Drops the blocks that came over the incoming channel.
void drop_blocks_of(int channel);
// Writes the editor's selection and a zero at address where the editor may write; returns the
// bytes written, 0 when it may not.
uint32_t copy_selection(const editor_state &editor, uint32_t address, bool own_thread);
// Maps the block a give brings; 0 on success.
int adopt(message &give, int channel);

} // namespace desktop::detail

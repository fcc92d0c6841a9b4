// The desktop's wire protocol, used by the server (qvdesk) and the client library alike.
//
// Every connection is a SOCK_SEQPACKET Unix socket, so one send is one message: a header, then
// `length` payload bytes. Two kinds of connection exist:
//
// - to the server, one per registered thread. Every message a client sends waits for exactly one
//   reply (the same code with reply_flag set; `list` excepted) before the client sends again.
//   Between a request and its reply the server may push `peer_attach`, which needs no reply. A
//   registration holds at most window_limit windows (desktop/server/server.h).
// - a peer channel, from a requesting thread to a window-owning thread, made by the server on
//   `connect` (one socketpair, an end passed to each side). Requests on it (`request`, `give`)
//   wait for one reply each. When the owner ends, the requester reads end-of-file and fails the
//   waiting request with error_process_gone; when the requester ends, the owner drops what the
//   requester gave it. Neither the server nor an owner ever waits to send: what a client's queue
//   cannot take waits, up to 256 messages, and a client that lets more pile up is dropped.
// - a peer channel's rings: right after the channel comes, the requester offers a pair of rings
//   in shared memory (`ring_setup`, layout below). Once the owner took them, requests without a
//   descriptor and their replies go through the rings, one slot each; the socket stays for
//   `give` and for telling that a peer has ended. Each side publishes in the rings whether it
//   runs (and on which processor) or sleeps, and how (ring_side below): a side waiting for a slot
//   spins while its peer runs on another processor, and otherwise sleeps on its bell, a futex in
//   the shared pages, for a few milliseconds at most; after that it sleeps in poll on its sockets.
//   A side that puts a slot into a ring whose reader sleeps rings that reader's bell, or sends it
//   `wake` on the socket when it sleeps in poll. A ring that an honest peer could not have left
//   in its state ends the channel, as a broken socket would.
//
// Replies carry `status` (0, or one of the error codes below) and their values in the
// parameters. Text travels as payload bytes without a terminating zero.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace desktop {

// A window handle; 0 names no window. Handles are never reused while a desktop runs.
using window = uint32_t;

// The desktop window: the parent of every top-level window, present while the desktop runs.
constexpr window desktop_window = 1;

// Window kinds: a plain window (for example a top-level window with a title), or the
// multi-line editor control, whose text lives in the owning process.
enum class kind : uint32_t { plain = 0, editor = 1 };

// Error codes: the status of a reply, and what the client library's calls return (0 means
// success). They lie below error_base, past every errno value (Linux keeps those within 1 to
// 4095), so that no caller can take one for a negative errno and print another failure's reason
// for it: desktop::error_text names them.
constexpr int error_base = -4096;
constexpr int error_no_desktop =
    error_base - 1;                           // no desktop runs, or this thread is not registered
constexpr int error_refused = error_base - 2; // the desktop or the owning process refused the call
constexpr int error_no_window =
    error_base - 3; // the window does not exist (or is not of the needed kind)
constexpr int error_process_gone = error_base - 4; // the window's process ended before it replied
constexpr int error_no_queue = error_base - 5; // the call needs a message queue and there is none
constexpr int error_interrupted = error_base - 6; // a signal arrived while waiting
constexpr int error_fault = error_base - 7;       // QVHOST_FAULTS made the call fail
constexpr int error_timed_out = error_base - 8; // a lock stayed taken for the whole request timeout

// Request codes: the system commands, honoured by every window, and the editor's requests.
// Parameters and replies are 32-bit; a reply of 0 also stands for a failed request.
constexpr uint32_t request_minimize = 0x0001; // reply 1
constexpr uint32_t request_restore = 0x0002;  // reply 1; undoes minimize
constexpr uint32_t request_hide = 0x0003;     // reply 1
constexpr uint32_t request_show = 0x0004;     // reply 1
// Editor: the number of lines (line ends, plus one if text follows the last line end).
constexpr uint32_t request_editor_line_count = 0x0101;
// Editor, param1 = position P: the positions from P up to and including the next line end (or
// to the end of the text); 0 at or past the end. Each line end "\n" is one position.
constexpr uint32_t request_editor_line_length = 0x0102;
// Editor, param1 = anchor, param2 = cursor: the text between them becomes the selection; a
// position past the end stops at the end. Reply 1.
constexpr uint32_t request_editor_set_selection = 0x0103;
// Editor, param1 = address in the editor's process: writes the selected text there followed by
// a zero. It writes only inside one shared block given to the editor's process (or, from the
// owning thread itself, at the start of a block allocated in that process), never past that
// block's end; otherwise nothing.
// Reply: the bytes written, the zero included; 0 when nothing was written.
constexpr uint32_t request_editor_copy_selection = 0x0104;
// Editor: deletes the selected text; the selection becomes empty at its start. Reply: the
// number of characters deleted.
constexpr uint32_t request_editor_clear_selection = 0x0105;

} // namespace desktop

namespace desktop::wire {

constexpr uint32_t reply_flag = 0x80000000;

enum code : uint32_t {
    // Client to server.
    hello = 1,      // param1 = thread id; reply param1 = registration
    create = 2,     // window = parent, param1 = identifier, param2 = kind, payload = text;
                    // reply window = the new window
    destroy = 3,    // window; reply payload = the destroyed handles (uint32_t each)
    children = 4,   // window, param1 = 0 or the last child of the piece before, param3 = 0 or
                    // the bound: reply payload = its direct children after param1 and below
                    // param3, oldest first (uint32_t each), as many as fit one reply; reply
                    // param1 = 1 when more follow, param2 = the bound for the next pieces
    text = 5,       // window; reply payload = its text
    identifier = 6, // window; reply param1 = its identifier
    from_id = 7,    // window = parent, param1 = identifier; reply window = the child or 0
    state = 8,      // window; reply param1 = visible, param2 = minimized
    set_state = 9,  // window, param1 = visible, param2 = minimized (from the owner only)
    owner = 10,     // window; reply param1 = process, param2 = thread, param3 = registration
    connect = 11,   // window, or window 0 and param1 = process; reply param3 = the owning
                    // registration, param1 = 1 when a channel came with the reply (its
                    // descriptor), 2 when the caller owns the window itself
    list = 12,      // reply payload = the window tree as text, for a person, in as many
                    // replies as it needs: param1 = 1 on every one but the last
    stop = 13,      // the server replies, then ends
    // Server to client, without a reply.
    peer_attach = 20, // a descriptor: a new channel on which param1's registration requests
    // On a peer channel, requester to owner.
    request = 30,    // window, param1 = request code, param2, param3 = its parameters;
                     // reply param1 = the reply
    give = 31,       // a descriptor, param1 = address (below 4 GiB), param2 = size; refused
                     // unless the descriptor is sealed with F_SEAL_SHRINK and holds size bytes
    ring_setup = 32, // a descriptor of a ring_region, sealed with F_SEAL_SHRINK; status 0 when
                     // the owner took it, otherwise requests stay on the socket
    // On a peer channel, either way, without a reply.
    wake = 33, // the sender has put a slot into a ring that the receiver reads, and the
               // receiver's presence said it sleeps in poll
};

struct header {
    uint32_t code;
    uint32_t window;
    uint32_t param1;
    uint32_t param2;
    uint32_t param3;
    int32_t status;
    uint32_t length; // payload bytes after the header
};

constexpr uint32_t ring_slot_count = 16;

// One direction of a peer channel's rings: single producer, single consumer. The counters run
// freely and a slot is counter % ring_slot_count; each counter has a cache line of its own, so
// that the two sides never write the same line.
struct ring_queue {
    alignas(64) std::atomic<uint32_t> head; // slots put, written by the producer
    alignas(64) std::atomic<uint32_t> tail; // slots taken, written by the consumer
    alignas(64) header slots[ring_slot_count];
};

// A side's presence: its state in the top byte, and in the rest 1 + the processor it ran on when
// it last woke (0 when not known). A side that sleeps on its bell is woken there, one that sleeps
// in poll by `wake`; one that runs needs no wake. Any other state, such as the 0 of pages never
// written, is woken by `wake` and never taken for running.
constexpr uint32_t side_asleep = 1u << 24;
constexpr uint32_t side_polling = 2u << 24;
constexpr uint32_t side_running = 3u << 24;
constexpr uint32_t side_state = 0xffu << 24;

// What one side of a channel publishes for its peer, and the futex its peer wakes it by.
struct ring_side {
    alignas(64) std::atomic<uint32_t> presence; // written by the side itself
    // Written by the peer: bumped, and woken as a futex, when the peer has put a slot or sent a
    // message on the socket while this side sleeps on it.
    alignas(64) std::atomic<uint32_t> bell;
    std::atomic<uint32_t> sent; // messages the peer has sent this side on the socket
};

struct ring_region {
    ring_queue to_owner;
    ring_queue to_requester;
    ring_side owner;
    ring_side requester;
};

// The most messages waiting for one peer whose queue has no room (the server's for a client, an
// owner's replies for a requester); a peer that lets more pile up is dropped.
constexpr size_t outbox_limit = 256;

// The largest message: a header and a payload; longer texts are cut to fit.
constexpr uint32_t max_payload = 64 * 1024;

} // namespace desktop::wire

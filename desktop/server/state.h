// Insides of the desktop server, shared by its source files; nothing outside desktop/server/
// includes this header.
#pragma once

#include "desktop/server/server.h"
#include "desktop/wire/wire.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace desktop::server_side {

// One line of a listing: the window and how deep it lies below the desktop window.
struct listing_row {
    window handle;
    uint32_t depth;
};

// A list reply on its way: the tree's shape as it was asked for, turned into text only as fast
// as the client reads it, so that a huge tree never sits in memory as text.
struct listing {
    std::vector<listing_row> rows;
    size_t next = 0;
    std::string pending; // text made and not yet sent
};

struct client {
    int socket = -1;
    pid_t process = 0;
    pid_t thread = 0;
    uint32_t registration = 0; // 0 until hello
    detail::outbox outbox;     // what its queue had no room for yet
    bool broken = false;
    size_t window_count = 0;
    std::unordered_set<window> tops; // its windows whose parent is the desktop window
    std::unique_ptr<listing> listing_in_progress;
};

// Children are a list threaded through the records, oldest first, so that a window leaves its
// siblings in constant time however many there are.
struct window_record {
    window parent = 0;
    window first_child = 0;
    window last_child = 0;
    window previous_sibling = 0;
    window next_sibling = 0;
    uint16_t id = 0;
    uint32_t kind = 0;
    std::string text;
    uint32_t owner = 0; // registration; 0 for the desktop window
    pid_t process = 0;  // the owner's process as the kernel named it
    bool visible = true;
    bool minimized = false;
};

struct server_state {
    int listener = -1;
    int lock = -1;
    // Kept open so that a connection can still be taken, and refused, at the descriptor limit.
    int reserve = -1;
    std::chrono::steady_clock::time_point accept_paused_until{};
    std::string path;
    ino_t socket_inode = 0; // the socket file this server bound, to tell it from a newcomer
    dev_t socket_device = 0;
    std::vector<std::unique_ptr<client>> clients;
    std::unordered_map<uint32_t, client *> registered;
    std::unordered_map<window, window_record> windows;
    std::set<std::pair<uint32_t, uint32_t>> channels; // (requester, owner) already joined
    window next_window = desktop_window + 1;
    uint32_t next_registration = 1;
    size_t window_limit = server_side::window_limit; // QVDESKTOP_WINDOW_LIMIT's, or the default
    bool stopping = false;
    // Windows went, or lock files stayed that someone held: a sweep is due (not before the time).
    bool window_locks_to_sweep = false;
    std::chrono::steady_clock::time_point next_window_lock_sweep{};
};

// The window tree (tree.cpp). Walks keep their place in the records, never on the stack.
void tree_start(server_state &server);
window tree_create(server_state &server, client &owner, window parent, uint16_t id, uint32_t kind,
                   std::string_view text);
// Destroys top and everything below it; returns the handles in tree order, top first.
std::vector<window> tree_destroy(server_state &server, window top);
// Destroys every window of owner.
void tree_drop_owner(server_state &server, client &owner);
std::vector<listing_row> tree_rows(const server_state &server);
// Appends the listing line of one window.
void tree_row_text(const server_state &server, const listing_row &row, std::string &out);

// Sending (serve.cpp): the server never waits for a client.
void deliver(client &c, const wire::header &head, std::string_view payload = {},
             int descriptor = -1);

// The window lock files beside the socket (locks.cpp): removes those whose windows have gone,
// when a sweep is due, or every one of them when every is set (the server ends). While one is
// due, the serve loop wakes every window_lock_retry_ms at least.
constexpr int window_lock_retry_ms = 100;
void sweep_window_locks(server_state &server, bool every);

// Answers one message of a client (handlers.cpp).
void handle(server_state &server, client &c, const detail::message &in);

} // namespace desktop::server_side

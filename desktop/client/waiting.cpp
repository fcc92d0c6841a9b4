// How a thread waits on the rings of its peer channels: the policy over the primitives of
// rings.cpp. Before it sleeps in poll, a thread that reads rings waits on them. While a peer
// that writes one of them runs on another processor, it spins: the peer is likely to answer
// before a wake through the kernel would arrive, and neither side then enters it. When the peer
// sleeps, or runs on this processor and so cannot answer while this thread spins, it sleeps at
// once: on the ring's bell when that ring is all it waits for beside the server, so that the
// peer's wake is one futex call; otherwise in poll.
//
// What a peer publishes may be a lie, and a peer can make this thread wait as often as it sends a
// message. So spinning has a budget of its own, whatever the peer says: a thread earns spinning
// time at a thirty-second of the time that passes, and a spin the peer did not answer within a few
// microseconds, as busy honest peers do, is paid from it; and bells without a cause are taken a
// thousand a second at most. A peer's messages then cost this thread one look at its sockets
// each, and its lies a thirty-second of a processor and those few wakes at most.
#include "desktop/client/session.h"
#include "desktop/wire/protocol.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace desktop::detail {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

// How long a thread spins at most while a peer runs on another processor: a little more than a
// wake through the kernel takes to reach a peer that sleeps, so that a peer woken for a request
// is met by its requester still spinning, and neither side falls asleep again.
constexpr auto spin_limit = microseconds(100);
// A spin the peer answers within this costs nothing: between the requests and replies of a busy
// channel each side waits a few microseconds.
constexpr auto answered_at_once = microseconds(20);
// Spinning time is earned at one part in this many of the time that passes, and saved up to two
// whole spins, so that a thread that was quiet spins at once.
constexpr int spin_share = 32;
constexpr auto spin_savings = 2 * spin_limit;
// How long a thread sleeps on a ring's bell before it sleeps in poll. Pushes from the server wait
// that long at most while it sleeps there; the peer's own messages ring the bell.
constexpr uint32_t bell_limit_us = 5000;
// Bells without a cause a thread takes before it goes on to poll, and how often it may take one
// more: a peer that keeps ringing cannot keep this thread awake, and wakes it a thousand times a
// second at most.
constexpr int idle_bells = 4;
constexpr auto idle_bell_every = std::chrono::milliseconds(1);

// The calling thread's spinning time, earned and not yet spent.
struct spin_budget {
    nanoseconds saved = spin_savings;
    steady_clock::time_point counted = steady_clock::now();

    // What may be spun now.
    nanoseconds allowed(steady_clock::time_point now) {
        saved = std::min<nanoseconds>(spin_savings, saved + (now - counted) / spin_share);
        counted = now;
        return std::min<nanoseconds>(spin_limit, saved);
    }

    void spent(nanoseconds spun, bool answered) {
        if (!answered || spun > answered_at_once)
            saved = std::max(nanoseconds(0), saved - spun);
    }
};

// The calling thread's bells without a cause, earned and not yet taken.
struct bell_budget {
    int saved = idle_bells;
    steady_clock::time_point counted = steady_clock::now();

    bool any(steady_clock::time_point now) {
        auto earned = (now - counted) / idle_bell_every;
        if (earned >= idle_bells - saved) {
            saved = idle_bells;
            counted = now;
        } else if (earned > 0) {
            saved += static_cast<int>(earned);
            counted += earned * idle_bell_every;
        }
        return saved > 0;
    }
};

thread_local spin_budget budget;
thread_local bell_budget bells;

// Calls what(ring, owner) for every ring this thread reads.
template <typename Action> void for_each_ring(outgoing_channel *out, Action what) {
    if (out && out->ring)
        what(out->ring, false);
    for (incoming_channel &channel : session.incoming)
        if (channel.ring)
            what(channel.ring, true);
}

bool peer_runs_elsewhere(outgoing_channel *out, uint32_t here) {
    bool elsewhere = false;
    for_each_ring(out, [&](ring_mapping &ring, bool owner) {
        elsewhere = elsewhere || ring_peer_runs_elsewhere(ring, owner, here);
    });
    return elsewhere;
}

// Spins while a peer runs elsewhere, as long as the budget allows; true when a slot came.
bool spin(outgoing_channel *out, uint32_t here) {
    auto start = steady_clock::now();
    nanoseconds allowed = budget.allowed(start);
    for (unsigned round = 0;; ++round) {
        if (any_ring_pending(out)) {
            budget.spent(steady_clock::now() - start, true);
            return true;
        }
        if (allowed.count() == 0 || !peer_runs_elsewhere(out, here))
            break;
        if (round % 16 == 15 && steady_clock::now() - start >= allowed)
            break;
        ring_pause();
    }
    budget.spent(steady_clock::now() - start, false);
    return false;
}

// Sleeps on the one ring's bell, a few milliseconds at most and as long as the bells without a
// cause it may take last; true when a slot came.
bool sleep_on_bell(ring_mapping &ring, bool owner, int timeout_ms) {
    uint32_t limit_us = bell_limit_us;
    if (timeout_ms >= 0)
        limit_us = std::min<uint32_t>(limit_us, static_cast<uint32_t>(timeout_ms) * 1000);
    auto end = steady_clock::now() + microseconds(limit_us);
    for (;;) {
        auto now = steady_clock::now();
        auto left = std::chrono::duration_cast<microseconds>(end - now);
        if (left.count() <= 0 || !bells.any(now))
            return false;
        ring_wake woken = ring_sleep(ring, owner, static_cast<uint32_t>(left.count()));
        if (woken != ring_wake::nothing)
            return woken == ring_wake::slot;
        // Woken before its time with nothing to show for it.
        if (steady_clock::now() < end)
            --bells.saved;
    }
}

} // namespace

bool any_ring_pending(outgoing_channel *out) {
    if (out && out->ring && ring_pending(out->ring, false))
        return true;
    for (const incoming_channel &channel : session.incoming)
        if (channel.ring && ring_pending(channel.ring, true))
            return true;
    return false;
}

bool wait_on_rings(outgoing_channel *out, int timeout_ms) {
    int rings = 0;
    uint32_t here = ring_presence(wire::side_running);
    for_each_ring(out, [&](ring_mapping &ring, bool owner) {
        ++rings;
        ring_publish(ring, owner, here);
    });
    if (rings == 0)
        return false;
    if (spin(out, here))
        return true;
    for_each_ring(out, [](ring_mapping &ring, bool) { ring.peer_woken = false; });
    // A channel without rings, or a second ring, speaks only through the sockets.
    bool one_ring = rings == 1 && (!out || out->ring);
    for (const incoming_channel &channel : session.incoming)
        one_ring = one_ring && channel.ring;
    if (!one_ring)
        return false;
    if (out && out->ring)
        return sleep_on_bell(out->ring, false, timeout_ms);
    return sleep_on_bell(session.incoming.front().ring, true, timeout_ms);
}

void before_poll(outgoing_channel *out, bool sleeping) {
    uint32_t polling = sleeping ? ring_presence(wire::side_polling) : 0;
    for_each_ring(out, [&](ring_mapping &ring, bool owner) {
        if (sleeping)
            ring_publish(ring, owner, polling);
        ring_sockets_looked_at(ring, owner);
    });
}

void after_poll(outgoing_channel *out) {
    uint32_t here = ring_presence(wire::side_running);
    for_each_ring(out, [&](ring_mapping &ring, bool owner) { ring_publish(ring, owner, here); });
}

} // namespace desktop::detail

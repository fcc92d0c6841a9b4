// The shared-memory rings of the peer channels. The peer maps the same pages and may write
// anything into them at any time, so every counter read from them is checked against this side's
// own count before it selects a slot, and a slot is copied out before it is looked at. What the
// peer publishes about itself (its presence, its bell) only ever decides how this side waits, and
// every wait is bounded, so a lying peer costs at most its own requests' time.
#include "desktop/client/session.h"
#include "desktop/desktop.h"
#include "desktop/wire/protocol.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <new>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace desktop::detail {
namespace {

wire::ring_queue &queue_read(wire::ring_region &region, bool owner) {
    return owner ? region.to_owner : region.to_requester;
}

wire::ring_queue &queue_written(wire::ring_region &region, bool owner) {
    return owner ? region.to_requester : region.to_owner;
}

wire::ring_side &own_side(wire::ring_region &region, bool owner) {
    return owner ? region.owner : region.requester;
}

wire::ring_side &peer_side(wire::ring_region &region, bool owner) {
    return owner ? region.requester : region.owner;
}

// The bell is a futex in pages both processes map, so it is not the private kind.
long futex(std::atomic<uint32_t> &word, int operation, uint32_t value, const timespec *timeout) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), operation, value, timeout,
                   nullptr, 0);
}

// Rings the peer's bell when it sleeps on it. Paired with the sleeper's store of its presence
// before its last look: one of the two sees the other's write.
uint32_t wake_peer(wire::ring_region &region, bool owner) {
    wire::ring_side &peer = peer_side(region, owner);
    uint32_t state = peer.presence.load() & wire::side_state;
    if (state == wire::side_asleep) {
        peer.bell.fetch_add(1);
        futex(peer.bell, FUTEX_WAKE, 1, nullptr);
    }
    return state;
}

} // namespace

ring_mapping &ring_mapping::operator=(ring_mapping &&other) noexcept {
    if (this != &other) {
        if (region_)
            munmap(region_, sizeof(wire::ring_region));
        region_ = std::exchange(other.region_, nullptr);
        put = other.put;
        taken = other.taken;
        sent_seen = other.sent_seen;
        peer_woken = other.peer_woken;
    }
    return *this;
}

ring_mapping::~ring_mapping() {
    if (region_)
        munmap(region_, sizeof(wire::ring_region));
}

int make_rings(ring_mapping *out) {
    int descriptor = memfd_create("qvring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (descriptor < 0)
        return -errno;
    // Sealed against shrinking, the owner cannot be made to touch pages that have gone.
    if (ftruncate(descriptor, sizeof(wire::ring_region)) != 0 ||
        fcntl(descriptor, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        int error = errno;
        close(descriptor);
        return -error;
    }
    void *mapped =
        mmap(nullptr, sizeof(wire::ring_region), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (mapped == MAP_FAILED) {
        int error = errno;
        close(descriptor);
        return -error;
    }
    auto *region = new (mapped) wire::ring_region{};
    // Until a side has waited once, its peer wakes it the way that always works.
    region->owner.presence.store(wire::side_polling);
    region->requester.presence.store(wire::side_polling);
    *out = ring_mapping(region);
    return descriptor;
}

int adopt_rings(int descriptor, ring_mapping *out) {
    struct stat about {};
    int seals = fcntl(descriptor, F_GET_SEALS);
    if (seals < 0 || !(seals & F_SEAL_SHRINK) || fstat(descriptor, &about) != 0 ||
        about.st_size < static_cast<off_t>(sizeof(wire::ring_region)))
        return -EPROTO;
    void *mapped =
        mmap(nullptr, sizeof(wire::ring_region), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (mapped == MAP_FAILED)
        return -errno;
    // The counters start from what the requester left there, checked like any later value.
    auto *region = static_cast<wire::ring_region *>(mapped);
    ring_mapping adopted(region);
    adopted.taken = region->to_owner.tail.load();
    adopted.put = region->to_requester.head.load();
    adopted.sent_seen = region->owner.sent.load();
    // The owner runs now, serving the setup: so it says from the start, not only once it has
    // first waited, and a requester's first request finds a presence it can go by.
    region->owner.presence.store(ring_presence(wire::side_running));
    *out = std::move(adopted);
    return 0;
}

int ring_put(ring_mapping &ring, bool owner, const wire::header &slot, bool *wake) {
    wire::ring_region &region = ring.region();
    wire::ring_queue &queue = queue_written(region, owner);
    uint32_t in_flight = ring.put - queue.tail.load();
    if (in_flight >= wire::ring_slot_count)
        return -ENOBUFS;
    queue.slots[ring.put % wire::ring_slot_count] = slot;
    queue.head.store(++ring.put);
    uint32_t state = wake_peer(region, owner);
    // A state the peer never published is woken the way that always works.
    *wake = state != wire::side_running && state != wire::side_asleep;
    ring.peer_woken = ring.peer_woken || state != wire::side_running;
    return 0;
}

void ring_note_sent(ring_mapping &ring, bool owner) {
    wire::ring_region &region = ring.region();
    peer_side(region, owner).sent.fetch_add(1);
    wake_peer(region, owner);
}

int ring_take(ring_mapping &ring, bool owner, wire::header *slot) {
    wire::ring_queue &queue = queue_read(ring.region(), owner);
    uint32_t waiting = queue.head.load() - ring.taken;
    if (waiting == 0)
        return 0;
    if (waiting > wire::ring_slot_count)
        return -EPROTO;
    *slot = queue.slots[ring.taken % wire::ring_slot_count];
    queue.tail.store(++ring.taken);
    return 1;
}

uint32_t ring_waiting(const ring_mapping &ring, bool owner) {
    return queue_read(ring.region(), owner).head.load() - ring.taken;
}

bool ring_pending(const ring_mapping &ring, bool owner) {
    return queue_read(ring.region(), owner).head.load() != ring.taken;
}

uint32_t ring_presence(uint32_t state) {
    int processor = sched_getcpu();
    return processor < 0 ? state
                         : state | ((static_cast<uint32_t>(processor) + 1) & ~wire::side_state);
}

void ring_publish(ring_mapping &ring, bool owner, uint32_t presence) {
    std::atomic<uint32_t> &published = own_side(ring.region(), owner).presence;
    // Not written when it holds already: the peer reads this line while it spins.
    if (published.load(std::memory_order_relaxed) != presence)
        published.store(presence);
}

bool ring_peer_runs_elsewhere(const ring_mapping &ring, bool owner, uint32_t here) {
    uint32_t presence = peer_side(ring.region(), owner).presence.load(std::memory_order_relaxed);
    uint32_t processor = presence & ~wire::side_state;
    if (processor != 0 && processor == (here & ~wire::side_state))
        return false;
    return (presence & wire::side_state) == wire::side_running || ring.peer_woken;
}

void ring_sockets_looked_at(ring_mapping &ring, bool owner) {
    ring.sent_seen = own_side(ring.region(), owner).sent.load();
}

ring_wake ring_sleep(ring_mapping &ring, bool owner, uint32_t microseconds) {
    wire::ring_side &self = own_side(ring.region(), owner);
    uint32_t rung = self.bell.load();
    self.presence.store(ring_presence(wire::side_asleep));
    auto outcome = [&] {
        if (ring_pending(ring, owner))
            return ring_wake::slot;
        return self.sent.load() != ring.sent_seen ? ring_wake::socket : ring_wake::nothing;
    };
    ring_wake result = outcome();
    if (result == ring_wake::nothing) {
        timespec timeout{static_cast<time_t>(microseconds / 1000000),
                         static_cast<long>(microseconds % 1000000) * 1000};
        futex(self.bell, FUTEX_WAIT, rung, &timeout);
        result = outcome();
    }
    self.presence.store(ring_presence(wire::side_running));
    return result;
}

void ring_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace desktop::detail

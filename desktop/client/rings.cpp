// The shared-memory rings of the peer channels. The peer maps the same pages and may write
// anything into them at any time, so every counter read from them is checked against this side's
// own count before it selects a slot, and a slot is copied out before it is looked at.
#include "desktop/client/session.h"
#include "desktop/desktop.h"
#include "desktop/wire/protocol.h"

#include <atomic>
#include <cstdint>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace desktop::detail {
namespace {

// About as long as a wake through the socket takes; a peer that answers within it is met without
// either side sleeping.
constexpr int spin_rounds = 200;

wire::ring_queue &queue_read(wire::ring_region &region, bool owner) {
    return owner ? region.to_owner : region.to_requester;
}

wire::ring_queue &queue_written(wire::ring_region &region, bool owner) {
    return owner ? region.to_requester : region.to_owner;
}

} // namespace

ring_mapping &ring_mapping::operator=(ring_mapping &&other) noexcept {
    if (this != &other) {
        if (region_)
            munmap(region_, sizeof(wire::ring_region));
        region_ = std::exchange(other.region_, nullptr);
        put = other.put;
        taken = other.taken;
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
        return -1;
    // Sealed against shrinking, the owner cannot be made to touch pages that have gone.
    if (ftruncate(descriptor, sizeof(wire::ring_region)) != 0 ||
        fcntl(descriptor, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        close(descriptor);
        return -1;
    }
    void *mapped =
        mmap(nullptr, sizeof(wire::ring_region), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (mapped == MAP_FAILED) {
        close(descriptor);
        return -1;
    }
    *out = ring_mapping(new (mapped) wire::ring_region{});
    return descriptor;
}

int adopt_rings(int descriptor, ring_mapping *out) {
    struct stat about {};
    int seals = fcntl(descriptor, F_GET_SEALS);
    if (seals < 0 || !(seals & F_SEAL_SHRINK) || fstat(descriptor, &about) != 0 ||
        about.st_size < static_cast<off_t>(sizeof(wire::ring_region)))
        return error_refused;
    void *mapped =
        mmap(nullptr, sizeof(wire::ring_region), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (mapped == MAP_FAILED)
        return error_refused;
    // The counters start from what the requester left there, checked like any later value.
    auto *region = static_cast<wire::ring_region *>(mapped);
    ring_mapping adopted(region);
    adopted.taken = region->to_owner.tail.load();
    adopted.put = region->to_requester.head.load();
    *out = std::move(adopted);
    return 0;
}

bool ring_put(ring_mapping &ring, bool owner, const wire::header &slot, bool *wake) {
    wire::ring_region &region = ring.region();
    wire::ring_queue &queue = queue_written(region, owner);
    uint32_t in_flight = ring.put - queue.tail.load();
    if (in_flight >= wire::ring_slot_count)
        return false;
    queue.slots[ring.put % wire::ring_slot_count] = slot;
    queue.head.store(++ring.put);
    // Paired with the reader's store of its flag before its last look: one of the two sees the
    // other's write.
    *wake = (owner ? region.requester_sleeping : region.owner_sleeping).load() != 0;
    return true;
}

int ring_take(ring_mapping &ring, bool owner, wire::header *slot) {
    wire::ring_queue &queue = queue_read(ring.region(), owner);
    uint32_t waiting = queue.head.load() - ring.taken;
    if (waiting == 0)
        return 0;
    if (waiting > wire::ring_slot_count)
        return -1;
    *slot = queue.slots[ring.taken % wire::ring_slot_count];
    queue.tail.store(++ring.taken);
    return 1;
}

bool ring_pending(const ring_mapping &ring, bool owner) {
    return queue_read(ring.region(), owner).head.load() != ring.taken;
}

void ring_set_sleeping(ring_mapping &ring, bool owner, bool sleeping) {
    wire::ring_region &region = ring.region();
    (owner ? region.owner_sleeping : region.requester_sleeping).store(sleeping ? 1 : 0);
}

int ring_spin_rounds() {
    static const int rounds = sysconf(_SC_NPROCESSORS_ONLN) == 1 ? 0 : spin_rounds;
    return rounds;
}

void ring_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace desktop::detail

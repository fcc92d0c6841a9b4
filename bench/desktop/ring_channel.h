// A request channel between a requesting thread and a window-owning thread in shared memory: one
// ring of message slots per direction, a futex doorbell per side, and a robust mutex that the
// owner holds for as long as it serves, so that the kernel itself tells a waiting requester that
// the owner has ended. The socket that carried the memfd stays open beside it, for setup and for
// telling that the requester ended. Requests are synchronous, as on the desktop's socket channels:
// one request waits for one reply.
//
// Every wait is a futex_waitv over the side's doorbell and the other side's life word: a waiter
// wakes for a message or for the end of the other side, never for a thread it cannot see. In the
// desktop each thread would have one doorbell for all its channels and its server connection, so
// that a thread waiting for a reply still serves requests to its own windows.
#pragma once

#include "desktop/wire/protocol.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ring {

// The desktop's message header, in a 32-byte slot.
struct message {
    desktop::wire::header head;
    uint32_t unused;
};

constexpr uint32_t slot_count = 16;

// Single producer, single consumer. The counters run freely; a slot is head % slot_count. Each
// counter has a cache line of its own, so that the two sides do not write the same line.
struct queue {
    alignas(64) std::atomic<uint32_t> head; // written by the producer
    alignas(64) std::atomic<uint32_t> tail; // written by the consumer
    alignas(64) message slots[slot_count];
};

struct side {
    alignas(64) std::atomic<uint32_t> doorbell; // bumped for every message to this side
    std::atomic<uint32_t> sleeping;             // 1 while this side waits in the kernel
    pthread_mutex_t alive;                      // robust, held by this side while it runs
};

struct region {
    queue to_owner;
    queue to_requester;
    side owner;
    side requester;
};

enum result { ok = 0, peer_gone = 1, broken = 2 };

inline long futex_wake(std::atomic<uint32_t> *word) {
    return syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// The lock word of a robust mutex, as the kernel reads it: the holder's thread id, with
// FUTEX_OWNER_DIED set by the kernel when the holder ends.
inline std::atomic<uint32_t> *life_word(pthread_mutex_t *mutex) {
    return reinterpret_cast<std::atomic<uint32_t> *>(mutex);
}

inline bool has_ended(pthread_mutex_t *mutex) {
    uint32_t word = life_word(mutex)->load();
    return (word & FUTEX_OWNER_DIED) || (word & FUTEX_TID_MASK) == 0;
}

// Makes a region in a new memfd (its descriptor in *descriptor) and maps it here.
inline region *create(int *descriptor) {
    int fd = memfd_create("qvring", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, sizeof(region)) != 0)
        return nullptr;
    void *mapped = mmap(nullptr, sizeof(region), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    auto *channel = new (mapped) region{};
    for (side *each : {&channel->owner, &channel->requester}) {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&each->alive, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    *descriptor = fd;
    return channel;
}

inline region *attach(int descriptor) {
    void *mapped = mmap(nullptr, sizeof(region), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<region *>(mapped);
}

// Each side takes its life lock before it sends or serves anything, and gives it back before it
// unmaps the region: the C library keeps its held robust locks in a list through their own memory,
// and a waiting peer learns from the release that this side has gone.
inline bool start_side(side &self) {
    return pthread_mutex_lock(&self.alive) == 0;
}

inline void end_side(side &self) {
    pthread_mutex_unlock(&self.alive);
}

inline void send(queue &out, side &receiver, const message &sent) {
    uint32_t head = out.head.load(std::memory_order_relaxed);
    out.slots[head % slot_count] = sent;
    out.head.store(head + 1);
    receiver.doorbell.fetch_add(1);
    if (receiver.sleeping.load())
        futex_wake(&receiver.doorbell);
}

// Takes the next message from in, waiting for it: spins up to spin rounds, then sleeps until the
// doorbell rings or peer ends. A peer that wrote counters no honest peer writes breaks the channel
// rather than make this side read outside the ring.
inline result receive(queue &in, side &self, pthread_mutex_t *peer, message *got, int spin) {
    for (;;) {
        uint32_t tail = in.tail.load(std::memory_order_relaxed);
        for (int round = 0; round <= spin; ++round) {
            uint32_t head = in.head.load();
            if (head - tail > slot_count)
                return broken;
            if (head != tail) {
                *got = in.slots[tail % slot_count];
                in.tail.store(tail + 1);
                return ok;
            }
            if (round < spin)
                __builtin_ia32_pause();
        }
        uint32_t rung = self.doorbell.load();
        uint32_t word = life_word(peer)->load();
        if ((word & FUTEX_OWNER_DIED) || (word & FUTEX_TID_MASK) == 0)
            return peer_gone;
        // The kernel wakes a waiter on a robust lock's death only when the word says one waits.
        if (!(word & FUTEX_WAITERS) &&
            !life_word(peer)->compare_exchange_strong(word, word | FUTEX_WAITERS))
            continue;
        word |= FUTEX_WAITERS;
        self.sleeping.store(1);
        if (in.head.load() == tail) {
            futex_waitv waiters[2] = {
                {rung, reinterpret_cast<uintptr_t>(&self.doorbell), FUTEX_32, 0},
                {word, reinterpret_cast<uintptr_t>(life_word(peer)), FUTEX_32, 0}};
            syscall(SYS_futex_waitv, waiters, 2, 0, nullptr, CLOCK_MONOTONIC);
        }
        self.sleeping.store(0);
    }
}

// One synchronous request: sends it and waits for its reply, or for the owner's end.
inline result call(region &channel, const message &request, message *reply, int spin) {
    if (has_ended(&channel.owner.alive))
        return peer_gone;
    send(channel.to_owner, channel.owner, request);
    return receive(channel.to_requester, channel.requester, &channel.owner.alive, reply, spin);
}

} // namespace ring

// For the probes of the shared-block tests: takes the window where the kernel puts MAP_32BIT
// mappings, so that blocks come from the host's own search for a free low range.
#pragma once

#include <cstdint>
#include <sys/mman.h>

namespace qvtest {

// Reserves, without access or backing, every free page of a range; taken parts are split until
// a page is left. The kernel starts a MAP_32BIT search at a random place, so filling the window
// with MAP_32BIT mappings of its own would leave holes below that place.
inline void reserve_range(uint64_t start, uint64_t size) {
    void *wanted = reinterpret_cast<void *>(start);
    void *got = mmap(wanted, size, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == wanted)
        return;
    if (got != MAP_FAILED)
        munmap(got, size);
    if (size > 4096) {
        reserve_range(start, size / 2);
        reserve_range(start + size / 2, size / 2);
    }
}

// The MAP_32BIT window of x86-64: 1 GiB to 2 GiB.
inline void reserve_low_window() {
    reserve_range(uint64_t(1) << 30, uint64_t(1) << 30);
}

} // namespace qvtest

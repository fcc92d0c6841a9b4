// Memory below 4 GiB for the blocks handed to the implementation, with guard pages on request.
#include "conform/conform.h"

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Each block is one private mapping that starts wholly inaccessible; the constructor then opens
// its middle pages, fills them with CONFORM_PATTERN and sets data_. A guarded block keeps a closed
// page at either end and is pushed against the rear one, so an overrun faults at once while an
// underrun first lands in patterned slack. written_before() and in_guard() examine those two
// traces afterwards. When mapping or mprotect fails, data_ is not set here.
constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;

// A mapping of `size` bytes, inaccessible, below 2 GiB (MAP_32BIT) or at the first free place
// from 2 GiB up that ends below 4 GiB.
void *map_below_4gib(size_t size, low_block::where place) {
    if (place == low_block::where::low) {
        void *at = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        return at == MAP_FAILED ? nullptr : at;
    }
    constexpr uint64_t step = uint64_t{1} << 26;
    // Tries 64 MiB apart: a small block gets 32 hints, from 0x80000000 to 0xFC000000, before null
    // is returned.
    for (uint64_t hint = uint64_t{1} << 31; hint + size <= FOUR_GIB; hint += step) {
        void *at = mmap(reinterpret_cast<void *>(hint), size, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (at == reinterpret_cast<void *>(hint))
            return at;
        if (at != MAP_FAILED)
            munmap(at, size); // a kernel without MAP_FIXED_NOREPLACE takes the address as a hint
    }
    return nullptr;
}

} // namespace

low_block::low_block(size_t size, bool guarded, where place) : size_(size), guarded_(guarded) {
    auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t pages = (size + page - 1) / page;
    // A size of 0 still takes one page, since mmap refuses a length of 0.
    if (pages == 0)
        pages = 1;
    mapping_size_ = (pages + (guarded ? 2 : 0)) * page;
    void *at = map_below_4gib(mapping_size_, place);
    if (!at)
        return;
    mapping_ = static_cast<unsigned char *>(at);
    unsigned char *usable = mapping_ + (guarded ? page : 0);
    if (mprotect(usable, pages * page, PROT_READ | PROT_WRITE) != 0) {
        munmap(mapping_, mapping_size_);
        mapping_ = nullptr;
        return;
    }
    std::memset(usable, CONFORM_PATTERN, pages * page);
    // With 4096-byte pages, a guarded block of 100 bytes starts 3996 bytes into its page, so the
    // byte at index 100 is the first of the rear guard. No alignment is added: an odd size gives
    // an odd address.
    data_ = guarded ? usable + pages * page - size : usable;
}

low_block::~low_block() {
    if (mapping_)
        munmap(mapping_, mapping_size_);
}

size_t low_block::written_before() const {
    if (!guarded_ || !data_)
        return 0;
    auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const unsigned char *first = mapping_ + page;
    // Scans upwards, so the result is the distance from data_ to the farthest changed byte. A
    // stray write of the pattern value itself goes unnoticed.
    for (const unsigned char *at = first; at < data_; ++at)
        if (*at != CONFORM_PATTERN)
            return static_cast<size_t>(data_ - at);
    return 0;
}

bool low_block::in_guard(const void *address) const {
    if (!guarded_ || !mapping_)
        return false;
    auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const auto *at = static_cast<const unsigned char *>(address);
    return (at >= mapping_ && at < mapping_ + page) ||
           (at >= mapping_ + mapping_size_ - page && at < mapping_ + mapping_size_);
}

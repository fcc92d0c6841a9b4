// Shared blocks: memfd-backed mappings below 4 GiB. The descriptor of each block allocated here is
// kept until the block is released, so that the block can be given to another process, which maps
// it at the same address with shared_adopt.
//
// Below 2 MiB, pages are committed when first touched, not when the block is made: the first reply
// block is sized for a large answer and mostly filled with a small one, and committing pages nobody
// writes cost more than the rest of a short program's run. Blocks from 2 MiB on are made only for
// an answer that fills them (the query regrows its block to the size the subsystem asked for), so
// they are committed at once, in one call: with 4 KiB pages that spares a fault per page, about a
// sixth of a 10 MiB reply's whole run. They are also placed on a huge-page boundary and marked for
// transparent huge pages, so that where the kernel allows them for shared memory (shmem_enabled
// "advise", "within_size" or "always") a large reply takes one allocation per 2 MiB rather than
// per page; elsewhere the mark does nothing.
#include "host/host.h"
#include "host/internal.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {
namespace {

constexpr uint64_t address_limit = uint64_t(1) << 32;
// Where the search for a free range starts when the kernel cannot place a block low by itself;
// the lowest pages are left alone (mmap_min_addr, null pointer traps).
constexpr uint64_t search_start = uint64_t(1) << 20;
constexpr uint64_t huge_page = uint64_t(2) << 20;

struct block_record {
    void *address;
    uint32_t size;
    int descriptor; // -1 for an adopted block
};

// A fixed table: the programs hold one block or two at a time, and a console drops what it was
// given once the giver has ended. A free slot has a null address.
constexpr size_t block_capacity = 1024;
detail::mutex blocks_lock;
block_record blocks[block_capacity];

uint64_t page_size() {
    // From the auxiliary vector the kernel gave the process, as sysconf would, without the pages
    // of sysconf's code that a one-shot tool has no other use for.
    return static_cast<uint64_t>(getauxval(AT_PAGESZ));
}

uint64_t round_to_pages(uint64_t size) {
    uint64_t page = page_size();
    return (size + page - 1) / page * page;
}

bool below_limit(const void *address, uint64_t size) {
    return reinterpret_cast<uintptr_t>(address) + size <= address_limit;
}

// Maps descriptor at exactly address, or fails without touching what is already mapped there.
void *map_exactly(int descriptor, uint64_t address, uint64_t size) {
    void *wanted = reinterpret_cast<void *>(address);
    void *got =
        mmap(wanted, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, descriptor, 0);
    if (got == MAP_FAILED)
        return nullptr;
    // Kernels older than 4.17 take the flag for a hint and may place the block elsewhere.
    if (got != wanted) {
        munmap(got, size);
        return nullptr;
    }
    return got;
}

uint64_t round_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

#ifdef MAP_32BIT
// Lets the kernel pick a low range with room to spare for the alignment, then maps the block at the
// aligned start inside it and hands the rest back.
void *map_low_aligned(int descriptor, uint64_t size, uint64_t alignment) {
    uint64_t reserved_size = size + alignment - page_size();
    void *reserved = mmap(nullptr, reserved_size, PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
    if (reserved == MAP_FAILED)
        return nullptr;
    uint64_t start = reinterpret_cast<uintptr_t>(reserved);
    uint64_t aligned = round_up(start, alignment);
    void *got = MAP_FAILED;
    if (aligned + size <= address_limit)
        got = mmap(reinterpret_cast<void *>(aligned), size, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_FIXED, descriptor, 0);
    if (got == MAP_FAILED) {
        munmap(reserved, reserved_size);
        return nullptr;
    }
    if (aligned > start)
        munmap(reserved, aligned - start);
    if (start + reserved_size > aligned + size)
        munmap(reinterpret_cast<void *>(aligned + size), start + reserved_size - aligned - size);
    return got;
}
#endif

void *map_low(int descriptor, uint64_t size, uint64_t alignment) {
#ifdef MAP_32BIT
    if (alignment > page_size()) {
        if (void *got = map_low_aligned(descriptor, size, alignment))
            return got;
    } else if (void *got = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_32BIT,
                                descriptor, 0);
               got != MAP_FAILED) {
        if (below_limit(got, size))
            return got;
        munmap(got, size);
    }
#endif
    // Steps of at least 1 MiB keep the search short; a taken range costs one failed call.
    uint64_t step = round_up(std::max<uint64_t>(size, search_start), alignment);
    for (uint64_t address = round_up(search_start, alignment); address + size <= address_limit;
         address += step)
        if (void *placed = map_exactly(descriptor, address, size))
            return placed;
    return nullptr;
}

block_record *find_block(const void *address) {
    for (block_record &block : blocks)
        if (block.address && block.address == address)
            return &block;
    return nullptr;
}

bool remember_block(void *address, uint32_t size, int descriptor) {
    for (block_record &block : blocks)
        if (!block.address) {
            block = {address, size, descriptor};
            return true;
        }
    return false;
}

} // namespace

int shared_allocate(void **address, uint32_t size) {
    detail::settings_load();
    *address = nullptr;
    if (fault(fault_op::shm_alloc) || size == 0)
        return -ENOMEM;
    int descriptor = memfd_create("qvshared", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (descriptor < 0)
        return -errno;
    uint64_t mapped_size = round_to_pages(size);
    bool huge = mapped_size >= huge_page;
    void *block = nullptr;
    // Sealed against shrinking, so that whoever it is given to can map it without fear of
    // SIGBUS; receivers refuse a block without the seal.
    if (ftruncate(descriptor, static_cast<off_t>(mapped_size)) == 0 &&
        fcntl(descriptor, F_ADD_SEALS, F_SEAL_SHRINK) == 0)
        block = map_low(descriptor, mapped_size, huge ? huge_page : page_size());
    if (!block) {
        close(descriptor);
        return -ENOMEM;
    }
    // The mark must come before the first fault. A kernel older than 5.14 refuses the populating
    // call, and its block is committed page by page as before.
    if (huge) {
        madvise(block, mapped_size, MADV_HUGEPAGE);
        madvise(block, mapped_size, MADV_POPULATE_WRITE);
    }
    detail::mutex_guard guard(blocks_lock);
    if (!remember_block(block, size, descriptor)) {
        munmap(block, mapped_size);
        close(descriptor);
        return -ENOMEM;
    }
    *address = block;
    return 0;
}

int shared_release(void *address) {
    detail::settings_load();
    if (fault(fault_op::shm_free))
        return -EINVAL;
    detail::mutex_guard guard(blocks_lock);
    block_record *block = find_block(address);
    if (!block || block->descriptor < 0)
        return -EINVAL;
    munmap(block->address, round_to_pages(block->size));
    close(block->descriptor);
    *block = {};
    return 0;
}

int shared_descriptor(const void *address, uint32_t *size) {
    detail::settings_load();
    detail::mutex_guard guard(blocks_lock);
    block_record *block = find_block(address);
    if (!block || block->descriptor < 0)
        return -EINVAL;
    if (size)
        *size = block->size;
    return block->descriptor;
}

int shared_adopt(int descriptor, void *address, uint32_t size) {
    detail::settings_load();
    uint64_t start = reinterpret_cast<uintptr_t>(address);
    uint64_t mapped_size = round_to_pages(size);
    if (size == 0 || start % page_size() != 0)
        return -EINVAL;
    // A descriptor shorter than the block would turn accesses past its end into SIGBUS.
    struct stat status;
    if (fstat(descriptor, &status) != 0 || static_cast<uint64_t>(status.st_size) < size)
        return -EINVAL;
    void *block = map_exactly(descriptor, start, mapped_size);
    if (!block)
        return -EEXIST;
    detail::mutex_guard guard(blocks_lock);
    if (!remember_block(block, size, -1)) {
        munmap(block, mapped_size);
        return -ENOMEM;
    }
    return 0;
}

int shared_drop(void *address) {
    detail::settings_load();
    detail::mutex_guard guard(blocks_lock);
    block_record *block = find_block(address);
    if (!block || block->descriptor >= 0)
        return -EINVAL;
    munmap(block->address, round_to_pages(block->size));
    *block = {};
    return 0;
}

} // namespace host

// block_floor: the floor of a tally over a large reply. A sealed memfd of SIZE bytes, mapped
// shared on a 2 MiB boundary, marked for transparent huge pages and committed in one call from
// 2 MiB on (as the host services make a reply buffer), every byte written once and read once,
// then unmapped: the memory work a whole pairtally run over that many bytes of reply cannot do
// without.
//
//   block_floor SIZE     exits 0 once done, 1 when the block cannot be had
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr uint64_t huge_page = uint64_t(2) << 20;

} // namespace

int main(int argc, char **argv) {
    uint64_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0;
    if (size == 0)
        return 2;
    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t mapped_size = (size + page - 1) / page * page;
    bool huge = mapped_size >= huge_page;
    int descriptor = memfd_create("blockfloor", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (descriptor < 0 || ftruncate(descriptor, static_cast<off_t>(mapped_size)) != 0 ||
        fcntl(descriptor, F_ADD_SEALS, F_SEAL_SHRINK) != 0)
        return 1;
    // A range of twice the size holds a 2 MiB boundary with room behind it.
    uint64_t alignment = huge ? huge_page : page;
    void *range = mmap(nullptr, mapped_size + alignment, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED)
        return 1;
    auto start = (reinterpret_cast<uintptr_t>(range) + alignment - 1) / alignment * alignment;
    void *block = mmap(reinterpret_cast<void *>(start), mapped_size, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_FIXED, descriptor, 0);
    if (block == MAP_FAILED)
        return 1;
    if (huge) {
        madvise(block, mapped_size, MADV_HUGEPAGE);
        madvise(block, mapped_size, MADV_POPULATE_WRITE);
    }
    auto *bytes = static_cast<unsigned char *>(block);
    std::memset(bytes, 1, size);
    // Read back a word at a time, as a tally's walk reads every line of its entries.
    uint64_t sum = 0;
    uint64_t i = 0;
    for (; i + sizeof(uint64_t) <= size; i += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        sum += word;
    }
    for (; i < size; ++i)
        sum += bytes[i];
    munmap(range, mapped_size + alignment);
    close(descriptor);
    // The sum is used, so the pass is not optimised away.
    return sum == 0 ? 1 : 0;
}

// futex_round_trips: the floor of a request between two processes that sleep while they wait.
// The parent and a forked child share one word in a shared mapping; a round trip is the parent
// making the word odd and waking the child on it, then sleeping until the child has made it even
// and woken it back. Nothing else happens in between: no spinning, no message, no work.
//
//   futex_round_trips [COUNT]     COUNT round trips (300000), then exits 0
//
// Run it under taskset to keep both processes on one processor, as the dump's pinned benchmark
// does. Exits 1 when the child does not answer.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <linux/futex.h>
#include <new>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Shared between processes, so not the private kind.
void futex(std::atomic<uint32_t> &word, int operation, uint32_t value) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), operation, value, nullptr, nullptr, 0);
}

// Waits until word leaves value.
void wait_while(std::atomic<uint32_t> &word, uint32_t value) {
    while (word.load() == value)
        futex(word, FUTEX_WAIT, value);
}

} // namespace

int main(int argc, char **argv) {
    long count = argc > 1 ? std::atol(argv[1]) : 300000;
    if (count < 1)
        return 2;
    void *mapped = mmap(nullptr, sizeof(std::atomic<uint32_t>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return 1;
    auto &word = *new (mapped) std::atomic<uint32_t>(0);
    pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        for (uint32_t turn = 1; turn < 2 * static_cast<uint32_t>(count); turn += 2) {
            wait_while(word, turn - 1);
            word.store(turn + 1);
            futex(word, FUTEX_WAKE, 1);
        }
        _exit(0);
    }
    for (uint32_t turn = 1; turn < 2 * static_cast<uint32_t>(count); turn += 2) {
        word.store(turn);
        futex(word, FUTEX_WAKE, 1);
        wait_while(word, turn);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0
                                                                                                : 1;
}

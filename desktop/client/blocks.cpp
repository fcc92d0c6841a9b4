// Shared blocks between processes: giving one to another process, and the blocks given to
// this one, which its editors may write into.
#include "desktop/client/session.h"
#include "desktop/desktop.h"
#include "host/host.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace desktop {
namespace detail {
namespace {

// Blocks given to this process. They belong to the process, not to the thread that took them,
// since any of its editors may write into them.
struct adopted_block {
    char *address;
    uint32_t size;
    int channel; // the incoming channel it came over; dropped when that closes
};

std::mutex adopted_lock;
std::vector<adopted_block> adopted;

// Where the editor may write n bytes at address: inside one block given to this process, or,
// for its own thread, inside a block it allocated itself.
bool writable(uint32_t address, uint32_t n, bool own_thread) {
    uint64_t start = address;
    uint64_t end = start + n;
    for (const adopted_block &block : adopted) {
        uint64_t block_start = reinterpret_cast<uintptr_t>(block.address);
        if (start >= block_start && end <= block_start + block.size)
            return true;
    }
    uint32_t size = 0;
    return own_thread && host::shared_descriptor(reinterpret_cast<void *>(start), &size) >= 0 &&
           n <= size;
}

} // namespace

void drop_blocks_of(int channel) {
    std::lock_guard guard(adopted_lock);
    for (const adopted_block &block : adopted)
        if (block.channel == channel)
            host::shared_drop(block.address);
    std::erase_if(adopted,
                  [channel](const adopted_block &block) { return block.channel == channel; });
}

uint32_t copy_selection(const editor_state &editor, uint32_t address, bool own_thread) {
    std::string_view selection = editor_selection(editor);
    auto needed = static_cast<uint32_t>(selection.size() + 1);
    std::lock_guard guard(adopted_lock);
    if (address == 0 || !writable(address, needed, own_thread))
        return 0;
    char *destination = reinterpret_cast<char *>(static_cast<uintptr_t>(address));
    std::memcpy(destination, selection.data(), selection.size());
    destination[selection.size()] = 0;
    return needed;
}

int adopt(message &give, int channel) {
    auto *address = reinterpret_cast<char *>(static_cast<uintptr_t>(give.head.param1));
    uint32_t size = give.head.param2;
    // A block its giver could still shrink would turn the editor's next copy into SIGBUS.
    int seals = fcntl(give.descriptor, F_GET_SEALS);
    if (seals < 0 || !(seals & F_SEAL_SHRINK))
        return error_refused;
    {
        // A giver holds one block at an address: what it gave before where the new block lies
        // is a block it has released since (or the same one, given again), and goes.
        uint64_t start = give.head.param1;
        std::lock_guard guard(adopted_lock);
        std::erase_if(adopted, [&](const adopted_block &block) {
            uint64_t block_start = reinterpret_cast<uintptr_t>(block.address);
            bool stale = block.channel == channel && block_start < start + size &&
                         start < block_start + block.size;
            if (stale)
                host::shared_drop(block.address);
            return stale;
        });
    }
    int result = host::shared_adopt(give.descriptor, address, size);
    if (result != 0) {
        drop_closed_channels();
        result = host::shared_adopt(give.descriptor, address, size);
    }
    if (result != 0)
        return error_refused;
    std::lock_guard guard(adopted_lock);
    adopted.push_back({address, size, channel});
    return 0;
}

} // namespace detail

using detail::channel_to;
using detail::exchange;
using detail::make_header;
using detail::message;
using detail::session;

int give_shared(void *address, pid_t process) {
    if (host::fault(host::fault_op::shm_give))
        return error_fault;
    uint32_t size = 0;
    int descriptor = host::shared_descriptor(address, &size);
    if (descriptor < 0 || session.server < 0)
        return descriptor < 0 ? error_refused : error_no_desktop;
    // A block allocated in this process is already where it must be.
    if (process == getpid())
        return 0;
    uint32_t registration = 0;
    bool own = false;
    int status = channel_to(0, process, &registration, &own);
    if (status != 0 || own)
        return status;
    message reply;
    return exchange(registration,
                    make_header(wire::give, 0,
                                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address)), size),
                    descriptor, reply);
}

} // namespace desktop

// Guard pages around every block handed in: a read or write past a block faults at once and
// names it, a write before one shows in the pattern.
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "conform/conform.h"
#include "query/query.h"

namespace {

// Calls each entry with its output blocks placed against inaccessible pages, so that an access
// past the end faults at once. Before a call, watch() publishes the blocks and the call's name in
// file-wide variables; guard_fault reads them to write a failing verdict and end the process. When
// the call returns instead, check_before looks for writes in front of the blocks, which land in
// accessible memory and raise no fault. The published arrays are borrowed, not copied, so they
// must stay alive through the call.
struct guarded {
    const char *name;
    const low_block *block;
};

// The blocks of the call under way, for the fault handler to name the one hit.
guarded *guarded_blocks = nullptr;
size_t guarded_count = 0;
int verdict_descriptor = -1;
const char *guarded_call = "";

void put(const char *text) {
    // The result is dropped because a handler on its way to ending the process has no other way to
    // report a failed write.
    ssize_t put = write(verdict_descriptor, text, std::strlen(text));
    (void)put;
}

void guard_fault(int, siginfo_t *info, void *) {
    // Only async-signal-safe calls: the verdict goes out as it is, and the process ends.
    put("F ");
    put(guarded_call);
    const char *hit = nullptr;
    for (size_t i = 0; i < guarded_count; ++i)
        if (guarded_blocks[i].block->in_guard(info->si_addr))
            hit = guarded_blocks[i].name;
    if (hit) {
        put(" read or wrote outside the ");
        put(hit);
        put(" it was given (a guard page beside it)\n");
    } else {
        put(" faulted at an address outside every block it was given\n");
    }
    // Returning would run the faulting instruction again. _exit also skips exit handlers and stdio
    // flushing, which are not safe to run from a signal handler.
    _exit(3);
}

void install_guard_handler() {
    // A stack of its own lets the handler run even when the fault is an overflow of the normal
    // one. It is static because it must outlast this function, and sigaltstack applies only to the
    // thread that calls it.
    static char stack[1 << 16];
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = sizeof stack;
    sigaltstack(&alternate, nullptr);
    struct sigaction action {};
    action.sa_sigaction = guard_fault;
    // SA_SIGINFO supplies the faulting address that the handler matches against the blocks;
    // SA_ONSTACK selects the stack set above.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGSEGV, &action, nullptr);
    sigaction(SIGBUS, &action, nullptr);
}

// Checks the bytes before each block once its call is done.
void check_before(const guarded *blocks, size_t count, const std::string &call,
                  conform_verdict &verdict) {
    // Zero means the pattern is intact, so only damaged blocks are reported, and one call can
    // produce a fault for each of its blocks.
    for (size_t i = 0; i < count; ++i)
        if (size_t before = blocks[i].block->written_before())
            verdict.fail(call + " wrote " + std::to_string(before) + " bytes before the " +
                         blocks[i].name + " it was given");
}

template <size_t N> void watch(guarded (&blocks)[N], const char *call) {
    guarded_blocks = blocks;
    guarded_count = N;
    guarded_call = call;
}

} // namespace

void check_guard_pages(conform_session &session, conform_verdict &verdict) {
    const subsys::entries &entries = session.entries();
    // Installed after the entries are loaded, so it replaces any handler for these signals that a
    // library set while loading.
    install_guard_handler();
    {
        low_block state(sizeof(uint32_t), true);
        low_block name(9, true);
        // Eight spaces and the terminator fill the nine bytes exactly, so touching a tenth faults.
        std::memcpy(name.data(), "        ", 9);
        guarded blocks[] = {{"state", &state}, {"name field", &name}};
        const char *call = subsys::name(subsys::entry::status32);
        watch(blocks, call);
        std::memset(state.data(), 0, state.size());
        entries.kernel.status32(QV_SERVICE_KERNEL, reinterpret_cast<uint32_t *>(state.data()),
                                reinterpret_cast<char *>(name.data()));
        check_before(blocks, std::size(blocks), call, verdict);
    }
    {
        // Just two bytes: an entry that stored a 32-bit state here would run two bytes into the
        // guard page.
        low_block status(sizeof(uint16_t), true);
        low_block name(9, true);
        std::memcpy(name.data(), "        ", 9);
        guarded blocks[] = {{"status", &status}, {"name field", &name}};
        const char *call = subsys::name(subsys::entry::status16);
        watch(blocks, call);
        std::memset(status.data(), 0, status.size());
        entries.kernel.status16(QV_SERVICE_KERNEL, reinterpret_cast<uint16_t *>(status.data()),
                                reinterpret_cast<char *>(name.data()));
        check_before(blocks, std::size(blocks), call, verdict);
    }
    for (const auto &kind : CONFORM_SERVICE_KINDS) {
        std::string title =
            std::string(subsys::name(subsys::entry::services)) + " " + std::to_string(kind.kind);
        // Points into title, which lives for the whole round, so the handler can still read it
        // during the calls below.
        const char *call = title.c_str();
        // With room for one, an entry that ignores the count and writes a second record leaves the
        // array and faults.
        for (uint16_t capacity : {CONFORM_SERVICES_CAPACITY, uint16_t{1}}) {
            low_block array(capacity * kind.width, true);
            low_block count(sizeof(uint16_t), true);
            guarded blocks[] = {{"entry array", &array}, {"count", &count}};
            watch(blocks, call);
            std::memcpy(count.data(), &capacity, sizeof capacity);
            entries.kernel.services(kind.kind, QV_SERVICES_LEVEL, 0, array.data(),
                                    reinterpret_cast<uint16_t *>(count.data()));
            check_before(blocks, std::size(blocks), call, verdict);
        }
    }
    for (const auto &verb : CONFORM_VERBS) {
        subsys::verb_entry *entry = entries.verbs.*verb.entry;
        // The size the whole answer takes, found with the tools' query first; then that size,
        // and a buffer too small for it, each between guard pages.
        query::reply_buffer buffer;
        // Stands if no query buffer can be allocated; otherwise the buffer's size, or the measured
        // answer, replaces it.
        uint32_t whole = CONFORM_REPLY_LENGTH;
        if (buffer.allocate()) {
            query::display_answer full =
                query::display_query(QV_SECTION_LINKS, buffer, conform_through(entries, verb));
            std::string why;
            std::optional<conform_link_place> place;
            whole = buffer.size();
            // The outcome is tested first, so the section is measured only for an answered query.
            // The reason text is not used: a section that cannot be measured leaves the buffer's
            // full size. A section 200 bytes into the block that takes 296 gives 496.
            if (full.outcome == query::display_outcome::answered &&
                (place = conform_link_section(full.section, why)))
                whole = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(place->start) -
                                              reinterpret_cast<uintptr_t>(buffer.block()) +
                                              place->size);
        }
        for (uint32_t length : {whole, uint32_t{16}}) {
            low_block vcb(sizeof(display_vcb), true);
            low_block reply(length, true);
            guarded blocks[] = {{"verb control block", &vcb}, {"reply buffer", &reply}};
            watch(blocks, verb.name);
            auto *block = reinterpret_cast<display_vcb *>(vcb.data());
            // Filled anew for each length, because the block must carry this reply buffer's
            // address and size.
            conform_fill_display(*block, reply.address(), length);
            entry(block);
            check_before(blocks, std::size(blocks), verb.name, verdict);
        }
    }
    // The last block array is out of scope by now while the handler stays installed, so a later
    // fault must not look through it.
    guarded_count = 0;
}

void conform_set_verdict_descriptor(int fd) {
    verdict_descriptor = fd;
}

// The checks: what quorvex(7) promises and what the tools rely on, each run in a process of its
// own. A check needs no particular state of the subsystem; where it needs one that is not there
// (an answering display verb, a steady state) it is skipped and says why.
#include "conform/conform.h"
#include "subsys/library.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <initializer_list>
#include <link.h>
#include <map>
#include <memory>
#include <pthread.h>
#include <set>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

// --- Figures of the interface ---------------------------------------------------------------

constexpr uint32_t STATUS_RESULTS[] = {0, 22, 37, 40};
constexpr uint16_t PRIMARY_RESULTS[] = {QV_PRIMARY_OK, QV_PRIMARY_PARAMETER_CHECK,
                                        QV_PRIMARY_NOT_ACTIVE};
constexpr uint32_t REPLY_LENGTH = 65530; // the tallies' first buffer
constexpr uint32_t LARGEST_REPLY = 16u << 20;
constexpr uint16_t SERVICES_CAPACITY = 26;
constexpr size_t LINK_HEADER_SIZE = 6;
constexpr uint32_t LINK_ENTRY_LEAST = 145;
constexpr int THREADS = 16;
constexpr int THREAD_ROUNDS = 8;

// Budgets of one call: above them a warning, not a failure.
constexpr auto MEDIAN_BUDGET = std::chrono::milliseconds(2);
constexpr auto WORST_BUDGET = std::chrono::milliseconds(100);
constexpr int TIMING_CALLS = 100;
constexpr auto TIMING_TIME = std::chrono::milliseconds(200); // per entry, at most

std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string hex16(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

// Words joined into one text, without the temporaries a chain of + makes.
std::string joined(std::initializer_list<std::string_view> words) {
    std::string text;
    for (std::string_view word : words)
        text += word;
    return text;
}

template <typename Value, size_t N> bool one_of(Value value, const Value (&values)[N]) {
    return std::find(std::begin(values), std::end(values), value) != std::end(values);
}

// --- The display verb -----------------------------------------------------------------------

using verb_entry = decltype(&APPC);

struct verb_form {
    const char *name;
    verb_entry conform_entries::*entry;
};
constexpr verb_form VERBS[] = {{"APPC", &conform_entries::appc},
                               {"MGTVERB", &conform_entries::mgtverb}};

// The block as the tallies fill it: the display verb for the link section alone.
void fill_display(display_vcb &vcb, uint32_t address, uint32_t length) {
    std::memset(&vcb, 0, sizeof vcb);
    vcb.opcode = QV_OPCODE_DISPLAY;
    vcb.fixed_length = QV_DISPLAY_FIXED_LENGTH;
    vcb.buffer_length = length;
    vcb.buffer_address = address;
    vcb.section_count = QV_DISPLAY_SECTIONS;
    vcb.verb.display.section_requests[QV_SECTION_LINKS] = 1;
}

bool short_reply(const display_vcb &vcb) {
    return vcb.primary_rc == QV_PRIMARY_PARAMETER_CHECK &&
           vcb.secondary_rc == QV_SECONDARY_BUFFER_TOO_SMALL;
}

// A success as the tools take it: primary 0, or a short reply that asks for no more than given.
bool answered(const display_vcb &vcb) {
    return vcb.primary_rc == QV_PRIMARY_OK ||
           (short_reply(vcb) && vcb.needed_length <= vcb.buffer_length);
}

// One display exchange into a reply buffer of its own, regrown as the tools regrow it.
struct display_exchange {
    display_vcb vcb{};
    std::unique_ptr<low_block> buffer;
    int issued = 0;
};

display_exchange display(verb_entry entry, uint32_t length) {
    display_exchange exchange;
    for (;;) {
        exchange.buffer = std::make_unique<low_block>(length, false);
        if (!exchange.buffer->mapped())
            return exchange;
        fill_display(exchange.vcb, exchange.buffer->address(), length);
        entry(&exchange.vcb);
        ++exchange.issued;
        if (!short_reply(exchange.vcb) || exchange.vcb.needed_length <= length ||
            exchange.vcb.needed_length > LARGEST_REPLY || exchange.issued == 4)
            return exchange;
        length = exchange.vcb.needed_length;
    }
}

// Where the link section of an answer lies, checked against the buffer: its offset and size, or
// a fault in `why`.
struct link_section_place {
    bool present = false;
    uint32_t offset = 0;
    uint64_t size = 0;
    uint16_t entries = 0;
};

bool section_in_bounds(const display_vcb &vcb, uint32_t address, uint32_t length,
                       link_section_place &place, std::string &why) {
    for (int section = 0; section < static_cast<int>(QV_DISPLAY_SECTIONS); ++section) {
        uint32_t pointer = vcb.verb.display.section_pointers[section];
        if (pointer != 0 && (pointer < address || pointer - address >= length)) {
            why = "section " + std::to_string(section) + "'s pointer " + hex32(pointer) +
                  " lies outside the reply buffer (" + hex32(address) + ", " +
                  std::to_string(length) + " bytes)";
            return false;
        }
    }
    uint32_t pointer = vcb.verb.display.section_pointers[QV_SECTION_LINKS];
    if (pointer == 0)
        return true;
    const auto *bytes = reinterpret_cast<const unsigned char *>(uintptr_t{address});
    uint64_t offset = pointer - address;
    if (offset + LINK_HEADER_SIZE > length) {
        why = "the link section's header does not fit in the reply buffer";
        return false;
    }
    link_section_header header;
    std::memcpy(&header, bytes + offset, sizeof header);
    if (header.header_length < LINK_HEADER_SIZE || offset + header.header_length > length) {
        why = "the link section's header_length " + std::to_string(header.header_length) +
              (header.header_length < LINK_HEADER_SIZE ? " is below 6" : " runs past the buffer");
        return false;
    }
    uint64_t at = offset + header.header_length;
    for (uint16_t entry = 0; entry < header.entry_count; ++entry) {
        uint32_t entry_length = 0;
        if (at + sizeof entry_length > length) {
            why = "link entry " + std::to_string(entry) + " of " +
                  std::to_string(header.entry_count) + " lies past the buffer";
            return false;
        }
        std::memcpy(&entry_length, bytes + at, sizeof entry_length);
        if (entry_length < LINK_ENTRY_LEAST || at + entry_length > length) {
            why = "link entry " + std::to_string(entry) + "'s entry_length " +
                  std::to_string(entry_length) +
                  (entry_length < LINK_ENTRY_LEAST ? " is below 145" : " runs past the buffer");
            return false;
        }
        at += entry_length;
    }
    place = {true, static_cast<uint32_t>(offset), at - offset, header.entry_count};
    return true;
}

std::string section_bytes(const display_exchange &exchange, const link_section_place &place) {
    return {reinterpret_cast<const char *>(exchange.buffer->data()) + place.offset, place.size};
}

// --- Calls of every entry, for the checks that watch the process ------------------------------

// The memory one series of calls uses, so that a call allocates nothing of the checker's.
struct workspace {
    low_block reply{REPLY_LENGTH, false};
    display_vcb vcb{};
    unsigned char entries[SERVICES_CAPACITY * sizeof(_QVK5250QSERV)]{};
};

struct operation {
    const char *name;
    // One call; its answer as bytes that equal those of another call with the same answer. The
    // reply buffer's address is taken out of the section pointers.
    std::string (*call)(const conform_entries &, workspace &);
};

std::string status32_call(const conform_entries &entries, workspace &) {
    char name[9] = "        ";
    uint32_t state = 0;
    uint32_t rc = entries.status32(QV_SERVICE_KERNEL, &state, name);
    return "rc=" + std::to_string(rc) + " state=" + std::to_string(state);
}

std::string status16_call(const conform_entries &entries, workspace &) {
    char name[9] = "        ";
    uint16_t status = 0;
    uint16_t rc = entries.status16(QV_SERVICE_KERNEL, &status, name);
    return "rc=" + std::to_string(rc) + " status=" + std::to_string(status);
}

template <uint16_t Kind, typename Entry>
std::string services_call(const conform_entries &entries, workspace &space) {
    std::memset(space.entries, 0, sizeof space.entries);
    uint16_t count = SERVICES_CAPACITY;
    uint16_t rc = entries.services(Kind, QV_SERVICES_LEVEL, 0, space.entries, &count);
    size_t filled = std::min<size_t>(count, SERVICES_CAPACITY) * sizeof(Entry);
    return "rc=" + std::to_string(rc) + " count=" + std::to_string(count) + " " +
           std::string(reinterpret_cast<const char *>(space.entries), filled);
}

template <size_t Verb> std::string display_call(const conform_entries &entries, workspace &space) {
    std::memset(space.reply.data(), CONFORM_PATTERN, space.reply.size());
    fill_display(space.vcb, space.reply.address(), REPLY_LENGTH);
    (entries.*VERBS[Verb].entry)(&space.vcb);
    display_vcb seen = space.vcb;
    for (uint32_t &pointer : seen.verb.display.section_pointers)
        if (pointer != 0)
            pointer = pointer - space.reply.address() + 1;
    seen.buffer_address = 0;
    return std::string(reinterpret_cast<const char *>(&seen), sizeof seen) +
           std::string(reinterpret_cast<const char *>(space.reply.data()), space.reply.size());
}

constexpr operation OPERATIONS[] = {
    {"QVKQUERYSTATUS32", status32_call},
    {"QVKQUERYSTATUS", status16_call},
    {"QVKQUERYSERVICES 13", services_call<QV_SERVICES_3270, _QVK3270QSERV>},
    {"QVKQUERYSERVICES 14", services_call<QV_SERVICES_5250, _QVK5250QSERV>},
    {"APPC", display_call<0>},
    {"MGTVERB", display_call<1>},
};
constexpr size_t OPERATION_COUNT = std::size(OPERATIONS);

using answers = std::vector<std::string>;

answers call_each(const conform_entries &entries, workspace &space) {
    answers out;
    for (const auto &op : OPERATIONS)
        out.push_back(op.call(entries, space));
    return out;
}

// Every entry once, then `rounds` more times: what the process-watching checks compare across.
void exercise(const conform_entries &entries, int rounds) {
    workspace space;
    for (int round = 0; round < rounds; ++round)
        call_each(entries, space);
}

// --- exports ----------------------------------------------------------------------------------

std::string soname_of(void *handle) {
    link_map *map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map)
        return {};
    const char *strings = nullptr;
    ElfW(Xword) soname = 0;
    bool named = false;
    for (const ElfW(Dyn) *dyn = map->l_ld; dyn->d_tag != DT_NULL; ++dyn) {
        if (dyn->d_tag == DT_STRTAB)
            strings = reinterpret_cast<const char *>(dyn->d_un.d_ptr);
        else if (dyn->d_tag == DT_SONAME) {
            soname = dyn->d_un.d_val;
            named = true;
        }
    }
    return strings && named ? std::string(strings + soname) : std::string();
}

void check_exports(const conform_libraries &libraries, conform_verdict &verdict) {
    for (size_t i = 0; i < subsys::library_count; ++i) {
        void *handle = libraries.handles[i];
        std::string soname(subsys::library_forms[i].soname);
        if (!handle) {
            verdict.fail(soname + " cannot be loaded: " + libraries.errors[i]);
            continue;
        }
        std::string named = soname_of(handle);
        if (named != soname)
            verdict.fail(soname + " names itself " + (named.empty() ? "nothing" : named) +
                         " (DT_SONAME)");
        link_map *map = nullptr;
        dlinfo(handle, RTLD_DI_LINKMAP, &map);
        for (const subsys::entry_form &entry : subsys::entry_forms) {
            if (static_cast<size_t>(entry.in) != i)
                continue;
            std::string symbol(entry.name);
            void *address = dlsym(handle, symbol.c_str());
            if (!address) {
                verdict.fail(joined({soname, " exports no ", symbol}));
                continue;
            }
            Dl_info info{};
            void *symbol_entry = nullptr;
            bool located = dladdr1(address, &info, &symbol_entry, RTLD_DL_SYMENT) != 0;
            const auto *found = static_cast<const ElfW(Sym) *>(symbol_entry);
            if (!located || !found) {
                verdict.fail(symbol + " lies in no loaded object");
                continue;
            }
            if (map && info.dli_fbase != reinterpret_cast<void *>(map->l_addr) &&
                std::strcmp(info.dli_fname, map->l_name) != 0)
                verdict.fail(joined(
                    {symbol, " is found in ", info.dli_fname, ", not in ", soname, " itself"}));
            int type = ELF64_ST_TYPE(found->st_info);
            if (type != STT_FUNC && type != STT_GNU_IFUNC)
                verdict.fail(joined({symbol, " in ", soname, " is not a function"}));
            if (ELF64_ST_BIND(found->st_info) == STB_LOCAL)
                verdict.fail(joined({symbol, " in ", soname, " is not a global symbol"}));
        }
    }
}

// --- records ----------------------------------------------------------------------------------

void check_status_records(const conform_libraries &libraries, conform_verdict &verdict) {
    const conform_entries &entries = libraries.entries;
    char name[9] = "        ";
    uint32_t state = 0;
    uint32_t rc = entries.status32(QV_SERVICE_KERNEL, &state, name);
    verdict.note("QVKQUERYSTATUS32: rc=" + std::to_string(rc) + " state=" + std::to_string(state));
    uint16_t status = 0;
    uint16_t rc16 = entries.status16(QV_SERVICE_KERNEL, &status, name);
    verdict.note("QVKQUERYSTATUS: rc=" + std::to_string(rc16) +
                 " status=" + std::to_string(status));
    struct {
        const char *entry;
        uint32_t rc;
        uint32_t state;
    } const results[] = {{"QVKQUERYSTATUS32", rc, state}, {"QVKQUERYSTATUS", rc16, status}};
    for (const auto &answer : results) {
        if (!one_of(answer.rc, STATUS_RESULTS))
            verdict.fail(std::string(answer.entry) + " returned " + std::to_string(answer.rc) +
                         ", none of the documented results 0, 22, 37 and 40");
        else if ((answer.rc == 0 || answer.rc == 40) && answer.state > QV_KERNEL_LAST_DEFINED)
            verdict.fail(std::string(answer.entry) + " gave the state " +
                         std::to_string(answer.state) + " as valid (result " +
                         std::to_string(answer.rc) + "): states run from 0 to 11");
    }
}

void check_services_records(const conform_libraries &libraries, conform_verdict &verdict) {
    const conform_entries &entries = libraries.entries;
    struct {
        uint16_t kind;
        size_t width;
    } const kinds[] = {{QV_SERVICES_3270, sizeof(_QVK3270QSERV)},
                       {QV_SERVICES_5250, sizeof(_QVK5250QSERV)}};
    for (const auto &kind : kinds) {
        for (uint16_t capacity : {SERVICES_CAPACITY, uint16_t{1}, uint16_t{0}}) {
            std::vector<unsigned char> space((capacity + 1) * kind.width, CONFORM_PATTERN);
            uint16_t count = capacity;
            uint16_t rc = entries.services(kind.kind, QV_SERVICES_LEVEL, 0, space.data(), &count);
            std::string call = "QVKQUERYSERVICES " + std::to_string(kind.kind) + " with room for " +
                               std::to_string(capacity);
            if (capacity == SERVICES_CAPACITY)
                verdict.note(call + ": rc=" + std::to_string(rc) +
                             " count=" + std::to_string(count));
            if (count > capacity)
                verdict.fail(call + " set the count to " + std::to_string(count));
            auto beyond = space.begin() + static_cast<ptrdiff_t>(capacity * kind.width);
            if (std::any_of(beyond, space.end(),
                            [](unsigned char byte) { return byte != CONFORM_PATTERN; }))
                verdict.fail(call + " filled an entry past the capacity");
        }
    }
}

void check_display_records(const conform_libraries &libraries, conform_verdict &verdict) {
    for (const auto &verb : VERBS) {
        display_exchange exchange = display(libraries.entries.*verb.entry, REPLY_LENGTH);
        if (!exchange.buffer->mapped()) {
            verdict.fail("no memory below 4 GiB for the reply buffer");
            return;
        }
        const display_vcb &vcb = exchange.vcb;
        std::string name = verb.name;
        verdict.note(name + ": primary " + hex16(vcb.primary_rc) + " secondary " +
                     hex32(vcb.secondary_rc) + " needed " + std::to_string(vcb.needed_length) +
                     " after " + std::to_string(exchange.issued) + " call(s)");
        if (!one_of(vcb.primary_rc, PRIMARY_RESULTS)) {
            verdict.fail(name + " answered primary_rc " + hex16(vcb.primary_rc) +
                         ", none of the documented 0x0000, 0x0200 and 0x04F0");
            continue;
        }
        if (short_reply(vcb) && vcb.needed_length > LARGEST_REPLY) {
            verdict.fail(name + " asks for " + std::to_string(vcb.needed_length) +
                         " bytes, more than 16 MiB");
            continue;
        }
        if (short_reply(vcb) && vcb.needed_length > vcb.buffer_length) {
            verdict.fail(name + " kept answering the short-buffer reply to a buffer of the size "
                                "it asked for");
            continue;
        }
        if (!answered(vcb))
            continue;
        link_section_place place;
        std::string why;
        if (!section_in_bounds(vcb, exchange.buffer->address(), vcb.buffer_length, place, why))
            verdict.fail(joined({name, ": ", why}));
        else if (!place.present)
            verdict.note(name + ": no link section in the answer");
        else
            verdict.note(name + ": link section of " + std::to_string(place.entries) +
                         " entries, " + std::to_string(place.size) + " bytes");
    }
}

// --- the short-buffer handshake and where a buffer may lie ------------------------------------

// The complete answer of a verb, or a reason to skip the checks that need one.
bool complete_answer(verb_entry entry, const char *name, display_exchange &exchange,
                     link_section_place &place, conform_verdict &verdict) {
    exchange = display(entry, REPLY_LENGTH);
    std::string why;
    if (!exchange.buffer->mapped()) {
        verdict.fail("no memory below 4 GiB for the reply buffer");
        return false;
    }
    if (!answered(exchange.vcb)) {
        verdict.skip(std::string(name) + " does not answer (primary " +
                     hex16(exchange.vcb.primary_rc) + "): needs a subsystem that answers");
        return false;
    }
    if (!section_in_bounds(exchange.vcb, exchange.buffer->address(), exchange.vcb.buffer_length,
                           place, why) ||
        !place.present) {
        verdict.skip(std::string(name) + " sends no link section within its reply buffer");
        return false;
    }
    return true;
}

void check_handshake(const conform_libraries &libraries, conform_verdict &verdict) {
    for (const auto &verb : VERBS) {
        verb_entry entry = libraries.entries.*verb.entry;
        std::string name = verb.name;
        display_exchange full;
        link_section_place place;
        if (!complete_answer(entry, verb.name, full, place, verdict))
            return;
        uint64_t takes = uint64_t{place.offset} + place.size;
        std::string expected = section_bytes(full, place);
        // Too small by far, and by one byte: both get the short reply with the size needed.
        for (uint64_t length : {uint64_t{1}, takes - 1}) {
            low_block small(static_cast<size_t>(length), false);
            display_vcb vcb{};
            fill_display(vcb, small.address(), static_cast<uint32_t>(length));
            entry(&vcb);
            std::string call = name + " with " + std::to_string(length) + " of the " +
                               std::to_string(takes) + " bytes the answer takes";
            if (!short_reply(vcb)) {
                verdict.fail(call + " answered primary " + hex16(vcb.primary_rc) + " secondary " +
                             hex32(vcb.secondary_rc) + ", not the short-buffer reply");
                continue;
            }
            if (vcb.needed_length < takes) {
                verdict.fail(call + " asked for " + std::to_string(vcb.needed_length) + " bytes");
                continue;
            }
            if (vcb.needed_length > LARGEST_REPLY) {
                verdict.fail(call + " asked for more than 16 MiB");
                continue;
            }
            // A buffer of exactly the size asked for gets the whole answer.
            low_block asked(vcb.needed_length, false);
            display_exchange again;
            fill_display(again.vcb, asked.address(), vcb.needed_length);
            entry(&again.vcb);
            link_section_place got;
            std::string why;
            std::string with =
                name + " with the " + std::to_string(vcb.needed_length) + " bytes it asked for";
            if (!answered(again.vcb)) {
                verdict.fail(with + " answered primary " + hex16(again.vcb.primary_rc) +
                             " needed " + std::to_string(again.vcb.needed_length));
            } else if (!section_in_bounds(again.vcb, asked.address(), vcb.needed_length, got,
                                          why)) {
                verdict.fail(joined({with, ": ", why}));
            } else if (std::string_view(reinterpret_cast<const char *>(asked.data()) + got.offset,
                                        got.size) != expected) {
                verdict.fail(with + " gave another link section than with a large buffer");
            }
        }
    }
}

void check_low_addresses(const conform_libraries &libraries, conform_verdict &verdict) {
    {
        low_block probe(REPLY_LENGTH, false, low_block::where::high);
        if (!probe.mapped()) {
            verdict.skip("no free addresses from 2 to 4 GiB in this process (a sanitizer's "
                         "shadow memory may lie there)");
            return;
        }
    }
    for (const auto &verb : VERBS) {
        verb_entry entry = libraries.entries.*verb.entry;
        display_exchange low;
        link_section_place place;
        if (!complete_answer(entry, verb.name, low, place, verdict))
            return;
        uint32_t length = low.vcb.buffer_length;
        low_block high(length, false, low_block::where::high);
        display_vcb vcb{};
        fill_display(vcb, high.address(), length);
        entry(&vcb);
        link_section_place got;
        std::string why;
        std::string call =
            std::string(verb.name) + " with its reply buffer at " + hex32(high.address());
        verdict.note(call);
        if (!answered(vcb))
            verdict.fail(call + " answered primary " + hex16(vcb.primary_rc) +
                         ", below 2 GiB primary " + hex16(low.vcb.primary_rc));
        else if (!section_in_bounds(vcb, high.address(), length, got, why))
            verdict.fail(joined({call, ": ", why}));
        else if (std::string_view(reinterpret_cast<const char *>(high.data()) + got.offset,
                                  got.size) != section_bytes(low, place))
            verdict.fail(call + " gave another link section than below 2 GiB");
    }
}

// --- guard pages ------------------------------------------------------------------------------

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
    _exit(3);
}

void install_guard_handler() {
    static char stack[1 << 16];
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = sizeof stack;
    sigaltstack(&alternate, nullptr);
    struct sigaction action {};
    action.sa_sigaction = guard_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGSEGV, &action, nullptr);
    sigaction(SIGBUS, &action, nullptr);
}

// Checks the bytes before each block once its call is done.
void check_before(const guarded *blocks, size_t count, const std::string &call,
                  conform_verdict &verdict) {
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

void check_guard_pages(const conform_libraries &libraries, conform_verdict &verdict) {
    const conform_entries &entries = libraries.entries;
    install_guard_handler();
    {
        low_block state(sizeof(uint32_t), true);
        low_block name(9, true);
        std::memcpy(name.data(), "        ", 9);
        guarded blocks[] = {{"state", &state}, {"name field", &name}};
        watch(blocks, "QVKQUERYSTATUS32");
        std::memset(state.data(), 0, state.size());
        entries.status32(QV_SERVICE_KERNEL, reinterpret_cast<uint32_t *>(state.data()),
                         reinterpret_cast<char *>(name.data()));
        check_before(blocks, std::size(blocks), "QVKQUERYSTATUS32", verdict);
    }
    {
        low_block status(sizeof(uint16_t), true);
        low_block name(9, true);
        std::memcpy(name.data(), "        ", 9);
        guarded blocks[] = {{"status", &status}, {"name field", &name}};
        watch(blocks, "QVKQUERYSTATUS");
        std::memset(status.data(), 0, status.size());
        entries.status16(QV_SERVICE_KERNEL, reinterpret_cast<uint16_t *>(status.data()),
                         reinterpret_cast<char *>(name.data()));
        check_before(blocks, std::size(blocks), "QVKQUERYSTATUS", verdict);
    }
    struct {
        uint16_t kind;
        size_t width;
        const char *call;
    } const kinds[] = {{QV_SERVICES_3270, sizeof(_QVK3270QSERV), "QVKQUERYSERVICES 13"},
                       {QV_SERVICES_5250, sizeof(_QVK5250QSERV), "QVKQUERYSERVICES 14"}};
    for (const auto &kind : kinds) {
        for (uint16_t capacity : {SERVICES_CAPACITY, uint16_t{1}}) {
            low_block array(capacity * kind.width, true);
            low_block count(sizeof(uint16_t), true);
            guarded blocks[] = {{"entry array", &array}, {"count", &count}};
            watch(blocks, kind.call);
            std::memcpy(count.data(), &capacity, sizeof capacity);
            entries.services(kind.kind, QV_SERVICES_LEVEL, 0, array.data(),
                             reinterpret_cast<uint16_t *>(count.data()));
            check_before(blocks, std::size(blocks), kind.call, verdict);
        }
    }
    for (const auto &verb : VERBS) {
        verb_entry entry = entries.*verb.entry;
        // The size the whole answer takes, found with ordinary memory first; then that size,
        // and a buffer too small for it, each between guard pages.
        display_exchange full = display(entry, REPLY_LENGTH);
        uint32_t whole = full.vcb.buffer_length;
        if (answered(full.vcb)) {
            link_section_place place;
            std::string why;
            if (section_in_bounds(full.vcb, full.buffer->address(), whole, place, why) &&
                place.present)
                whole = place.offset + static_cast<uint32_t>(place.size);
        }
        for (uint32_t length : {whole, uint32_t{16}}) {
            low_block vcb(sizeof(display_vcb), true);
            low_block reply(length, true);
            guarded blocks[] = {{"verb control block", &vcb}, {"reply buffer", &reply}};
            watch(blocks, verb.name);
            auto *block = reinterpret_cast<display_vcb *>(vcb.data());
            fill_display(*block, reply.address(), length);
            entry(block);
            check_before(blocks, std::size(blocks), verb.name, verdict);
        }
    }
    guarded_count = 0;
}

// --- the process as it was ---------------------------------------------------------------------

struct descriptor {
    dev_t device;
    ino_t inode;
    int fd_flags;
    int status_flags;
    bool operator==(const descriptor &) const = default;
};

std::map<int, descriptor> descriptors() {
    std::map<int, descriptor> open;
    DIR *folder = opendir("/proc/self/fd");
    if (!folder)
        return open;
    int own = dirfd(folder);
    while (dirent *entry = readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = std::atoi(entry->d_name);
        struct stat info {};
        if (fd == own || fstat(fd, &info) != 0)
            continue;
        open[fd] = {info.st_dev, info.st_ino, fcntl(fd, F_GETFD), fcntl(fd, F_GETFL)};
    }
    closedir(folder);
    return open;
}

std::string descriptor_target(int fd) {
    char target[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : "?";
}

constexpr int EXERCISE_ROUNDS = 20;

void check_descriptors(const conform_libraries &libraries, conform_verdict &verdict) {
    auto before = descriptors();
    // A descriptor the implementation opens at its first call and keeps (a log, say) is its
    // own, if the programs it lives in cannot lose their streams to it or hand it on.
    exercise(libraries.entries, 1);
    auto kept = descriptors();
    for (const auto &[fd, what] : kept) {
        auto was = before.find(fd);
        if (was == before.end()) {
            if (!(what.fd_flags & FD_CLOEXEC))
                verdict.fail("descriptor " + std::to_string(fd) + " (" + descriptor_target(fd) +
                             ") was left open without close-on-exec");
            else
                verdict.note("descriptor " + std::to_string(fd) +
                             " kept open, close-on-exec: " + descriptor_target(fd));
        } else if (!(was->second == what)) {
            verdict.fail("descriptor " + std::to_string(fd) + " was replaced or changed");
        }
    }
    for (const auto &[fd, what] : before)
        if (!kept.count(fd))
            verdict.fail("descriptor " + std::to_string(fd) + " of the caller was closed");
    exercise(libraries.entries, EXERCISE_ROUNDS);
    auto after = descriptors();
    if (after.size() > kept.size())
        verdict.fail(std::to_string(after.size() - kept.size()) + " descriptors more after " +
                     std::to_string(EXERCISE_ROUNDS * OPERATION_COUNT) + " further calls");
    for (const auto &[fd, what] : kept) {
        auto now = after.find(fd);
        if (now == after.end())
            verdict.fail("descriptor " + std::to_string(fd) + " was closed by a later call");
        else if (!(now->second == what))
            verdict.fail("descriptor " + std::to_string(fd) + " was changed by a later call");
    }
}

struct signal_state {
    struct sigaction actions[NSIG] {};
    sigset_t mask{};
    sigset_t pending{};
};

void take_signals(signal_state &state) {
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, nullptr, &state.actions[sig]);
    pthread_sigmask(SIG_BLOCK, nullptr, &state.mask);
    sigpending(&state.pending);
}

bool same_action(const struct sigaction &a, const struct sigaction &b) {
    if (a.sa_flags != b.sa_flags ||
        reinterpret_cast<void *>(a.sa_handler) != reinterpret_cast<void *>(b.sa_handler))
        return false;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&a.sa_mask, sig) != sigismember(&b.sa_mask, sig))
            return false;
    return true;
}

void check_signals(const conform_libraries &libraries, conform_verdict &verdict) {
    static signal_state before;
    static signal_state after;
    take_signals(before);
    exercise(libraries.entries, EXERCISE_ROUNDS);
    take_signals(after);
    for (int sig = 1; sig < NSIG; ++sig) {
        const char *name = sigabbrev_np(sig);
        std::string which = name ? std::string("SIG") + name : "signal " + std::to_string(sig);
        if (!same_action(before.actions[sig], after.actions[sig]))
            verdict.fail("the disposition of " + which + " was changed");
        if (sigismember(&before.mask, sig) != sigismember(&after.mask, sig))
            verdict.fail(which +
                         (sigismember(&after.mask, sig) ? " was blocked" : " was unblocked"));
        if (!sigismember(&before.pending, sig) && sigismember(&after.pending, sig))
            verdict.fail(which + " was left pending");
    }
}

std::string posix_timers() {
    std::string text;
    int fd = open("/proc/self/timers", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(got));
    close(fd);
    return text;
}

void check_timers(const conform_libraries &libraries, conform_verdict &verdict) {
    // Each interval timer armed far out, so that none fires during the check: a call that
    // disarms, rearms or shortens one shows.
    struct {
        int which;
        const char *name;
    } const timers[] = {{ITIMER_REAL, "the real-time interval timer (alarm)"},
                        {ITIMER_VIRTUAL, "the virtual interval timer"},
                        {ITIMER_PROF, "the profiling interval timer"}};
    constexpr time_t far = 100000;
    for (const auto &timer : timers) {
        itimerval armed{{far, 0}, {far, 0}};
        setitimer(timer.which, &armed, nullptr);
    }
    std::string posix_before = posix_timers();
    auto start = std::chrono::steady_clock::now();
    exercise(libraries.entries, EXERCISE_ROUNDS);
    auto spent = std::chrono::steady_clock::now() - start;
    auto spent_seconds = std::chrono::duration_cast<std::chrono::seconds>(spent).count() + 2;
    for (const auto &timer : timers) {
        itimerval now{};
        getitimer(timer.which, &now);
        if (now.it_value.tv_sec == 0 && now.it_value.tv_usec == 0)
            verdict.fail(std::string(timer.name) + " was disarmed");
        else if (now.it_value.tv_sec > far || now.it_value.tv_sec < far - spent_seconds)
            verdict.fail(std::string(timer.name) + " was rearmed: " +
                         std::to_string(now.it_value.tv_sec) + " s left of " + std::to_string(far));
        if (now.it_interval.tv_sec != far || now.it_interval.tv_usec != 0)
            verdict.fail(std::string(timer.name) + "'s interval was changed");
        itimerval off{};
        setitimer(timer.which, &off, nullptr);
    }
    if (posix_timers() != posix_before)
        verdict.fail("POSIX timers were created or removed (/proc/self/timers)");
}

std::vector<std::string> environment() {
    std::vector<std::string> copy;
    for (char **at = environ; at && *at; ++at)
        copy.emplace_back(*at);
    return copy;
}

std::string working_folder() {
    char path[PATH_MAX];
    return getcwd(path, sizeof path) ? std::string(path) : std::string("(unreachable)");
}

void check_surroundings(const conform_libraries &libraries, conform_verdict &verdict) {
    mode_t mask = umask(0);
    umask(mask);
    std::string folder = working_folder();
    auto variables = environment();
    exercise(libraries.entries, EXERCISE_ROUNDS);
    mode_t mask_after = umask(mask);
    if (mask_after != mask) {
        char text[64];
        std::snprintf(text, sizeof text, "the umask was changed from %03o to %03o",
                      static_cast<unsigned>(mask), static_cast<unsigned>(mask_after));
        verdict.fail(text);
    }
    if (working_folder() != folder)
        verdict.fail("the working folder was changed from " + folder + " to " + working_folder());
    auto now = environment();
    for (const auto &variable : variables)
        if (std::find(now.begin(), now.end(), variable) == now.end())
            verdict.fail("the environment lost or changed " +
                         variable.substr(0, variable.find('=')));
    for (const auto &variable : now)
        if (std::find(variables.begin(), variables.end(), variable) == variables.end() &&
            std::none_of(variables.begin(), variables.end(), [&](const std::string &was) {
                return was.substr(0, was.find('=')) == variable.substr(0, variable.find('='));
            }))
            verdict.fail("the environment gained " + variable.substr(0, variable.find('=')));
}

struct stream_state {
    descriptor identity{};
    off_t offset = 0;
    off_t size = 0;
};

stream_state stream(int fd) {
    struct stat info {};
    fstat(fd, &info);
    return {{info.st_dev, info.st_ino, fcntl(fd, F_GETFD), fcntl(fd, F_GETFL)},
            lseek(fd, 0, SEEK_CUR),
            info.st_size};
}

void check_standard_streams(const conform_libraries &libraries, conform_verdict &verdict) {
    // The check's process has its standard output and error on files of its own (the runner
    // sets them so): anything written shows as bytes there, and stdio's buffers are flushed to
    // show what a library printed without flushing.
    struct {
        int fd;
        FILE *file;
        const char *name;
    } const streams[] = {{STDOUT_FILENO, stdout, "standard output"},
                         {STDERR_FILENO, stderr, "standard error"}};
    stream_state before[2] = {stream(STDOUT_FILENO), stream(STDERR_FILENO)};
    exercise(libraries.entries, EXERCISE_ROUNDS);
    for (size_t i = 0; i < std::size(streams); ++i) {
        std::fflush(streams[i].file);
        stream_state now = stream(streams[i].fd);
        if (!(now.identity == before[i].identity))
            verdict.fail(std::string(streams[i].name) + " was replaced, or its flags changed");
        else if (now.size != before[i].size || now.offset != before[i].offset)
            verdict.fail(std::to_string(now.size - before[i].size) + " bytes were written to " +
                         streams[i].name);
    }
}

// --- threads ------------------------------------------------------------------------------------

void check_threads(const conform_libraries &libraries, conform_verdict &verdict) {
    const conform_entries &entries = libraries.entries;
    workspace space;
    answers serial = call_each(entries, space);
    if (call_each(entries, space) != serial) {
        verdict.skip("the answers change from call to call: needs a steady state");
        return;
    }
    std::atomic<int> waiting{THREADS};
    std::vector<std::vector<answers>> got(THREADS);
    // Every thread's memory lives until all are done: an implementation that mixes up the
    // callers' blocks writes into another thread's buffer, which must still be there to show it.
    std::vector<std::unique_ptr<workspace>> spaces;
    spaces.reserve(THREADS);
    for (int t = 0; t < THREADS; ++t)
        spaces.push_back(std::make_unique<workspace>());
    std::vector<std::thread> threads;
    threads.reserve(THREADS);
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            workspace &own = *spaces[t];
            // All start together, so that the calls overlap.
            waiting.fetch_sub(1);
            while (waiting.load() > 0)
                std::this_thread::yield();
            for (int round = 0; round < THREAD_ROUNDS; ++round)
                got[t].push_back(call_each(entries, own));
        });
    for (auto &thread : threads)
        thread.join();
    if (call_each(entries, space) != serial) {
        verdict.skip("the answers changed while the threads called: needs a steady state");
        return;
    }
    std::vector<int> differing(OPERATION_COUNT);
    for (const auto &rounds : got)
        for (const auto &round : rounds)
            for (size_t op = 0; op < OPERATION_COUNT; ++op)
                differing[op] += round[op] != serial[op];
    for (size_t op = 0; op < OPERATION_COUNT; ++op)
        if (differing[op])
            verdict.fail(std::string(OPERATIONS[op].name) + ": " + std::to_string(differing[op]) +
                         " of " + std::to_string(THREADS * THREAD_ROUNDS) +
                         " calls from 16 threads at once answered otherwise than serial calls");
}

// --- timing -------------------------------------------------------------------------------------

std::string microseconds(std::chrono::nanoseconds time) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f us", static_cast<double>(time.count()) / 1000.0);
    return text;
}

void check_timing(const conform_libraries &libraries, conform_verdict &verdict) {
    workspace space;
    for (const auto &op : OPERATIONS) {
        std::vector<std::chrono::nanoseconds> times;
        auto end = std::chrono::steady_clock::now() + TIMING_TIME;
        while (times.size() < TIMING_CALLS &&
               (times.size() < 3 || std::chrono::steady_clock::now() < end)) {
            auto start = std::chrono::steady_clock::now();
            op.call(libraries.entries, space);
            times.push_back(std::chrono::steady_clock::now() - start);
        }
        std::sort(times.begin(), times.end());
        auto median = times[times.size() / 2];
        auto worst = times.back();
        verdict.note(std::string(op.name) + ": median " + microseconds(median) + ", worst " +
                     microseconds(worst) + " over " + std::to_string(times.size()) + " calls");
        if (median > MEDIAN_BUDGET)
            verdict.note(std::string("warning: ") + op.name + "'s median " + microseconds(median) +
                         " is above its budget of 2 ms");
        if (worst > WORST_BUDGET)
            verdict.note(std::string("warning: ") + op.name + "'s worst call " +
                         microseconds(worst) + " is above its budget of 100 ms");
    }
}

constexpr conform_check CHECKS[] = {
    {"exports", check_exports},
    {"status-records", check_status_records},
    {"services-records", check_services_records},
    {"display-records", check_display_records},
    {"handshake", check_handshake},
    {"low-addresses", check_low_addresses},
    {"guard-pages", check_guard_pages},
    {"descriptors", check_descriptors},
    {"signals", check_signals},
    {"timers", check_timers},
    {"surroundings", check_surroundings},
    {"standard-streams", check_standard_streams},
    {"threads", check_threads},
    {"timing", check_timing},
};

} // namespace

void conform_verdict::fail(std::string why) {
    if (result != kind::not_ok) {
        result = kind::not_ok;
        reason = why;
    }
    notes.push_back(std::move(why));
}

void conform_verdict::skip(std::string why) {
    if (result == kind::ok) {
        result = kind::skip;
        reason = std::move(why);
    }
}

std::span<const conform_check> conform_checks() {
    return CHECKS;
}

void conform_set_verdict_descriptor(int fd) {
    verdict_descriptor = fd;
}

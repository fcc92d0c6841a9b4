// The implementation's entries as the checks call them: loaded inside the check's process, every
// call counted for the runner and its answer checked against the interface; and the calls of
// every entry that the process-watching checks repeat.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "conform/conform.h"
#include "query/query.h"

namespace {

// Stands between the checks and the loaded implementation: conform_watch stores the loaded entries
// in process-wide state and returns wrappers of the same types. A wrapper counts its call,
// forwards it, then tests the answer and hands any fault to a locked, deduplicated list that
// conform_watch_faults turns into text. conform_watch has to run before the wrappers are called,
// since they read what it stored. The rest builds display blocks, measures link sections inside a
// reply, and runs a fixed table of operations whose answers come back as comparable bytes.
constexpr uint32_t STATUS_RESULTS[] = {QV_STATUS_OK, QV_STATUS_WITHHELD, QV_STATUS_NOT_THERE,
                                       QV_STATUS_STATE_KEPT};
constexpr uint16_t PRIMARY_RESULTS[] = {QV_PRIMARY_OK, QV_PRIMARY_PARAMETER_CHECK,
                                        QV_PRIMARY_NOT_ACTIVE};
constexpr size_t LINK_HEADER_LEAST = 6;
constexpr uint32_t LINK_ENTRY_LEAST = 145;

template <typename Value, size_t N> bool one_of(Value value, const Value (&values)[N]) {
    return std::find(std::begin(values), std::end(values), value) != std::end(values);
}

// The values of a table as a sentence: "0, 22, 37 and 40".
template <typename Value, size_t N>
std::string listed(const Value (&values)[N], std::string (*text)(Value)) {
    std::string sentence;
    // The first value gets no separator, even in a table of one, so " and " appears only before
    // the last of two or more.
    for (size_t i = 0; i < N; ++i)
        sentence += (i == 0 ? "" : i + 1 == N ? " and " : ", ") + text(values[i]);
    return sentence;
}

// A named function with one signature, because listed takes a plain function pointer and
// std::to_string is overloaded.
std::string decimal(uint32_t value) {
    return std::to_string(value);
}

// --- The watched entries -----------------------------------------------------------------------

// One set for the process: the entries are plain functions, so what they forward to and where
// they count lives here. Threads of the threads check call them at once.
subsys::entries implementation = subsys::unbound;
// Null until conform_watch sets it, and null again if it is given no page; calls are then
// forwarded and checked but not counted.
conform_progress *progress = nullptr;

std::mutex faults_lock;
std::map<std::string, uint64_t> faults;       // text, times seen
std::vector<const std::string *> fault_order; // in the order first seen

// Takes the lock because several threads may report at once. The order list points at the map's
// own keys, which std::map never moves as it grows; a container that relocates its elements would
// leave those pointers dangling. A new text starts at 0 and is raised to 1 here, so the number is
// the times seen.
void fault(std::string text) {
    std::lock_guard<std::mutex> hold(faults_lock);
    auto [at, added] = faults.try_emplace(std::move(text), 0);
    ++at->second;
    if (added)
        fault_order.push_back(&at->first);
}

// Counts a call as begun when made and as returned when it comes back.
class counted_call {
  public:
    // Relaxed order is enough: the counters are only added to here and publish no other data.
    counted_call() {
        if (progress)
            progress->begun.fetch_add(1, std::memory_order_relaxed);
    }
    // Runs as the scope closes. A call that hangs or ends the process never gets here, which
    // leaves begun ahead of returned.
    ~counted_call() {
        if (progress)
            progress->returned.fetch_add(1, std::memory_order_relaxed);
    }
    counted_call(const counted_call &) = delete;
    counted_call &operator=(const counted_call &) = delete;
};

// Results of either width are widened to 32 bits for the table lookup. The state is looked at only
// when the result is a documented one that carries a state and the caller passed a place for it,
// so a null state is accepted.
template <typename Value> void check_status(const char *entry, Value rc, const Value *state) {
    if (!one_of(static_cast<uint32_t>(rc), STATUS_RESULTS))
        fault(std::string(entry) + " returned " + std::to_string(rc) +
              ", none of the documented results " + listed(STATUS_RESULTS, decimal));
    else if (qv_status_has_state(rc) && state && *state > QV_KERNEL_LAST_DEFINED)
        fault(std::string(entry) + " gave the state " + std::to_string(*state) +
              " as valid (result " + std::to_string(rc) + "): states run from 0 to 11");
}

// Both forms of the status query, one watched entry each.
template <auto Entry, subsys::entry Id, typename Rc, typename Service, typename Value>
Rc watched_status(Service service, Value *state, char *name) {
    Rc rc;
    {
        // The inner scope ends the count as soon as the entry returns, so time spent checking the
        // answer is not taken for time inside the call.
        counted_call call;
        // The entry is looked up through the member pointer at each call, so the wrapper follows
        // whatever conform_watch stored last.
        rc = (implementation.kernel.*Entry)(service, state, name);
    }
    check_status(subsys::name(Id), rc, state);
    return rc;
}

// The types are spelled out because the two forms differ: the service is signed here and unsigned
// in the 16-bit form. A mismatch with the entry's type fails to compile.
constexpr subsys::status32_entry *watched_status32 =
    watched_status<&subsys::kernel_entries::status32, subsys::entry::status32, uint32_t, int32_t,
                   uint32_t>;
constexpr subsys::status16_entry *watched_status16 =
    watched_status<&subsys::kernel_entries::status16, subsys::entry::status16, uint16_t, uint32_t,
                   uint16_t>;

uint16_t watched_services(uint16_t kind, uint16_t level, uint32_t reserved, void *entries,
                          uint16_t *count) {
    // The count is both input and output, so the room offered is saved before the call overwrites
    // it.
    uint16_t room = count ? *count : 0;
    uint16_t rc;
    {
        counted_call call;
        rc = implementation.kernel.services(kind, level, reserved, entries, count);
    }
    // A count equal to the room is fine: with room for 26, an answer of 26 passes and 27 is a
    // fault. Without a count there is nothing to compare.
    if (count && *count > room)
        fault(std::string(subsys::name(subsys::entry::services)) + " " + std::to_string(kind) +
              " with room for " + std::to_string(room) + " set the count to " +
              std::to_string(*count));
    return rc;
}

// The block must hold at least sizeof(display_vcb) readable bytes, whatever verb it carries.
// Working on a copy keeps the caller's block untouched and asks nothing of its alignment.
void check_verb(const char *entry, const void *block) {
    display_vcb vcb;
    std::memcpy(&vcb, block, sizeof vcb);
    std::string name = entry;
    if (!one_of(vcb.primary_rc, PRIMARY_RESULTS)) {
        fault(name + " answered primary_rc " + conform_hex16(vcb.primary_rc) +
              ", none of the documented " + listed(PRIMARY_RESULTS, conform_hex16));
        // With an unknown primary code the other fields have no agreed meaning, so they are not
        // judged.
        return;
    }
    if (conform_short_reply(vcb) && vcb.needed_length > CONFORM_LARGEST_REPLY)
        fault(name + " asks for " + std::to_string(vcb.needed_length) + " bytes, more than 16 MiB");
    // Section pointers count only in an answered display verb. That includes a short reply whose
    // needed length fits the buffer given.
    if (!conform_answered(vcb) || vcb.opcode != QV_OPCODE_DISPLAY)
        return;
    for (int section = 0; section < static_cast<int>(QV_DISPLAY_SECTIONS); ++section) {
        uint32_t pointer = vcb.verb.display.section_pointers[section];
        // Zero marks a section that was not returned. The lower bound is tested first so that the
        // unsigned subtraction cannot wrap. For a buffer at 0x10000 of 100 bytes, 0x10063 passes
        // and 0x10064 is a fault.
        if (pointer != 0 &&
            (pointer < vcb.buffer_address || pointer - vcb.buffer_address >= vcb.buffer_length))
            fault(name + ": section " + std::to_string(section) + "'s pointer " +
                  conform_hex32(pointer) + " lies outside the reply buffer (" +
                  conform_hex32(vcb.buffer_address) + ", " + std::to_string(vcb.buffer_length) +
                  " bytes)");
    }
}

void watched_appc(void *block) {
    {
        counted_call call;
        implementation.verbs.appc(block);
    }
    // A null block is still forwarded, so the implementation's handling of it is exercised, but
    // there is no answer to read afterwards.
    if (block)
        check_verb(subsys::name(subsys::entry::appc), block);
}

void watched_mgtverb(void *block) {
    {
        counted_call call;
        implementation.verbs.mgtverb(block);
    }
    if (block)
        check_verb(subsys::name(subsys::entry::mgtverb), block);
}

// --- Calls of every entry, for the checks that watch the process --------------------------------

std::string status32_call(const subsys::entries &entries, conform_workspace &) {
    char name[QV_STATUS_NAME_SIZE] = "        ";
    // Starts at a fixed value so that an entry which leaves the state alone gives the same text on
    // each call.
    uint32_t state = 0;
    uint32_t rc = entries.kernel.status32(QV_SERVICE_KERNEL, &state, name);
    return "rc=" + std::to_string(rc) + " state=" + std::to_string(state);
}

std::string status16_call(const subsys::entries &entries, conform_workspace &) {
    char name[QV_STATUS_NAME_SIZE] = "        ";
    uint16_t status = 0;
    uint16_t rc = entries.kernel.status16(QV_SERVICE_KERNEL, &status, name);
    return "rc=" + std::to_string(rc) + " status=" + std::to_string(status);
}

template <uint16_t Kind, typename Entry>
std::string services_call(const subsys::entries &entries, conform_workspace &space) {
    // The array is shared by both session lists, so it is cleared to keep one call's entries out
    // of the next call's answer.
    std::memset(space.entries, 0, sizeof space.entries);
    uint16_t count = CONFORM_SERVICES_CAPACITY;
    uint16_t rc = entries.kernel.services(Kind, QV_SERVICES_LEVEL, 0, space.entries, &count);
    // The returned count is capped before it is used as a length: a count of 30 still reads only
    // 26 entries, the size of the array.
    size_t filled = std::min<size_t>(count, CONFORM_SERVICES_CAPACITY) * sizeof(Entry);
    return "rc=" + std::to_string(rc) + " count=" + std::to_string(count) + " " +
           std::string(reinterpret_cast<const char *>(space.entries), filled);
}

template <size_t Verb>
std::string display_call(const subsys::entries &entries, conform_workspace &space) {
    // Bytes the call leaves alone hold the same pattern each time, so the whole buffer can be
    // compared between calls.
    std::memset(space.reply.data(), CONFORM_PATTERN, space.reply.size());
    conform_fill_display(space.vcb, space.reply.address(), CONFORM_REPLY_LENGTH);
    (entries.verbs.*CONFORM_VERBS[Verb].entry)(&space.vcb);
    display_vcb seen = space.vcb;
    // Pointers become offsets plus one, so that a section at the very start of the buffer stays
    // distinct from an absent one. With the buffer at 0x10000, 0x10000 becomes 1, 0x10040 becomes
    // 65 and 0 stays 0.
    for (uint32_t &pointer : seen.verb.display.section_pointers)
        if (pointer != 0)
            pointer = pointer - space.reply.address() + 1;
    // The address may differ between two workspaces, so it is taken out of the compared bytes too.
    // Only the copy is altered.
    seen.buffer_address = 0;
    return std::string(reinterpret_cast<const char *>(&seen), sizeof seen) +
           std::string(reinterpret_cast<const char *>(space.reply.data()), space.reply.size());
}

// Row order is the order of the answers from conform_call_each. The details begin with a space
// because title() appends them directly to the entry's name. The display_call numbers index
// CONFORM_VERBS and must keep to its order, or a row would call the other verb.
constexpr conform_operation OPERATIONS[] = {
    {subsys::entry::status32, "", status32_call},
    {subsys::entry::status16, "", status16_call},
    {subsys::entry::services, " 13", services_call<QV_SERVICES_3270, _QVK3270QSERV>},
    {subsys::entry::services, " 14", services_call<QV_SERVICES_5250, _QVK5250QSERV>},
    {subsys::entry::appc, "", display_call<0>},
    {subsys::entry::mgtverb, "", display_call<1>},
};

} // namespace

subsys::entries conform_watch(const subsys::entries &loaded, conform_progress *counted) {
    // Written without a lock, so this belongs before any thread starts calling. A second
    // conform_watch redirects wrappers handed out earlier as well, since they all read this one
    // variable.
    implementation = loaded;
    progress = counted;
    // Starts unbound and fills in only what was loaded, so a caller can still tell an entry that
    // was not found from one that was.
    subsys::entries watched = subsys::unbound;
    if (loaded.kernel.status32)
        watched.kernel.status32 = watched_status32;
    if (loaded.kernel.status16)
        watched.kernel.status16 = watched_status16;
    if (loaded.kernel.services)
        watched.kernel.services = watched_services;
    if (loaded.verbs.appc)
        watched.verbs.appc = watched_appc;
    if (loaded.verbs.mgtverb)
        watched.verbs.mgtverb = watched_mgtverb;
    return watched;
}

// Leaves the list as it is, so a later call reports the same faults again with their current
// numbers. A fault seen once appears bare; one seen three times ends in " (3 calls)".
std::vector<std::string> conform_watch_faults() {
    std::lock_guard<std::mutex> hold(faults_lock);
    std::vector<std::string> texts;
    for (const std::string *text : fault_order) {
        uint64_t seen = faults[*text];
        texts.push_back(seen == 1 ? *text : *text + " (" + std::to_string(seen) + " calls)");
    }
    return texts;
}

std::string conform_joined(std::initializer_list<std::string_view> words) {
    std::string text;
    for (std::string_view word : words)
        text += word;
    return text;
}

std::string conform_hex32(uint32_t value) {
    char text[16];
    // Pads to eight digits: 255 gives 0x000000FF, ten characters and a terminator in the 16 bytes.
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string conform_hex16(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

void conform_fill_display(display_vcb &vcb, uint32_t address, uint32_t length) {
    // Clearing the whole block first removes the codes and section pointers of an earlier answer
    // when a block is reused.
    std::memset(&vcb, 0, sizeof vcb);
    vcb.opcode = QV_OPCODE_DISPLAY;
    vcb.fixed_length = QV_DISPLAY_FIXED_LENGTH;
    vcb.buffer_length = length;
    vcb.buffer_address = address;
    vcb.section_count = QV_DISPLAY_SECTIONS;
    vcb.verb.display.section_requests[QV_SECTION_LINKS] = 1;
}

bool conform_short_reply(const display_vcb &vcb) {
    return vcb.primary_rc == QV_PRIMARY_PARAMETER_CHECK &&
           vcb.secondary_rc == QV_SECONDARY_BUFFER_TOO_SMALL;
}

// With 65530 bytes given, a short reply that needs 40000 counts as answered and one that needs
// 70000 does not.
bool conform_answered(const display_vcb &vcb) {
    return vcb.primary_rc == QV_PRIMARY_OK ||
           (conform_short_reply(vcb) && vcb.needed_length <= vcb.buffer_length);
}

std::optional<conform_link_place> conform_link_section(std::span<const uint8_t> section,
                                                       std::string &why) {
    std::optional<std::vector<query::link_record>> records = query::link_records(section);
    if (!records) {
        // The walk reports only that it failed, so the size tells which message fits.
        why = section.size() < sizeof(link_section_header)
                  ? "the link section's header does not fit in the reply buffer"
                  : "the link section's entries do not fit in the reply buffer as the tools "
                    "walk them";
        return std::nullopt;
    }
    uint32_t header_length;
    // Copied out because the section may start at any byte. This relies on the walk above having
    // refused a span too short for the header.
    std::memcpy(&header_length, section.data() + offsetof(link_section_header, header_length),
                sizeof header_length);
    if (header_length < LINK_HEADER_LEAST || header_length > section.size()) {
        why = "the link section's header_length " + std::to_string(header_length) +
              (header_length < LINK_HEADER_LEAST ? " is below 6" : " runs past the buffer");
        return std::nullopt;
    }
    // Kept in 64 bits so that adding 32-bit lengths cannot wrap past the bound. On entry to each
    // round it is at most the section's size. A header of 6 and two entries of 145 reach 296; in a
    // section of 400 bytes a third would reach 441 and is refused.
    uint64_t at = header_length;
    for (size_t entry = 0; entry < records->size(); ++entry) {
        uint32_t length = (*records)[entry].length;
        if (length < LINK_ENTRY_LEAST || at + length > section.size()) {
            why = "link entry " + std::to_string(entry) + "'s entry_length " +
                  std::to_string(length) +
                  (length < LINK_ENTRY_LEAST ? " is below 145" : " runs past the buffer");
            return std::nullopt;
        }
        at += length;
    }
    // The size stops after the last entry, so bytes that follow in the buffer are left out. With
    // no entries it is the header length alone.
    return conform_link_place{section.data(), at, static_cast<uint16_t>(records->size())};
}

std::optional<conform_link_place> conform_link_section_of(const display_vcb &vcb, uint32_t address,
                                                          uint32_t length, std::string &why) {
    uint32_t pointer = vcb.verb.display.section_pointers[QV_SECTION_LINKS];
    if (pointer == 0) {
        why = "no link section in the answer";
        return std::nullopt;
    }
    // As in check_verb, the lower bound comes first so that the subtraction cannot wrap.
    if (pointer < address || pointer - address >= length) {
        why = "section 5's pointer " + conform_hex32(pointer) + " lies outside the reply buffer";
        return std::nullopt;
    }
    // A 32-bit pointer can be widened to a real address only because reply buffers lie below 4
    // GiB.
    const auto *start = reinterpret_cast<const uint8_t *>(uintptr_t{pointer});
    // Hands on what is left of the buffer from the section's start: a pointer 10 bytes into 100
    // leaves 90.
    return conform_link_section({start, length - (pointer - address)}, why);
}

subsys::verb_entries conform_through(const subsys::entries &entries, const conform_verb &verb) {
    subsys::verb_entry *entry = entries.verbs.*verb.entry;
    return {entry, entry};
}

std::string conform_operation::title() const {
    return std::string(subsys::name(entry)) + detail;
}

std::span<const conform_operation> conform_operations() {
    return OPERATIONS;
}

// Answer i belongs to row i of the table, so two runs can be compared position by position. The
// operations share one workspace, and each returns its answer as a string of its own before the
// next overwrites it.
conform_answers conform_call_each(const subsys::entries &entries, conform_workspace &space) {
    conform_answers out;
    for (const auto &op : OPERATIONS)
        out.push_back(op.call(entries, space));
    return out;
}

void conform_exercise(const subsys::entries &entries, int rounds) {
    // Built once outside the loop, so the same reply buffer serves all the rounds.
    conform_workspace space;
    for (int round = 0; round < rounds; ++round)
        conform_call_each(entries, space);
}

// qvconform's insides: the check's process and its load of the implementation, the entries as the
// checks call them (each answer checked as it comes), memory below 4 GiB with guard pages, and
// the checks. Private to conform/.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "subsys/library.h"

// What a check came to. Notes are printed as TAP diagnostics under the check's line, whatever the
// verdict: figures, warnings, and each fault found.
struct conform_verdict {
    enum class kind { ok, not_ok, skip };
    kind result = kind::ok;
    std::string reason; // the first fault, or why the check was skipped
    std::vector<std::string> notes;

    void fail(std::string why);
    void skip(std::string why);
    void note(std::string text) { notes.push_back(std::move(text)); }
};

// What a check's process shares with the runner, in a page both map: the calls begun and
// returned, so that the runner tells a slow call from one that hangs. The implementation lives in
// the same process and could write here too; the runner takes it as a report, not as proof.
struct conform_progress {
    std::atomic<uint64_t> begun;
    std::atomic<uint64_t> returned;
};

// The implementation as one check's process loads it. The libraries are opened inside the
// check's own process, after whatever the check notes of the process before them: what they do
// when loaded (threads, descriptors, signals, output, an exit) is inside the check.
class conform_session {
  public:
    explicit conform_session(const char *libdir) : libdir_(libdir) {}

    // Loads the libraries the first time; later calls return what the first found.
    const subsys::implementation &load();
    // The entries the checks call: each calls the implementation's, reports its progress and
    // checks the answer (conform_watch); null entries where the load found none.
    const subsys::entries &entries();

  private:
    const char *libdir_;
    bool loaded_ = false;
    subsys::implementation implementation_;
    subsys::entries watched_ = subsys::unbound;
};

struct conform_check {
    std::string_view name;
    // Runs in a child process of its own: it may crash, hang or change the process at will.
    void (*run)(conform_session &session, conform_verdict &verdict);
};

std::span<const conform_check> conform_checks();

// --- Every call watched ----------------------------------------------------------------------

// Entries that call `implementation`'s, count each call in `progress` (null: not counted) and
// check each answer against the interface: the status results and states, the services count
// against the room given, the verbs' primary codes, the size a short-buffer reply asks for and
// where section pointers lie. Faults are kept for conform_watch_faults.
subsys::entries conform_watch(const subsys::entries &implementation, conform_progress *progress);
// The faults the watched calls found so far, each once, with how often it came.
std::vector<std::string> conform_watch_faults();

// The progress page of this process, set by the runner before the check starts.
void conform_set_progress(conform_progress *progress);

// Where a check's process sends a verdict when a fault ends it (from the fault handler).
void conform_set_verdict_descriptor(int fd);

// --- Figures and helpers the checks share ----------------------------------------------------

inline constexpr uint32_t CONFORM_REPLY_LENGTH = 65530; // the tools' first reply buffer
inline constexpr uint32_t CONFORM_LARGEST_REPLY = 16u << 20;
inline constexpr uint16_t CONFORM_SERVICES_CAPACITY = 26;
inline constexpr int CONFORM_EXERCISE_ROUNDS = 20;

// The two session lists and the width of their entries.
struct conform_service_kind {
    uint16_t kind;
    size_t width;
};
inline constexpr conform_service_kind CONFORM_SERVICE_KINDS[] = {
    {QV_SERVICES_3270, sizeof(_QVK3270QSERV)}, {QV_SERVICES_5250, sizeof(_QVK5250QSERV)}};

std::string conform_hex16(uint16_t value);
// Words joined into one text, without the temporaries a chain of + makes.
std::string conform_joined(std::initializer_list<std::string_view> words);
std::string conform_hex32(uint32_t value);

// The link section as the tools walk it (query/), within `section`: where it starts in the block,
// the bytes it takes by its header and entry lengths, its entries. Empty with the fault in `why`
// when the tools' walk cannot read it, or its lengths break the interface (a header_length below
// 6, an entry_length below 145, entries past the bytes given).
struct conform_link_place {
    const uint8_t *start = nullptr;
    uint64_t size = 0;
    uint16_t entries = 0;
    std::string_view bytes() const { return {reinterpret_cast<const char *>(start), size}; }
};
std::optional<conform_link_place> conform_link_section(std::span<const uint8_t> section,
                                                       std::string &why);

// The block as the tools fill it: the display verb for the link section alone.
void conform_fill_display(display_vcb &vcb, uint32_t address, uint32_t length);
bool conform_short_reply(const display_vcb &vcb);
// A success as the tools take it: primary 0, or a short reply that asks for no more than given.
bool conform_answered(const display_vcb &vcb);
// The link section of one answered call into the block at `address` of `length` bytes.
std::optional<conform_link_place> conform_link_section_of(const display_vcb &vcb, uint32_t address,
                                                          uint32_t length, std::string &why);

// The two verbs, as a set of entries that issues the display verb through one of them.
struct conform_verb {
    const char *name;
    subsys::verb_entry *subsys::verb_entries::*entry;
};
inline constexpr conform_verb CONFORM_VERBS[] = {
    {subsys::name(subsys::entry::appc), &subsys::verb_entries::appc},
    {subsys::name(subsys::entry::mgtverb), &subsys::verb_entries::mgtverb}};
// The verb entries with `verb`'s entry in both places: the query layer issues the link
// section's display verb through it.
subsys::verb_entries conform_through(const subsys::entries &entries, const conform_verb &verb);

// The memory one series of calls uses, so that a call allocates nothing of the checker's, and
// the calls of every entry that the process-watching checks repeat.
class low_block;
struct conform_workspace;
using conform_answers = std::vector<std::string>;
struct conform_operation {
    subsys::entry entry;
    const char *detail; // what tells two calls of one entry apart in a title
    std::string title() const;
    // One call; its answer as bytes that equal those of another call with the same answer. The
    // reply buffer's address is taken out of the section pointers.
    std::string (*call)(const subsys::entries &, conform_workspace &);
};
std::span<const conform_operation> conform_operations();
conform_answers conform_call_each(const subsys::entries &entries, conform_workspace &space);
// Every entry once, then `rounds` more times.
void conform_exercise(const subsys::entries &entries, int rounds);

// The checks, in their files.
void check_exports(conform_session &session, conform_verdict &verdict);
void check_status_records(conform_session &session, conform_verdict &verdict);
void check_services_records(conform_session &session, conform_verdict &verdict);
void check_display_records(conform_session &session, conform_verdict &verdict);
void check_handshake(conform_session &session, conform_verdict &verdict);
void check_low_addresses(conform_session &session, conform_verdict &verdict);
void check_guard_pages(conform_session &session, conform_verdict &verdict);
void check_descriptors(conform_session &session, conform_verdict &verdict);
void check_signals(conform_session &session, conform_verdict &verdict);
void check_timers(conform_session &session, conform_verdict &verdict);
void check_surroundings(conform_session &session, conform_verdict &verdict);
void check_standard_streams(conform_session &session, conform_verdict &verdict);
void check_threads(conform_session &session, conform_verdict &verdict);
void check_timing(conform_session &session, conform_verdict &verdict);

// Memory below 4 GiB, as the callers' reply buffers and blocks are, released when the value goes.
// With `guarded`, the block is placed so that it ends where a page ends, an inaccessible page on
// either side, and the bytes before it in its first page hold a pattern: a read or write past
// its end faults at once, a write before it shows in the pattern.
class low_block {
  public:
    enum class where { low, high }; // below 2 GiB, or from 2 to 4 GiB (bit 31 of the address set)
    low_block(size_t size, bool guarded, where place = where::low);
    ~low_block();
    low_block(const low_block &) = delete;
    low_block &operator=(const low_block &) = delete;

    bool mapped() const { return data_ != nullptr; }
    unsigned char *data() const { return data_; }
    size_t size() const { return size_; }
    uint32_t address() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data_)); }
    // The first byte written before the block, counted back from its start; 0 when none was.
    size_t written_before() const;
    // Where the mapping's inaccessible pages lie, to name the block a fault hit.
    bool in_guard(const void *address) const;

  private:
    unsigned char *mapping_ = nullptr;
    size_t mapping_size_ = 0;
    unsigned char *data_ = nullptr;
    size_t size_ = 0;
    bool guarded_ = false;
};

inline constexpr unsigned char CONFORM_PATTERN = 0xA5;

struct conform_workspace {
    low_block reply{CONFORM_REPLY_LENGTH, false};
    display_vcb vcb{};
    unsigned char entries[CONFORM_SERVICES_CAPACITY * sizeof(_QVK5250QSERV)]{};
};

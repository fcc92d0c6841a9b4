// Queries of the subsystem that return what it answered: the kernel's status, the display verb
// for one section with its regrowing reply buffer, the link section's figures and the session
// lists. Each query calls the entries it is handed, by default those the program is linked to:
// the tools call the linked ones, and qvconform hands over those it loaded, so that an
// implementation is checked through the tools' own queries, regrowth and walks included.
//
// Errors: every query returns what the subsystem answered, as an outcome with the codes behind
// it, or as the raw result code where the programs that ask act on the answer's data alone. The
// reply buffer's allocate and release return false when the host refuses. Nothing here prints or
// exits; each program turns the results into its own output.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "subsys/library.h"

namespace query {

// The kernel's status, as the 32-bit status query gives it.
enum class status_outcome : uint8_t {
    answered,  // QV_STATUS_OK and QV_STATUS_STATE_KEPT: the state is the kernel's
    withheld,  // QV_STATUS_WITHHELD: the subsystem answered without a state
    not_there, // QV_STATUS_NOT_THERE: the subsystem is not there
    failed,    // any other result
};
// Each enumeration here has a word for every value, lower case with underscores, as reports and
// metrics labels spell it: the enumerator's own name ("not_there", "no_section", "started").
std::string_view word(status_outcome outcome);

struct status_answer {
    status_outcome outcome;
    uint32_t rc;
    uint32_t state; // 0 unless the query filled it
};

// One status query for a service code (9 is the kernel).
status_answer status_query(int32_t service, const subsys::kernel_entries &use = {});

// The words the kernel's states fall into.
enum class kernel_word : uint8_t { stopped, changing, started, not_configured, unknown };
kernel_word kernel_word_of(uint32_t state);
std::string_view word(kernel_word kernel);

// The 16-bit status query of a service, as a program polling for a kernel state asks it. The name
// field handed over is one kept for the whole process, zero bytes at first and never set here;
// the status word is filled in place, so that it keeps what it held when the query leaves it
// alone. Returns the query's result code.
uint16_t status_word_query(int32_t service, uint16_t *status,
                           const subsys::kernel_entries &use = {});

// One services query of a session list (QV_SERVICES_3270 or QV_SERVICES_5250) with room for 26
// entries, as a program polling for a session asks it. The entries are cleared before the query,
// so that one it did not fill holds identifier 0, and count is never more than the room: a query
// that fails may leave its count as it was handed over, and a misbehaving one may claim more.
struct services_answer {
    static constexpr uint16_t capacity = 26;
    uint16_t rc;    // the query's result code
    uint16_t count; // entries to look at, at most capacity
    unsigned char short_ids[capacity];
};
services_answer services_query(uint16_t kind, const subsys::kernel_entries &use = {});

// The shared block the display verb writes its reply into. It starts at 65530 bytes and is
// replaced by display_query when the subsystem asks for a larger one.
class reply_buffer {
  public:
    static constexpr uint32_t initial_size = 65530;

    reply_buffer() = default;
    reply_buffer(const reply_buffer &) = delete;
    reply_buffer &operator=(const reply_buffer &) = delete;
    // Releases a block still held, without telling whether the host took it back.
    ~reply_buffer();

    // Both return false when the host refuses; the block is forgotten by release either way.
    bool allocate(uint32_t size = initial_size);
    bool release();

    void *block() const { return block_; }
    uint32_t size() const { return size_; }

  private:
    void *block_ = nullptr;
    uint32_t size_ = 0;
};

enum class display_outcome : uint8_t {
    answered,   // usable reply with the section inside the buffer
    no_section, // usable reply whose section pointer is null; also a selector outside the table
    failed,     // any other return code (primary_rc and secondary_rc say which)
    malformed,  // the section pointer lies outside the reply buffer
    no_memory,  // a regrown reply buffer could not be allocated; the buffer holds no block
};
std::string_view word(display_outcome outcome);

struct display_answer {
    display_outcome outcome;
    uint16_t primary_rc;
    uint32_t secondary_rc;
    uint32_t reply_info;
    // From the section's start to the end of the reply buffer, when answered.
    std::span<const uint8_t> section;
    // Outgrown buffers the host refused to take back, in the order they were given up.
    uint32_t releases_failed;
    uint32_t needed_length; // as the last answer gave it
    uint32_t issued;        // verbs issued, the first and every reissue
};

// Issues the display verb for a section selector (0 to 24) over the buffer, reissuing it in a
// larger buffer as often as the subsystem asks for more than the buffer holds.
display_answer display_query(int8_t section_selector, reply_buffer &buffer,
                             const subsys::verb_entries &use = {});

// Walks of the link section. The reply is outside input: both read only the bytes given and
// return nothing when the section does not fit in them.
// The header's entry count.
std::optional<uint16_t> link_count(std::span<const uint8_t> section);
// The sum of the entries' session counts, wrapping at 65536, leaving out an entry that repeats
// the last counted one.
std::optional<uint16_t> count_sessions(std::span<const uint8_t> section);

// Both figures of one display query of the link section, for programs that report them side by
// side. A reply whose entries do not fit gives neither figure and reads as malformed.
struct link_figures {
    display_outcome outcome;
    uint16_t primary_rc;
    uint32_t secondary_rc;
    uint16_t links;    // when answered
    uint16_t sessions; // when answered
};
link_figures link_query(const subsys::verb_entries &use = {});

// One entry of the link section: its name and partner as the subsystem wrote them, fixed-width
// and not terminated, its session count, and whether count_sessions adds that count (an entry
// that repeats the one counted before it is left out).
struct link_record {
    std::array<char, 8> name;
    std::array<char, 17> partner;
    uint16_t sessions;
    bool counted;
    uint32_t length; // the entry's entry_length, as the walk steps over it
};
// The entries of the section in their order, or nothing when they do not fit in its bytes.
std::optional<std::vector<link_record>> link_records(std::span<const uint8_t> section);
// link_query, also handing over the entries when answered.
link_figures link_query(std::vector<link_record> &records, const subsys::verb_entries &use = {});

// The short session identifiers the 3270 and the 5250 lists hold, from one services query of
// each: in either list, and in each. answered is false when either query failed; rc is then the
// first failing result.
struct session_lists {
    bool answered;
    uint16_t rc;
    std::bitset<256> listed;
    std::bitset<256> listed_3270;
    std::bitset<256> listed_5250;
};
session_lists session_query(const subsys::kernel_entries &use = {});

// Why a query gave no figure, in words for a status line or a message; empty when it gave one.
std::string failure_text(const status_answer &answer);
std::string failure_text(const link_figures &figures);

} // namespace query

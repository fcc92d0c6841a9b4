// qvconform's insides: the entries of the implementation under test, memory below 4 GiB with
// guard pages, and the checks. Private to conform/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "subsys/quorvex.h"

// The entries, as found in the implementation's libraries.
struct conform_entries {
    decltype(&QVKQUERYSTATUS32) status32 = nullptr;
    decltype(&QVKQUERYSTATUS) status16 = nullptr;
    decltype(&QVKQUERYSERVICES) services = nullptr;
    decltype(&APPC) appc = nullptr;
    decltype(&MGTVERB) mgtverb = nullptr;
};

// The three libraries, loaded: their handles (null when one failed to load, with its error saying
// why) and the entries found in them.
struct conform_libraries {
    static constexpr size_t COUNT = 3;
    void *handles[COUNT] = {};
    std::string errors[COUNT]; // why each handle that is null could not be loaded
    conform_entries entries;
};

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

struct conform_check {
    std::string_view name;
    // Runs in a child process of its own: it may crash, hang or change the process at will.
    void (*run)(const conform_libraries &libraries, conform_verdict &verdict);
};

std::span<const conform_check> conform_checks();

// Where a check's process sends a verdict when a fault ends it (from the fault handler).
void conform_set_verdict_descriptor(int fd);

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

// State that every library of an implementation keeps once for the whole process. Each library
// holding a copy of a core carries the core's state and an ELF note pointing at it; all use the
// state of the first library loaded in their link-map namespace. A note rather than an exported
// symbol: the libraries export their entries alone. The note's descriptor is the offset from it
// to the state, resolved when the library is linked, so the note needs no relocation.
//
//   extern "C" {
//   __attribute__((visibility("hidden"), used)) core_state core_process_state;
//   }
//   SUBSYS_PROCESS_NOTE("corename", core_process_state);
//   ...
//   auto *state = subsys::process_note_target<core_state>("corename");
//
// Header only, using libc alone: a library built without the C++ runtime includes it.
#pragma once

#include <cstdint>
#include <cstring>
#include <link.h>

// A note of type 1 in section .note.NAME, named NAME (a string literal of letters), whose
// descriptor is the 64-bit offset from the descriptor to SYMBOL, a hidden symbol with C linkage.
#define SUBSYS_PROCESS_NOTE(NAME, SYMBOL)                                                          \
    asm(".pushsection .note." NAME ", \"a\", @note\n"                                              \
        "    .balign 4\n"                                                                          \
        "    .long 2f - 1f\n"                                                                      \
        "    .long 4f - 3f\n"                                                                      \
        "    .long 1\n"                                                                            \
        "1:  .asciz \"" NAME "\"\n"                                                                \
        "2:  .balign 4\n"                                                                          \
        "3:  .quad " #SYMBOL " - 3b\n"                                                             \
        "4:  .balign 4\n"                                                                          \
        "    .popsection\n")

namespace subsys {
namespace detail {

inline constexpr uint32_t process_note_type = 1;

struct note_search {
    const char *name;
    size_t name_size; // with its zero byte
    void *found;
};

inline uint64_t note_align(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// The target of the note named as searched among the notes of one segment, or null. The notes
// are read as they lie: a malformed one ends the segment's search.
inline void *note_target(const unsigned char *notes, uint64_t size, uint64_t alignment,
                         const note_search &search) {
    uint64_t at = 0;
    while (at + 12 <= size) {
        uint32_t head[3];
        std::memcpy(head, notes + at, sizeof head);
        uint64_t name_at = at + 12;
        uint64_t desc_at = note_align(name_at + head[0], alignment);
        uint64_t next = note_align(desc_at + head[1], alignment);
        if (next > size || next <= at)
            return nullptr;
        if (head[0] == search.name_size && head[1] == 8 && head[2] == process_note_type &&
            std::memcmp(notes + name_at, search.name, search.name_size) == 0) {
            int64_t offset;
            std::memcpy(&offset, notes + desc_at, sizeof offset);
            return const_cast<unsigned char *>(notes + desc_at + offset);
        }
        at = next;
    }
    return nullptr;
}

inline int note_in_object(dl_phdr_info *info, size_t, void *data) {
    auto &search = *static_cast<note_search *>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_NOTE)
            continue;
        const auto *notes =
            reinterpret_cast<const unsigned char *>(info->dlpi_addr + segment.p_vaddr);
        if (void *target =
                note_target(notes, segment.p_memsz, segment.p_align == 8 ? 8 : 4, search)) {
            search.found = target;
            return 1;
        }
    }
    return 0;
}

} // namespace detail

// The state the first object of the caller's namespace carrying the note `name` points at, in
// load order, or null when none does. Racing threads find the same one; callers keep it.
template <typename State> State *process_note_target(const char *name) {
    detail::note_search search{name, std::strlen(name) + 1, nullptr};
    dl_iterate_phdr(detail::note_in_object, &search);
    return static_cast<State *>(search.found);
}

} // namespace subsys

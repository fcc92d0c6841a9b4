// The subsystem's three libraries as a C++ program holds them: their sonames and entries in one
// table, the entries as a set of pointers (by default the ones the program is linked to), and the
// loading of an implementation from a folder, in the caller's link-map namespace or in one of its
// own. The records and numbers the entries exchange are in subsys/quorvex.h.
//
// Errors: loading reports each library's outcome as a load_outcome, never as an errno, with the
// loader's own text beside it. Nothing here prints or exits. Built without exceptions and using
// nothing of the C++ runtime, so that a library of the subsystem's own may hold it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "subsys/quorvex.h"

namespace subsys {

using status32_entry = decltype(QVKQUERYSTATUS32);
using status16_entry = decltype(QVKQUERYSTATUS);
using services_entry = decltype(QVKQUERYSERVICES);
using verb_entry = decltype(APPC);

// The kernel query library's entries, and the two verb entries: two sets, so that a program that
// asks only the kernel, or only the display verb, is bound to only the libraries it asks. The
// defaults are the linked entries, so a default set binds the program to their libraries.
struct kernel_entries {
    status32_entry *status32 = QVKQUERYSTATUS32;
    status16_entry *status16 = QVKQUERYSTATUS;
    services_entry *services = QVKQUERYSERVICES;
};

struct verb_entries {
    verb_entry *appc = APPC;
    verb_entry *mgtverb = MGTVERB;
};

struct entries {
    kernel_entries kernel;
    verb_entries verbs;
};

// A set bound to nothing, for entries found at run time: it names no linked entry.
inline constexpr entries unbound{{nullptr, nullptr, nullptr}, {nullptr, nullptr}};

enum class library : uint8_t { kernqry, appc, mgtverb };
inline constexpr size_t library_count = 3;

enum class entry : uint8_t { status32, status16, services, appc, mgtverb };
inline constexpr size_t entry_count = 5;

struct library_form {
    library id;
    const char *soname;
};

struct entry_form {
    entry id;
    library in;
    const char *name;      // the exported symbol
    const char *signature; // as quorvex(7) writes it
};

// In the order of the enumerations: library_forms[size_t(id)] is the library id.
inline constexpr library_form library_forms[library_count] = {
    {library::kernqry, "libkernqry.so.1"},
    {library::appc, "libappc.so.1"},
    {library::mgtverb, "libmgtverb.so.1"},
};

inline constexpr entry_form entry_forms[entry_count] = {
    {entry::status32, library::kernqry, "QVKQUERYSTATUS32",
     "uint32_t QVKQUERYSTATUS32(int32_t service, uint32_t *state, char *name)"},
    {entry::status16, library::kernqry, "QVKQUERYSTATUS",
     "uint16_t QVKQUERYSTATUS(uint32_t service, uint16_t *status, char *name)"},
    {entry::services, library::kernqry, "QVKQUERYSERVICES",
     "uint16_t QVKQUERYSERVICES(uint16_t kind, uint16_t level, uint32_t reserved, "
     "void *entries, uint16_t *count)"},
    {entry::appc, library::appc, "APPC", "void APPC(void *vcb)"},
    {entry::mgtverb, library::mgtverb, "MGTVERB", "void MGTVERB(void *vcb)"},
};

constexpr const char *soname(library id) {
    return library_forms[static_cast<size_t>(id)].soname;
}

constexpr const char *name(entry id) {
    return entry_forms[static_cast<size_t>(id)].name;
}

// Whether a set holds the entry, and setting it from an address the loader found (null unsets).
bool bound(const entries &set, entry id);
void bind(entries &set, entry id, void *address);

// How loading one library went.
enum class load_outcome : uint8_t {
    loaded,        // loaded, every entry of the library found
    refused,       // the loader refused it: reason holds the loader's text
    entry_missing, // loaded, but an entry of the library is not there: reason names it
    path_too_long, // the folder and the soname make a path longer than PATH_MAX
    no_namespace,  // the namespace made for the first library could not be named: reason says why
};

struct library_load {
    void *handle = nullptr; // also set when an entry is missing
    load_outcome outcome = load_outcome::refused;
    char reason[512] = {}; // empty when loaded
};

// Where the libraries go: into the caller's link-map namespace (dlopen), or all three into one
// new namespace of their own (dlmopen), where their sonames do not meet those the caller has.
enum class link_space : uint8_t { shared, own };

// An implementation: its libraries, and the entries found in them (null where not found).
struct implementation {
    entries found = unbound;
    library_load libraries[library_count];

    bool complete() const; // every library loaded with every entry
    // The first library whose outcome is not loaded, or null.
    const library_load *first_failure() const;
};

// Loads the three libraries from `folder` (or, null or empty, as the loader finds their sonames),
// binding every symbol at once. They stay loaded for the process's life: their entries may be
// kept anywhere. Runs the libraries' initialisers in the caller's process.
implementation load(const char *folder, link_space space = link_space::shared);

} // namespace subsys

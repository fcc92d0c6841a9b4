// Binding entries found at run time, and loading an implementation's libraries.
#include "subsys/library.h"

#include <climits>
#include <cstdio>
#include <dlfcn.h>

namespace subsys {
namespace {

// Reads the loader's text at once: the next call of the loader replaces it.
void set_reason(library_load &load, const char *what, const char *detail) {
    // Text that does not fit in reason is cut, and snprintf still ends it with a zero byte. With a
    // null detail, only what is written, without the colon.
    std::snprintf(load.reason, sizeof load.reason, "%s%s%s", what, detail ? ": " : "",
                  detail ? detail : "");
}

template <typename Entry> void assign(Entry *&slot, void *address) {
    // An object's address turned back into the function it names: what dlsym returns.
    slot = reinterpret_cast<Entry *>(address);
}

} // namespace

bool bound(const entries &set, entry id) {
    switch (id) {
    case entry::status32:
        return set.kernel.status32 != nullptr;
    case entry::status16:
        return set.kernel.status16 != nullptr;
    case entry::services:
        return set.kernel.services != nullptr;
    case entry::appc:
        return set.verbs.appc != nullptr;
    case entry::mgtverb:
        return set.verbs.mgtverb != nullptr;
    }
    // Reached only by a value outside the enumeration, which counts as not bound.
    return false;
}

// Such a value changes nothing here. A null address is stored like any other, so bound then
// answers false for that entry.
void bind(entries &set, entry id, void *address) {
    switch (id) {
    case entry::status32:
        assign(set.kernel.status32, address);
        break;
    case entry::status16:
        assign(set.kernel.status16, address);
        break;
    case entry::services:
        assign(set.kernel.services, address);
        break;
    case entry::appc:
        assign(set.verbs.appc, address);
        break;
    case entry::mgtverb:
        assign(set.verbs.mgtverb, address);
        break;
    }
}

bool implementation::complete() const {
    return first_failure() == nullptr;
}

// Goes by array order, not by time of failure. An outcome starts as refused, so an implementation
// that load never filled reports its first library here.
const library_load *implementation::first_failure() const {
    for (const library_load &library : libraries)
        if (library.outcome != load_outcome::loaded)
            return &library;
    return nullptr;
}

// A library that fails does not stop the ones after it, except when the namespace cannot be named,
// so one call gathers an outcome for each. No handle is closed on any path.
implementation load(const char *folder, link_space space) {
    implementation loaded;
    Lmid_t namespace_id = LM_ID_NEWLM;
    for (size_t i = 0; i < library_count; ++i) {
        library_load &library = loaded.libraries[i];
        const char *soname = library_forms[i].soname;
        char path[PATH_MAX];
        // Without a folder the path has no slash, which makes the loader search its usual places
        // for the soname.
        int length = folder && *folder ? std::snprintf(path, sizeof path, "%s/%s", folder, soname)
                                       : std::snprintf(path, sizeof path, "%s", soname);
        // snprintf returns the length the whole text needs, without its zero byte: with a PATH_MAX
        // of 4096, 4095 fits and 4096 is already cut.
        if (length < 0 || length >= static_cast<int>(sizeof path)) {
            library.outcome = load_outcome::path_too_long;
            set_reason(library, "the path of the library is too long", soname);
            continue;
        }
        // While namespace_id is still LM_ID_NEWLM, dlmopen makes a new namespace. If the first
        // library is refused, the value stays and the next library makes it instead.
        library.handle = space == link_space::own
                             ? dlmopen(namespace_id, path, RTLD_NOW | RTLD_LOCAL)
                             : dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!library.handle) {
            library.outcome = load_outcome::refused;
            set_reason(library, dlerror(), nullptr);
            continue;
        }
        // The first library loaded makes the namespace; the others join it.
        if (space == link_space::own && namespace_id == LM_ID_NEWLM &&
            dlinfo(library.handle, RTLD_DI_LMID, &namespace_id) != 0) {
            library.outcome = load_outcome::no_namespace;
            set_reason(library, "no namespace for the libraries", dlerror());
            // The others would each get a namespace of their own: none is loaded.
            for (size_t rest = i + 1; rest < library_count; ++rest) {
                loaded.libraries[rest].outcome = load_outcome::no_namespace;
                set_reason(loaded.libraries[rest], "no namespace for the libraries", nullptr);
            }
            break;
        }
        // Provisional: the entry loop below may lower it to entry_missing.
        library.outcome = load_outcome::loaded;
        for (const entry_form &form : entry_forms) {
            // The enumeration value serves as the index, so library_forms must keep its order: i =
            // 0 takes status32, status16 and services, i = 1 only appc.
            if (static_cast<size_t>(form.in) != i)
                continue;
            void *address = dlsym(library.handle, form.name);
            bind(loaded.found, form.id, address);
            // Only the first missing entry is named in reason; the search goes on, so the entries
            // that do exist are still bound.
            if (!address && library.outcome == load_outcome::loaded) {
                library.outcome = load_outcome::entry_missing;
                set_reason(library, "no entry", form.name);
            }
        }
    }
    return loaded;
}

} // namespace subsys

// The checks of what the libraries export and of the records their entries fill.
#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include "conform/conform.h"
#include "query/query.h"

namespace {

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

void check_entry(void *handle, const std::string &soname, const subsys::entry_form &entry,
                 conform_verdict &verdict) {
    std::string symbol(entry.name);
    void *address = dlsym(handle, symbol.c_str());
    if (!address) {
        verdict.fail(conform_joined({soname, " exports no ", symbol}));
        return;
    }
    Dl_info info{};
    void *symbol_entry = nullptr;
    bool located = dladdr1(address, &info, &symbol_entry, RTLD_DL_SYMENT) != 0;
    const auto *found = static_cast<const ElfW(Sym) *>(symbol_entry);
    if (!located || !found) {
        verdict.fail(symbol + " lies in no loaded object");
        return;
    }
    link_map *map = nullptr;
    dlinfo(handle, RTLD_DI_LINKMAP, &map);
    if (map && info.dli_fbase != reinterpret_cast<void *>(map->l_addr) &&
        std::strcmp(info.dli_fname, map->l_name) != 0)
        verdict.fail(conform_joined(
            {symbol, " is found in ", info.dli_fname, ", not in ", soname, " itself"}));
    int type = ELF64_ST_TYPE(found->st_info);
    if (type != STT_FUNC && type != STT_GNU_IFUNC)
        verdict.fail(conform_joined({symbol, " in ", soname, " is not a function"}));
    if (ELF64_ST_BIND(found->st_info) == STB_LOCAL)
        verdict.fail(conform_joined({symbol, " in ", soname, " is not a global symbol"}));
}

} // namespace

void check_exports(conform_session &session, conform_verdict &verdict) {
    const subsys::implementation &loaded = session.load();
    for (size_t i = 0; i < subsys::library_count; ++i) {
        const subsys::library_load &library = loaded.libraries[i];
        std::string soname(subsys::library_forms[i].soname);
        if (!library.handle) {
            verdict.fail(soname + " cannot be loaded: " + library.reason);
            continue;
        }
        std::string named = soname_of(library.handle);
        if (named != soname)
            verdict.fail(soname + " names itself " + (named.empty() ? "nothing" : named) +
                         " (DT_SONAME)");
        for (const subsys::entry_form &entry : subsys::entry_forms)
            if (static_cast<size_t>(entry.in) == i)
                check_entry(library.handle, soname, entry, verdict);
    }
}

void check_status_records(conform_session &session, conform_verdict &verdict) {
    // Every answer is checked as it comes (conform_watch): the first and the later ones alike.
    const subsys::entries &entries = session.entries();
    for (int round = 0; round < CONFORM_EXERCISE_ROUNDS; ++round) {
        char name[QV_STATUS_NAME_SIZE] = "        ";
        uint32_t state = 0;
        uint32_t rc = entries.kernel.status32(QV_SERVICE_KERNEL, &state, name);
        uint16_t status = 0;
        uint16_t rc16 = entries.kernel.status16(QV_SERVICE_KERNEL, &status, name);
        if (round > 0)
            continue;
        verdict.note(std::string(subsys::name(subsys::entry::status32)) +
                     ": rc=" + std::to_string(rc) + " state=" + std::to_string(state));
        verdict.note(std::string(subsys::name(subsys::entry::status16)) +
                     ": rc=" + std::to_string(rc16) + " status=" + std::to_string(status));
    }
}

void check_services_records(conform_session &session, conform_verdict &verdict) {
    const subsys::entries &entries = session.entries();
    for (const auto &kind : CONFORM_SERVICE_KINDS) {
        for (uint16_t capacity : {CONFORM_SERVICES_CAPACITY, uint16_t{1}, uint16_t{0}}) {
            std::vector<unsigned char> space((capacity + 1) * kind.width, CONFORM_PATTERN);
            uint16_t count = capacity;
            uint16_t rc =
                entries.kernel.services(kind.kind, QV_SERVICES_LEVEL, 0, space.data(), &count);
            std::string call = std::string(subsys::name(subsys::entry::services)) + " " +
                               std::to_string(kind.kind) + " with room for " +
                               std::to_string(capacity);
            if (capacity == CONFORM_SERVICES_CAPACITY)
                verdict.note(call + ": rc=" + std::to_string(rc) +
                             " count=" + std::to_string(count));
            auto beyond = space.begin() + static_cast<ptrdiff_t>(capacity * kind.width);
            if (std::any_of(beyond, space.end(),
                            [](unsigned char byte) { return byte != CONFORM_PATTERN; }))
                verdict.fail(call + " filled an entry past the capacity");
        }
    }
}

void check_display_records(conform_session &session, conform_verdict &verdict) {
    const subsys::entries &entries = session.entries();
    for (const auto &verb : CONFORM_VERBS) {
        // The tools' own display query, regrowth and all, issued through this verb.
        query::reply_buffer buffer;
        if (!buffer.allocate()) {
            verdict.fail("no memory below 4 GiB for the reply buffer");
            return;
        }
        query::display_answer answer =
            query::display_query(QV_SECTION_LINKS, buffer, conform_through(entries, verb));
        std::string name = verb.name;
        verdict.note(name + ": primary " + conform_hex16(answer.primary_rc) + " secondary " +
                     conform_hex32(answer.secondary_rc) + " needed " +
                     std::to_string(answer.needed_length) + " after " +
                     std::to_string(answer.issued) + " call(s)");
        if (answer.outcome == query::display_outcome::no_memory) {
            verdict.fail(name + " asked for " + std::to_string(answer.needed_length) +
                         " bytes, which could not be allocated");
            continue;
        }
        bool short_again = answer.primary_rc == QV_PRIMARY_PARAMETER_CHECK &&
                           answer.secondary_rc == QV_SECONDARY_BUFFER_TOO_SMALL;
        if (short_again && answer.issued > 1) {
            verdict.fail(name + " kept answering the short-buffer reply to a buffer of the size "
                                "it asked for");
            continue;
        }
        if (answer.outcome == query::display_outcome::no_section) {
            verdict.note(name + ": no link section in the answer");
            continue;
        }
        if (answer.outcome != query::display_outcome::answered)
            continue; // a failure the watched call named, or one the tools take as such
        std::string why;
        std::optional<conform_link_place> place = conform_link_section(answer.section, why);
        if (!place)
            verdict.fail(conform_joined({name, ": ", why}));
        else
            verdict.note(name + ": link section of " + std::to_string(place->entries) +
                         " entries, " + std::to_string(place->size) + " bytes");
    }
}

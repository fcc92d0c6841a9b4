// The words for the queries' outcomes and for a query that gave no figure, shared by every
// program that reports them.
#include "query/query.h"

#include "host/host.h"

#include <cstddef>

namespace query {
namespace {

// A row keeps its enumerator beside the word so that in_order can check the row's position while
// compiling; the lookups read only the word.
template <typename Enum> struct named {
    Enum value;
    std::string_view word;
};

// The words of query.h's enumerations, in one place: each list holds every enumerator once, at
// its own index, with the word that spells it.
constexpr named<status_outcome> status_words[] = {
    {status_outcome::answered, "answered"},
    {status_outcome::withheld, "withheld"},
    {status_outcome::not_there, "not_there"},
    {status_outcome::failed, "failed"},
};
constexpr named<display_outcome> display_words[] = {
    {display_outcome::answered, "answered"},   {display_outcome::no_section, "no_section"},
    {display_outcome::failed, "failed"},       {display_outcome::malformed, "malformed"},
    {display_outcome::no_memory, "no_memory"},
};
constexpr named<kernel_word> kernel_words[] = {
    {kernel_word::stopped, "stopped"}, {kernel_word::changing, "changing"},
    {kernel_word::started, "started"}, {kernel_word::not_configured, "not_configured"},
    {kernel_word::unknown, "unknown"},
};

// Proves that a list can be indexed by enumerator: row i must hold the value i, and the last
// enumerator must sit in the last row. For status_words, failed is 3 and 3 + 1 equals the 4 rows.
// LAST must be the enumeration's final enumerator, or a missing row after it goes unnoticed.
template <typename Enum, size_t count>
constexpr bool in_order(const named<Enum> (&rows)[count], Enum last) {
    for (size_t i = 0; i < count; ++i)
        if (static_cast<size_t>(rows[i].value) != i)
            return false;
    return static_cast<size_t>(last) + 1 == count;
}
static_assert(in_order(status_words, status_outcome::failed));
static_assert(in_order(display_words, display_outcome::no_memory));
static_assert(in_order(kernel_words, kernel_word::unknown));

using host::printed;

} // namespace

// An empty text means the query was answered. The failed case leaves the switch, so the final
// return also serves a value outside the enumeration.
std::string failure_text(const status_answer &answer) {
    switch (answer.outcome) {
    case status_outcome::answered:
        return "";
    case status_outcome::withheld:
        return printed("status query gave no state (result %u)", static_cast<unsigned>(answer.rc));
    case status_outcome::not_there:
        return printed("subsystem not there (status result %u)", static_cast<unsigned>(answer.rc));
    case status_outcome::failed:
        break;
    }
    return printed("status query failed (result %u)", static_cast<unsigned>(answer.rc));
}

std::string failure_text(const link_figures &figures) {
    switch (figures.outcome) {
    case display_outcome::answered:
        return "";
    case display_outcome::no_section:
        return "display reply without the link section";
    // Reached when the section pointer lies outside the reply buffer, or when the link section's
    // header or an entry does not fit.
    case display_outcome::malformed:
        return "display reply malformed";
    // No codes are printed here: link_query_into returns before any are copied, so both are still
    // 0.
    case display_outcome::no_memory:
        return "no memory for the display reply";
    case display_outcome::failed:
        break;
    }
    // The codes are zero-padded to a fixed width: 1 and 0x18 print as 0x0001 and 0x00000018.
    return printed("display query failed (primary 0x%04X, secondary 0x%08X)",
                   static_cast<unsigned>(figures.primary_rc),
                   static_cast<unsigned>(figures.secondary_rc));
}

// The outcome is used as the index unchecked, so it must be a named enumerator. The view points at
// a string literal and stays valid for the whole run.
std::string_view word(status_outcome outcome) {
    return status_words[static_cast<size_t>(outcome)].word;
}

std::string_view word(display_outcome outcome) {
    return display_words[static_cast<size_t>(outcome)].word;
}

std::string_view word(kernel_word kernel) {
    return kernel_words[static_cast<size_t>(kernel)].word;
}

} // namespace query

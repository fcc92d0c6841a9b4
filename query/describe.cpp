// The words for a query that gave no figure, shared by every program that reports one.
#include "query/query.h"

#include <cstdio>

namespace query {
namespace {

std::string printed(const char *pattern, unsigned first, unsigned second = 0) {
    char text[96];
    int length = std::snprintf(text, sizeof text, pattern, first, second);
    return std::string(text, static_cast<size_t>(length));
}

} // namespace

std::string failure_text(const status_answer &answer) {
    switch (answer.outcome) {
    case status_outcome::answered:
        return "";
    case status_outcome::withheld:
        return printed("status query gave no state (result %u)", answer.rc);
    case status_outcome::not_there:
        return printed("subsystem not there (status result %u)", answer.rc);
    case status_outcome::failed:
        break;
    }
    return printed("status query failed (result %u)", answer.rc);
}

std::string failure_text(const link_figures &figures) {
    switch (figures.outcome) {
    case display_outcome::answered:
        return "";
    case display_outcome::no_section:
        return "display reply without the link section";
    case display_outcome::malformed:
        return "display reply malformed";
    case display_outcome::no_memory:
        return "no memory for the display reply";
    case display_outcome::failed:
        break;
    }
    return printed("display query failed (primary 0x%04X, secondary 0x%08X)", figures.primary_rc,
                   figures.secondary_rc);
}

} // namespace query

// How both tallies print the outcome of their display query: the one thing they share beside
// the query layer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

#include "query/query.h"

// Prints a "0" for every outgrown buffer the host would not take back, then the figure, or "0"
// for a failed query, a malformed reply or a figure whose walk did not fit, or nothing for a
// reply without the section. Returns false when the run must end with -1 (no reply buffer).
inline bool report_query(const query::display_answer &answer, std::optional<uint16_t> figure) {
    for (uint32_t i = 0; i < answer.releases_failed; ++i)
        std::printf("0");
    switch (answer.outcome) {
    case query::display_outcome::no_memory:
        std::printf("0");
        return false;
    case query::display_outcome::no_section:
        return true;
    case query::display_outcome::answered:
        if (figure) {
            std::printf("%d", static_cast<int>(*figure));
            return true;
        }
        break;
    case query::display_outcome::failed:
    case query::display_outcome::malformed:
        break;
    }
    std::printf("0");
    return true;
}

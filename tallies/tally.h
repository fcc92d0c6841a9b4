// The run both tallies share: one display query of the link section, its outcome printed as one
// number, and the exit status. The figure printed is the one thing that differs between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "host/host.h"
#include "query/query.h"
#include "subsys/quorvex.h"

enum class tally_figure : uint8_t { sessions, links };

// Prints a figure as "%d" does, without the formatted-output machinery: the tally's run is short
// enough for the pages of code that brings to show in its time.
inline void print_figure(uint16_t figure) {
    char text[8];
    char *start = text + sizeof text;
    unsigned value = figure;
    do
        *--start = static_cast<char>('0' + value % 10);
    while ((value /= 10) != 0);
    std::fwrite(start, 1, static_cast<size_t>(text + sizeof text - start), stdout);
}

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
            print_figure(*figure);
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

// The whole run of a tally: returns its exit status, 0 or -1 when a reply buffer cannot be
// allocated. A buffer the host will not take back at the end costs a "0" more.
inline int run_tally(tally_figure figure) {
    host::text_stdout();
    query::reply_buffer reply_buffer;
    if (!reply_buffer.allocate()) {
        std::printf("0");
        return -1;
    }
    query::display_answer answer = query::display_query(QV_SECTION_LINKS, reply_buffer);
    std::optional<uint16_t> value;
    if (answer.outcome == query::display_outcome::answered)
        value = figure == tally_figure::sessions ? query::count_sessions(answer.section)
                                                 : query::link_count(answer.section);
    if (!report_query(answer, value))
        return -1;
    if (!reply_buffer.release())
        std::printf("0");
    return 0;
}

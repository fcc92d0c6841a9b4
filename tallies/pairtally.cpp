// pairtally: prints the number of sessions on the subsystem's links, counting once the sessions
// of a link entry that repeats the one before it. Takes no arguments; prints "0" when the query
// fails. The query and the main routine are display_query.cpp.
#include <cstdio>

#include "tallies/link_section.h"
#include "tallies/tally.h"

const int8_t tally_selector = QV_SECTION_LINKS;

bool tally_step(const uint8_t *section, uint32_t available) {
    uint16_t total = 0;
    if (!count_sessions(section, available, &total))
        return false;
    std::printf("%d", static_cast<int>(total));
    return true;
}

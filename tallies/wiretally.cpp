// wiretally: prints the number of links the subsystem reports. Takes no arguments; prints "0"
// when the query fails. The query and the main routine are display_query.cpp.
#include <cstdio>

#include "tallies/link_section.h"
#include "tallies/tally.h"

const int8_t tally_selector = QV_SECTION_LINKS;

bool tally_step(const uint8_t *section, uint32_t available) {
    uint16_t count = 0;
    if (!link_count(section, available, &count))
        return false;
    std::printf("%d", static_cast<int>(count));
    return true;
}

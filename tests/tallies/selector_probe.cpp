// Test probe: the tallies' display query for the selector in QVTEST_SELECTOR (signed 8-bit).
// Its tally step prints "@" and the number of reply-buffer bytes from the section to the end, so
// a test sees which section pointer was read.
#include <cstdio>
#include <cstdlib>

#include "tallies/tally.h"

static int8_t selector_from_environment() {
    const char *text = std::getenv("QVTEST_SELECTOR");
    return static_cast<int8_t>(text ? std::atoi(text) : 5);
}

const int8_t tally_selector = selector_from_environment();

bool tally_step(const uint8_t *, uint32_t available) {
    std::printf("@%u", static_cast<unsigned>(available));
    return true;
}

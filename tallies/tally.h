// What the display query both tallies share asks of each program's own source.
#pragma once

#include <cstdint>

// The section the program queries.
extern const int8_t tally_selector;

// The program's tally step, run on a usable reply whose section pointer is not null and lies
// inside the reply buffer; available is the number of buffer bytes from section to the buffer's
// end. Prints the tally and returns true, or prints nothing and returns false when the section
// does not fit in those bytes.
bool tally_step(const uint8_t *section, uint32_t available);

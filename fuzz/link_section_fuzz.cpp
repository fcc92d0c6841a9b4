// Fuzz target: the tallies' walks of the link section over arbitrary reply bytes. The bytes sit
// in a heap block of exactly their size, so AddressSanitizer stops any read past the reply; the
// first two bytes choose where in it the section starts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tallies/link_section.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    uint16_t start = static_cast<uint16_t>(data[0] | data[1] << 8);
    std::vector<uint8_t> reply(data + 2, data + size);
    if (reply.empty())
        return 0;
    uint32_t offset = start % reply.size();
    auto available = static_cast<uint32_t>(reply.size() - offset);
    uint16_t count = 0;
    uint16_t total = 0;
    bool counted = link_count(reply.data() + offset, available, &count);
    bool walked = count_sessions(reply.data() + offset, available, &total);
    // A section whose entries fit has a header that fits.
    if (walked && !counted)
        std::abort();
    // Without entries there are no sessions.
    if (walked && count == 0 && total != 0)
        std::abort();
    return 0;
}

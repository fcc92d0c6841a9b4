// Fuzz target: the tallies' walks of the link section over arbitrary reply bytes. The bytes sit
// in a heap block of exactly their size, so AddressSanitizer stops any read past the reply; the
// first two bytes choose where in it the section starts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "query/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    uint16_t start = static_cast<uint16_t>(data[0] | data[1] << 8);
    std::vector<uint8_t> reply(data + 2, data + size);
    if (reply.empty())
        return 0;
    uint32_t offset = start % reply.size();
    std::span<const uint8_t> section(reply.data() + offset, reply.size() - offset);
    std::optional<uint16_t> count = query::link_count(section);
    std::optional<uint16_t> total = query::count_sessions(section);
    // A section whose entries fit has a header that fits.
    if (total && !count)
        std::abort();
    // Without entries there are no sessions.
    if (total && *count == 0 && *total != 0)
        std::abort();
    return 0;
}

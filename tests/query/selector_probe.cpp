// Test probe: the display query for the selector in QVTEST_SELECTOR (signed 8-bit), reported as
// a tally would, with "@" and the number of reply-buffer bytes from the section to the end in
// place of a figure, so a test sees which section pointer was read.
#include <cstdio>
#include <cstdlib>

#include "host/host.h"
#include "query/query.h"

int main() {
    host::text_stdout();
    const char *text = std::getenv("QVTEST_SELECTOR");
    auto selector = static_cast<int8_t>(text ? std::atoi(text) : 5);
    query::reply_buffer reply_buffer;
    if (!reply_buffer.allocate()) {
        std::printf("0");
        return -1;
    }
    query::display_answer answer = query::display_query(selector, reply_buffer);
    if (answer.outcome == query::display_outcome::answered)
        std::printf("@%zu", answer.section.size());
    else if (answer.outcome != query::display_outcome::no_section)
        std::printf("0");
    return answer.outcome == query::display_outcome::no_memory ? -1 : 0;
}

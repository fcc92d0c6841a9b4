// wiretally: prints the number of links the subsystem reports.
//
// usage: wiretally        (arguments are ignored)
//
// Prints one number without a line end: the links, or "0" when the query fails or its reply
// is malformed, nothing when the reply has no link section; a "0" more for each reply buffer the
// host would not take back. Exit status 0, or -1 when a reply buffer cannot be allocated.
#include <cstdio>

#include "host/host.h"
#include "query/query.h"
#include "subsys/quorvex.h"
#include "tallies/report.h"

int main() {
    host::text_stdout();
    query::reply_buffer reply_buffer;
    if (!reply_buffer.allocate()) {
        std::printf("0");
        return -1;
    }
    query::display_answer answer = query::display_query(QV_SECTION_LINKS, reply_buffer);
    std::optional<uint16_t> links;
    if (answer.outcome == query::display_outcome::answered)
        links = query::link_count(answer.section);
    if (!report_query(answer, links))
        return -1;
    if (!reply_buffer.release())
        std::printf("0");
    return 0;
}

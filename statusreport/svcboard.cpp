// svcboard: prints one word for the state of the subsystem's kernel.
//
// usage: svcboard        (arguments are ignored)
//
// Writes the kernel's state label ("STARTED", "STOPPED", "CHANGING", "Not configured",
// "UNKONWN"), " \nSTOPPED" when the subsystem is not there, " \nERROR" when the query fails,
// or nothing; never a line end after the word. The exit code is 0 on every path.
#include <cstddef>
#include <cstdio>
#include <iterator>

#include "host/host.h"
#include "query/query.h"
#include "subsys/quorvex.h"

// Indexed by query::kernel_word; each label is a 30-byte field padded with zero bytes.
constexpr char state_labels[][30] = {"STOPPED", "CHANGING", "STARTED", "Not configured", "UNKONWN"};
static_assert(std::size(state_labels) == static_cast<size_t>(query::kernel_word::unknown) + 1);

int main() {
    host::text_stdout();
    query::status_answer answer = query::status_query(QV_SERVICE_KERNEL);
    if (answer.outcome == query::status_outcome::not_there) {
        printf(" \n");
        printf("STOPPED");
    } else if (answer.outcome == query::status_outcome::failed) {
        printf(" \n");
        printf("ERROR");
    } else if (answer.outcome == query::status_outcome::answered) {
        printf("%s", state_labels[static_cast<size_t>(query::kernel_word_of(answer.state))]);
    }
    return 0;
}

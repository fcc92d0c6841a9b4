// svcboard: prints one word for the state of the subsystem's kernel.
//
// usage: svcboard        (arguments are ignored)
//
// Writes the kernel's state label ("STARTED", "STOPPED", "CHANGING", "Not configured",
// "UNKONWN"), " \nSTOPPED" when the subsystem is not there, " \nERROR" when the query fails,
// or nothing; never a line end after the word. The exit code is 0 on every path.
#include <cstdint>
#include <cstdio>

#include "host/host.h"
#include "query/query.h"
#include "subsys/quorvex.h"

// The subsystem's services, walked from the last entry down; only the kernel is reported.
constexpr int32_t service_codes[6] = {5, 7, 4, 2, 6, QV_SERVICE_KERNEL};

// Indexed by the kernel state; every state above 11 is shown with the last field.
constexpr uint32_t state_undefined = 12;
constexpr char state_labels[13][30] = {
    "STOPPED",        "CHANGING",       "STARTED",        "CHANGING",       "CHANGING",
    "Not configured", "Not configured", "Not configured", "Not configured", "Not configured",
    "Not configured", "CHANGING",       "UNKONWN",
};

int main() {
    host::text_stdout();
    for (int index = 5; index >= 0; --index) {
        if (service_codes[index] != QV_SERVICE_KERNEL)
            continue;
        query::status_answer answer = query::status_query(service_codes[index]);
        if (answer.outcome == query::status_outcome::not_there) {
            printf(" \n");
            printf("STOPPED");
            break;
        }
        if (answer.outcome == query::status_outcome::failed) {
            printf(" \n");
            printf("ERROR");
            break;
        }
        uint32_t state = answer.state > QV_KERNEL_LAST_DEFINED ? state_undefined : answer.state;
        if (answer.outcome != query::status_outcome::withheld)
            printf("%s", state_labels[state]);
    }
    return 0;
}

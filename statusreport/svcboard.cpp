// svcboard: prints one word for the state of the subsystem's kernel.
//
// usage: svcboard        (arguments are ignored)
//
// Writes the kernel's state label ("STARTED", "STOPPED", "CHANGING", "Not configured",
// "UNKONWN"), " \nSTOPPED" when the subsystem is not there, " \nERROR" when the query fails,
// or nothing; never a line end after the word. The exit code is 0 on every path.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "host/host.h"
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

// Result codes of the status query that the report tells apart.
constexpr uint32_t rc_ok = 0;
constexpr uint32_t rc_silent = 22;
constexpr uint32_t rc_not_there = 37;
constexpr uint32_t rc_state_kept = 40;

static char kernel_name[9];

int main() {
    host::text_stdout();
    uint32_t state = 0;
    for (int index = 5; index >= 0; --index) {
        if (service_codes[index] != QV_SERVICE_KERNEL)
            continue;
        std::memcpy(kernel_name, "        ", sizeof kernel_name);
        uint32_t rc = QVKQUERYSTATUS32(service_codes[index], &state, kernel_name);
        if (rc == rc_not_there) {
            printf(" \n");
            printf("STOPPED");
            break;
        }
        if (rc != rc_ok && rc != rc_silent && rc != rc_state_kept) {
            printf(" \n");
            printf("ERROR");
            break;
        }
        if (state > QV_KERNEL_LAST_DEFINED)
            state = state_undefined;
        if (rc != rc_silent)
            printf("%s", state_labels[state]);
    }
    return 0;
}

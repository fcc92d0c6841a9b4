// readyhold: waits until the subsystem's kernel has started and then, if asked, until given
// 3270 or 5250 sessions exist.
//
// usage: readyhold [-w seconds] [-t seconds] [-s letters]... [-!]
//   -w, -W  limit of the wait for the kernel (default 60000 seconds), one poll per 3 seconds
//   -t, -T  limit of the wait for each session letter (default: none)
//   -s, -S  every character of the next argument is a session letter to wait for
//   -!      wait for the kernel to read stopped instead, then end with 0 at once
// Exit code 0 when the kernel started within the limit (or with -!), 8 when it did not.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "query/query.h"
#include "subsys/quorvex.h"

// The pause between polls, in milliseconds, for both waits.
constexpr uint32_t timer = 3000;

constexpr char usage_text[] =
    "readyhold 2.0\n"
    "\n"
    "  Available options:\n"
    "    -s sessionlist\n"
    "       to wait for specific sessions to be available\n"
    "       ex:  -s abcdefgh   to wait for sessions a thru h\n"
    "    -t timeout\n"
    "       to wait only timeout seconds for a session; the timer applies\n"
    "       to each session in the -s option\n"
    "       ex:  -t 60         to wait up to 60 seconds for each session\n"
    "    -w timeout\n"
    "       to wait only timeout seconds for Quorvex\n"
    "\n"
    "Waiting for Quorvex";

static bool is_option(const char *argument, const char *lower, const char *upper) {
    return std::strcmp(argument, lower) == 0 || std::strcmp(argument, upper) == 0;
}

// Decimal reading of an option's value: leading blanks, an optional sign, digits up to the first
// non-digit. Without digits the value is kept; digits beyond the 32-bit range give its limit.
static void read_seconds(const char *text, int32_t *value) {
    char *end = nullptr;
    long long number = std::strtoll(text, &end, 10);
    if (end == text)
        return;
    if (number > INT32_MAX)
        number = INT32_MAX;
    if (number < INT32_MIN)
        number = INT32_MIN;
    *value = static_cast<int32_t>(number);
}

// The services query's own result is not looked at: a failed query leaves its count behind, and
// with it entries it never filled, which the query layer clears so that they hold no session.
// It searches at most the 26 entries the list has room for, whatever count the subsystem claims.
static bool listed(uint16_t kind, unsigned char sess) {
    query::services_answer list = query::services_query(kind);
    for (uint16_t index = 0; index < list.count; ++index)
        if (list.short_ids[index] == sess)
            return true;
    return false;
}

static void waitfor(unsigned char sess, int32_t timeout) {
    char str[2] = {static_cast<char>(sess), 0};
    if (str[0] >= 'a' && str[0] <= 'z')
        str[0] = static_cast<char>(str[0] - 'a' + 'A');
    sess = static_cast<unsigned char>(str[0]);

    // From here on timeout counts the polls left; a negative one never runs out.
    if (timeout < 0) {
        printf("\n  Waiting for session %s", str);
    } else {
        printf("\n  Waiting up to %ld seconds for session %s", static_cast<long>(timeout), str);
        timeout = timeout / 3 + 1;
    }

    while (timeout != 0) {
        printf(".");
        if (listed(QV_SERVICES_3270, sess) || listed(QV_SERVICES_5250, sess))
            return;
        host::pause(timer);
        if (timeout > 0)
            --timeout;
    }
    printf("\n  Timed out waiting for session %s", str);
}

int main(int argc, char **argv) {
    host::text_stdout();
    // Every mark and message goes out as it is made, also into a pipe or a service manager's
    // journal, where a held buffer would show nothing for the whole wait.
    setvbuf(stdout, nullptr, _IONBF, 0);
    uint16_t qv_status = 0;
    printf("%s", usage_text);

    int32_t timeout = 60000;
    bool wait4stop = false;

    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-!") == 0)
            wait4stop = true;

    for (int i = 1; i < argc; ++i)
        if (is_option(argv[i], "-w", "-W") && i + 1 < argc)
            read_seconds(argv[++i], &timeout);

    // Any limit up to the 32-bit one is honoured: the poll counter is as wide as the limit.
    timeout /= 3;
    for (int32_t poll = 0; poll < timeout; ++poll) {
        printf(".");
        // Only the status word is looked at; a query that leaves it alone leaves the last one.
        query::status_word_query(QV_SERVICE_KERNEL, &qv_status);
        if (wait4stop ? qv_status == QV_KERNEL_STOPPED : qv_status == QV_KERNEL_STARTED)
            break;
        host::pause(timer);
    }

    if (wait4stop)
        return 0;
    if (qv_status != QV_KERNEL_STARTED) {
        printf("\nQuorvex is not available");
        return 8;
    }

    timeout = -1;
    for (int i = 1; i < argc; ++i)
        if (is_option(argv[i], "-t", "-T") && i + 1 < argc)
            read_seconds(argv[++i], &timeout);

    for (int i = 1; i < argc; ++i) {
        if (!is_option(argv[i], "-s", "-S"))
            continue;
        if (i + 1 < argc) {
            for (const char *c = argv[++i]; *c; ++c)
                waitfor(static_cast<unsigned char>(*c), timeout);
        } else {
            printf("\nNo sessions specified for -s option");
        }
    }

    printf("\nQuorvex now available\n");
    return 0;
}

// The test seam: QVHOST_CLOCK, QVHOST_TRACE and QVHOST_FAULTS, read once per process.
#include "host/host.h"
#include "host/internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/uio.h>
#include <unistd.h>

namespace host {
namespace {

struct fault_name {
    fault_op operation;
    std::string_view name;
};

// The spelling of every operation in QVHOST_FAULTS, in the order of fault_op.
constexpr fault_name fault_names[] = {
    {fault_op::shm_alloc, "shm_alloc"},         {fault_op::shm_free, "shm_free"},
    {fault_op::shm_give, "shm_give"},           {fault_op::win_register, "win_register"},
    {fault_op::msgq_create, "msgq_create"},     {fault_op::win_process, "win_process"},
    {fault_op::start_program, "start_program"}, {fault_op::start_thread, "start_thread"},
};
constexpr size_t fault_count = std::size(fault_names);

constexpr bool fault_names_in_order() {
    for (size_t i = 0; i < fault_count; ++i)
        if (static_cast<size_t>(fault_names[i].operation) != i)
            return false;
    return static_cast<size_t>(fault_op::start_thread) + 1 == fault_count;
}
static_assert(fault_names_in_order(), "fault_names holds each fault_op once, at its own index");

bool find_fault(std::string_view name, fault_op *operation) {
    for (const fault_name &known : fault_names) {
        if (known.name == name) {
            *operation = known.operation;
            return true;
        }
    }
    return false;
}

struct fault_rule {
    fault_op operation;
    uint64_t call; // 0: every call
};

constexpr size_t rule_capacity = 64;

// What every call reads comes first, the path last: a run without settings touches one page.
struct test_settings {
    size_t rule_count = 0;
    bool virtual_clock = false;
    fault_rule rules[rule_capacity] = {};
    char trace_path[PATH_MAX] = {};
};

// Every write to standard error here is one writev(2) of a whole line, so that lines from
// several processes never interleave.
void report(std::string_view what, std::string_view entry, std::string_view end) {
    constexpr std::string_view prefix = "qvhost: QVHOST_FAULTS: ";
    iovec parts[4] = {{const_cast<char *>(prefix.data()), prefix.size()},
                      {const_cast<char *>(what.data()), what.size()},
                      {const_cast<char *>(entry.data()), entry.size()},
                      {const_cast<char *>(end.data()), end.size()}};
    ssize_t ignored = writev(STDERR_FILENO, parts, 4);
    (void)ignored;
}

void parse_entry(std::string_view entry, test_settings &settings) {
    std::string_view name = entry;
    uint64_t call = 0;
    if (auto at = entry.find('@'); at != std::string_view::npos) {
        name = std::string_view(entry.data(), at);
        std::string_view digits(entry.data() + at + 1, entry.size() - at - 1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), call);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
            call == 0) {
            report("bad call number in '", entry, "'\n");
            return;
        }
    }
    fault_op operation;
    if (!find_fault(name, &operation)) {
        report("unknown operation '", name, "'\n");
        return;
    }
    if (settings.rule_count == rule_capacity) {
        report("too many entries, '", entry, "' ignored\n");
        return;
    }
    settings.rules[settings.rule_count++] = {operation, call};
}

// The settings with what guards and counts them, together and all zero at load.
struct loaded_settings {
    std::atomic<bool> read = false;
    detail::mutex reading;
    std::atomic<uint64_t> call_counts[fault_count] = {};
    test_settings settings;
};
loaded_settings loaded;

// secure_getenv gives nothing in secure-execution mode (set-user-ID, set-group-ID or file
// capabilities): there the environment is not to be trusted, and the settings stay off.
void read_settings() {
    if (const char *clock = secure_getenv("QVHOST_CLOCK"))
        loaded.settings.virtual_clock = std::string_view(clock) == "virtual";
    if (const char *trace = secure_getenv("QVHOST_TRACE"); trace && std::strlen(trace) < PATH_MAX)
        std::strcpy(loaded.settings.trace_path, trace);
    if (const char *faults = secure_getenv("QVHOST_FAULTS")) {
        std::string_view list(faults);
        while (!list.empty()) {
            size_t comma = list.find(',');
            std::string_view entry(list.data(), std::min(comma, list.size()));
            if (!entry.empty())
                parse_entry(entry, loaded.settings);
            if (comma == std::string_view::npos)
                break;
            list.remove_prefix(comma + 1);
        }
    }
}

// Not pthread_once: glibc's wakes waiters with a system call after the first run whether there
// are any or not, and a one-shot tool would pay for it on every start. An uncontended mutex makes
// no system call.
const test_settings &settings() {
    if (!loaded.read.load(std::memory_order_acquire)) {
        detail::mutex_guard guard(loaded.reading);
        if (!loaded.read.load(std::memory_order_relaxed)) {
            read_settings();
            loaded.read.store(true, std::memory_order_release);
        }
    }
    return loaded.settings;
}

} // namespace

namespace detail {

void settings_load() {
    (void)settings();
}

bool virtual_clock() {
    return settings().virtual_clock;
}

} // namespace detail

bool fault(fault_op operation) {
    const test_settings &current = settings();
    uint64_t call = loaded.call_counts[static_cast<size_t>(operation)].fetch_add(1) + 1;
    for (size_t i = 0; i < current.rule_count; ++i) {
        const fault_rule &rule = current.rules[i];
        if (rule.operation == operation && (rule.call == 0 || rule.call == call))
            return true;
    }
    return false;
}

void trace(std::string_view line) {
    const test_settings &current = settings();
    if (current.trace_path[0] == 0)
        return;
    int fd = open(current.trace_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // One writev per line: O_APPEND keeps whole lines of concurrent writers apart.
    iovec parts[2] = {{const_cast<char *>(line.data()), line.size()},
                      {const_cast<char *>("\n"), 1}};
    ssize_t ignored = writev(fd, parts, 2);
    (void)ignored;
    close(fd);
}

} // namespace host

// The test seam: QVHOST_CLOCK, QVHOST_TRACE and QVHOST_FAULTS, read once per process.
#include "host/host.h"
#include "host/internal.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace host {
namespace {

constexpr std::array<std::string_view, 7> known_operations = {
    "shm_alloc",   "shm_free",    "shm_give",      "win_register",
    "msgq_create", "win_process", "start_program",
};

struct FaultRule {
    size_t operation; // index into known_operations
    uint64_t call;    // 0: every call
};

struct Settings {
    bool virtual_clock = false;
    std::string trace_path;
    std::vector<FaultRule> rules;
};

// Every write to standard error here is one write(2) of a whole line, so that lines from
// several processes never interleave.
void report(std::string_view text) {
    std::string line = "qvhost: QVHOST_FAULTS: ";
    line += text;
    line += '\n';
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

size_t operation_index(std::string_view name) {
    for (size_t i = 0; i < known_operations.size(); ++i)
        if (known_operations[i] == name)
            return i;
    return known_operations.size();
}

void parse_entry(std::string_view entry, std::vector<FaultRule> &rules) {
    std::string_view name = entry;
    uint64_t call = 0;
    if (auto at = entry.find('@'); at != std::string_view::npos) {
        name = entry.substr(0, at);
        std::string_view digits = entry.substr(at + 1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), call);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
            call == 0) {
            report("bad call number in '" + std::string(entry) + "'");
            return;
        }
    }
    size_t index = operation_index(name);
    if (index == known_operations.size()) {
        report("unknown operation '" + std::string(name) + "'");
        return;
    }
    rules.push_back({index, call});
}

Settings read_settings() {
    Settings settings;
    if (const char *clock = std::getenv("QVHOST_CLOCK"))
        settings.virtual_clock = std::string_view(clock) == "virtual";
    if (const char *trace = std::getenv("QVHOST_TRACE"))
        settings.trace_path = trace;
    if (const char *faults = std::getenv("QVHOST_FAULTS")) {
        std::string_view list(faults);
        while (!list.empty()) {
            size_t comma = list.find(',');
            std::string_view entry = list.substr(0, comma);
            if (!entry.empty())
                parse_entry(entry, settings.rules);
            if (comma == std::string_view::npos)
                break;
            list.remove_prefix(comma + 1);
        }
    }
    return settings;
}

const Settings &settings() {
    static const Settings loaded = read_settings();
    return loaded;
}

std::mutex call_count_lock;
std::array<uint64_t, known_operations.size()> call_counts{};

} // namespace

namespace detail {

void settings_load() {
    (void)settings();
}

bool virtual_clock() {
    return settings().virtual_clock;
}

} // namespace detail

bool fault(std::string_view operation) {
    const Settings &loaded = settings();
    size_t index = operation_index(operation);
    if (index == known_operations.size())
        return false;
    uint64_t call;
    {
        std::lock_guard guard(call_count_lock);
        call = ++call_counts[index];
    }
    for (const FaultRule &rule : loaded.rules)
        if (rule.operation == index && (rule.call == 0 || rule.call == call))
            return true;
    return false;
}

void trace(std::string_view line) {
    const Settings &loaded = settings();
    if (loaded.trace_path.empty())
        return;
    int fd = open(loaded.trace_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // One write per line: O_APPEND keeps whole lines of concurrent writers apart.
    std::string text(line);
    text += '\n';
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
}

} // namespace host

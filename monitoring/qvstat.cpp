// qvstat: asks the subsystem once for the kernel's state, its links and its sessions, and reports
// each figure with whether its query succeeded, for people, scripts and metrics collectors.
//
// usage: qvstat [--format text|json|prometheus] [--output FILE]
//        qvstat --value kernel|links|sessions
//
// A figure whose query failed is reported as absent, never as 0. --value prints one figure and a
// line end, or, when the subsystem did not give it, nothing and the reason on standard error. With
// --output the report replaces FILE through a temporary file in the same folder, so a reader never
// sees half of it. Exit status 0 when the report was written (a failing subsystem is data), 1 when
// it could not be written, 2 on bad usage, 3 when the figure --value asks for is absent.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "query/query.h"
#include "subsys/quorvex.h"

namespace {

constexpr char usage_line[] = "usage: qvstat [--format text|json|prometheus] [--output FILE]\n"
                              "       qvstat --value kernel|links|sessions\n";

constexpr int exit_absent = 3;

enum class format { text, json, prometheus, value_kernel, value_links, value_sessions };

struct format_name {
    std::string_view name;
    format value;
};

constexpr format_name formats[] = {
    {"text", format::text}, {"json", format::json}, {"prometheus", format::prometheus}};
constexpr format_name values[] = {{"kernel", format::value_kernel},
                                  {"links", format::value_links},
                                  {"sessions", format::value_sessions}};

const format_name *find_name(std::span<const format_name> names, std::string_view name) {
    for (const format_name &entry : names)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

// Indexed by query::kernel_word: the metrics' label values.
constexpr std::string_view kernel_words[] = {"stopped", "changing", "started", "not_configured",
                                             "unknown"};
// Indexed by query::status_outcome and query::display_outcome.
constexpr std::string_view status_words[] = {"answered", "withheld", "not_there", "failed"};
constexpr std::string_view display_words[] = {"answered", "no_section", "failed", "malformed",
                                              "no_memory"};

struct probe {
    query::status_answer status;
    query::link_figures links;
    double seconds;
};

bool status_answered(const probe &p) {
    return p.status.outcome == query::status_outcome::answered;
}

bool display_answered(const probe &p) {
    return p.links.outcome == query::display_outcome::answered;
}

std::string_view kernel_word(const probe &p) {
    return kernel_words[static_cast<int>(query::kernel_word_of(p.status.state))];
}

std::string printed(const char *pattern, auto... values) {
    char text[128];
    int length = std::snprintf(text, sizeof text, pattern, values...);
    return std::string(text, static_cast<size_t>(length));
}

std::string display_codes(const probe &p) {
    return printed("primary 0x%04X secondary 0x%08X", static_cast<unsigned>(p.links.primary_rc),
                   static_cast<unsigned>(p.links.secondary_rc));
}

// Outcome words with blanks, for people.
std::string spoken(std::string_view word) {
    std::string text(word);
    for (char &c : text)
        if (c == '_')
            c = ' ';
    return text;
}

std::string table_row(std::string_view name, std::string_view value, std::string_view detail) {
    std::string row = printed("%-10.*s%-12.*s", static_cast<int>(name.size()), name.data(),
                              static_cast<int>(value.size()), value.data());
    row += detail;
    while (!row.empty() && row.back() == ' ')
        row.pop_back();
    return row + "\n";
}

std::string text_report(const probe &p) {
    std::string status_word = spoken(status_words[static_cast<int>(p.status.outcome)]);
    std::string display_word = spoken(display_words[static_cast<int>(p.links.outcome)]);
    bool figures = display_answered(p);
    std::string report;
    report += table_row("status", status_word, printed("result %u", p.status.rc));
    report += table_row("kernel", status_answered(p) ? kernel_word(p) : "-",
                        status_answered(p) ? printed("state %u", p.status.state) : "");
    report +=
        table_row("display", display_word,
                  p.links.outcome == query::display_outcome::no_memory ? "" : display_codes(p));
    report += table_row("links", figures ? std::to_string(p.links.links) : "-", "");
    report += table_row("sessions", figures ? std::to_string(p.links.sessions) : "-", "");
    return report;
}

std::string json_number_or_null(bool present, unsigned value) {
    return present ? std::to_string(value) : "null";
}

std::string json_report(const probe &p) {
    bool up = status_answered(p);
    bool figures = display_answered(p);
    std::string report = "{\"up\":";
    report += up ? "true" : "false";
    report += ",\"status\":{\"outcome\":\"";
    report += status_words[static_cast<int>(p.status.outcome)];
    report += "\",\"result\":" + std::to_string(p.status.rc);
    report += ",\"state\":" + json_number_or_null(up, p.status.state) + "}";
    report += ",\"kernel\":";
    report += up ? "\"" + std::string(kernel_word(p)) + "\"" : "null";
    report += ",\"display\":{\"outcome\":\"";
    report += display_words[static_cast<int>(p.links.outcome)];
    report += "\",\"primary_rc\":" + std::to_string(p.links.primary_rc);
    report += ",\"secondary_rc\":" + std::to_string(p.links.secondary_rc) + "}";
    report += ",\"links\":" + json_number_or_null(figures, p.links.links);
    report += ",\"sessions\":" + json_number_or_null(figures, p.links.sessions);
    report += printed(",\"probe_duration_seconds\":%.6f}\n", p.seconds);
    return report;
}

std::string metric_family(std::string_view name, std::string_view help) {
    std::string family = "# HELP ";
    family += name;
    family += ' ';
    family += help;
    family += "\n# TYPE ";
    family += name;
    family += " gauge\n";
    return family;
}

// Figures of a failed query are left out, family and all: a collector then has no sample rather
// than a made-up one.
std::string prometheus_report(const probe &p) {
    bool up = status_answered(p);
    bool figures = display_answered(p);
    std::string report =
        metric_family("quorvex_up", "Whether the subsystem answered the status query.");
    report += printed("quorvex_up %d\n", up ? 1 : 0);
    if (up) {
        report += metric_family("quorvex_kernel_state", "The kernel's state, one series per word.");
        for (std::string_view word : kernel_words)
            report += "quorvex_kernel_state{state=\"" + std::string(word) + "\"} " +
                      (word == kernel_word(p) ? "1\n" : "0\n");
    }
    report += metric_family("quorvex_query_success", "Whether each query of the probe succeeded.");
    report += printed("quorvex_query_success{query=\"status\"} %d\n", up ? 1 : 0);
    report += printed("quorvex_query_success{query=\"display\"} %d\n", figures ? 1 : 0);
    if (figures) {
        report += metric_family("quorvex_links", "Links the subsystem reports.");
        report += printed("quorvex_links %u\n", static_cast<unsigned>(p.links.links));
        report += metric_family("quorvex_sessions", "Sessions on the subsystem's links.");
        report += printed("quorvex_sessions %u\n", static_cast<unsigned>(p.links.sessions));
    }
    report += metric_family("quorvex_probe_duration_seconds", "Time the probe's queries took.");
    report += printed("quorvex_probe_duration_seconds %.6f\n", p.seconds);
    return report;
}

// One figure for an agent that reads a value per item; the reason goes to standard error when
// the subsystem did not give it.
int print_value(const probe &p, format chosen) {
    std::string value;
    std::string failure;
    if (chosen == format::value_kernel) {
        failure = query::failure_text(p.status);
        value = kernel_word(p);
    } else {
        failure = query::failure_text(p.links);
        value = std::to_string(chosen == format::value_links ? p.links.links : p.links.sessions);
    }
    if (!failure.empty()) {
        std::fprintf(stderr, "qvstat: %s\n", failure.c_str());
        return exit_absent;
    }
    value += '\n';
    if (std::fputs(value.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "qvstat: cannot write standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

bool write_all(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t done = write(descriptor, bytes.data(), bytes.size());
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(done));
    }
    return true;
}

// Writes the report beside FILE and renames it into place; the temporary name does not end in
// the collector's suffix, so it is never read. Returns 0 or the errno of the step that failed.
int replace_file(const std::string &file, std::string_view report) {
    std::filesystem::path target(file);
    std::filesystem::path folder = target.parent_path();
    std::string temporary = (folder.empty() ? std::string(".") : folder.string()) + "/." +
                            target.filename().string() + ".XXXXXX";
    int descriptor = mkstemp(temporary.data());
    if (descriptor < 0)
        return errno;
    // mkstemp makes the file private; a report is for other users too, within the umask.
    mode_t mask = umask(0);
    umask(mask);
    int failure = 0;
    if (fchmod(descriptor, 0666 & ~mask) != 0 || !write_all(descriptor, report))
        failure = errno;
    if (close(descriptor) != 0 && failure == 0)
        failure = errno;
    if (failure == 0 && rename(temporary.c_str(), file.c_str()) != 0)
        failure = errno;
    if (failure != 0)
        unlink(temporary.c_str());
    return failure;
}

int bad_usage(const char *why) {
    std::fprintf(stderr, "qvstat: %s\n%s", why, usage_line);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    format chosen = format::text;
    const char *output = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            std::fputs(usage_line, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (argument != "--format" && argument != "--output" && argument != "--value")
            return bad_usage(("unknown argument '" + std::string(argument) + "'").c_str());
        if (i + 1 == argc)
            return bad_usage((std::string(argument) + " needs a value").c_str());
        std::string_view value = argv[++i];
        if (argument == "--output") {
            if (value.empty())
                return bad_usage("--output needs a file name");
            output = argv[i];
            continue;
        }
        bool asks_value = argument == "--value";
        const format_name *found =
            find_name(asks_value ? std::span(values) : std::span(formats), value);
        if (!found)
            return bad_usage(("unknown " + std::string(asks_value ? "figure" : "format") + " '" +
                              std::string(value) + "'")
                                 .c_str());
        chosen = found->value;
    }
    bool value_asked = chosen == format::value_kernel || chosen == format::value_links ||
                       chosen == format::value_sessions;
    if (value_asked && output)
        return bad_usage("--value prints to standard output alone");

    auto start = std::chrono::steady_clock::now();
    probe p{query::status_query(QV_SERVICE_KERNEL), query::link_query(), 0};
    p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    if (value_asked)
        return print_value(p, chosen);
    std::string report = chosen == format::json         ? json_report(p)
                         : chosen == format::prometheus ? prometheus_report(p)
                                                        : text_report(p);
    if (output) {
        if (int failure = replace_file(output, report)) {
            std::fprintf(stderr, "qvstat: cannot write %s: %s\n", output, std::strerror(failure));
            return 1;
        }
        return 0;
    }
    if (!write_all(STDOUT_FILENO, report)) {
        std::fprintf(stderr, "qvstat: cannot write standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

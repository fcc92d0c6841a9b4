// check_quorvex: a monitoring plugin for the subsystem: the kernel's state, the links and the
// sessions in one status line with performance data, and an exit code a monitoring engine reads.
//
// usage: check_quorvex [-w SESSIONS[,LINKS]] [-c SESSIONS[,LINKS]] [--sessions LETTERS]
//                      [-t SECONDS] [-v] [-h] [-V]
//
// Exit code 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN. Kernel started is OK, changing WARNING,
// stopped, not configured and a subsystem that is not there CRITICAL; a query that fails or
// answers nothing usable is UNKNOWN, never OK. Thresholds are ranges: N (alert outside 0 to N),
// N: (below N), ~:N (above N), N:M (outside N to M), @N:M (inside N to M). The performance data
// end with the probe's time; -v adds a line for each query's answer after the status line. A probe
// still running after -t seconds (fractions allowed) ends with UNKNOWN, whatever the subsystem's
// libraries do with signals, and so does one that an exit() ends early. The limit holds from the
// start of the process: the options are read, the lines of an unfinished probe made, standard
// output and standard error kept on descriptors of their own (the libraries get /dev/null on 1 and
// 2) and the watchdog started before any library's initialiser runs.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "host/host.h"
#include "monitoring/descriptor.h"
#include "monitoring/early.h"
#include "monitoring/seconds.h"
#include "monitoring/watchdog.h"
#include "query/query.h"
#include "subsys/quorvex.h"

namespace {

using host::printed;

// The usage as scripts have always seen it after a usage error; --help lists every option.
constexpr char usage_text[] =
    "Usage: check_quorvex [-w SESSIONS[,LINKS]] [-c SESSIONS[,LINKS]] [--sessions LETTERS]\n"
    "                     [-t SECONDS] [-v] [-h] [-V]\n";

constexpr char help_text[] =
    "\n"
    "Checks the Quorvex subsystem: the kernel's state, the links and the sessions.\n"
    "\n"
    "Options:\n"
    " -h, --help\n"
    "    Print this help and exit\n"
    " -V, --version\n"
    "    Print the version and exit\n"
    " -w, --warning=SESSIONS[,LINKS]\n"
    "    WARNING when the sessions (or the links) are outside the range\n"
    " -c, --critical=SESSIONS[,LINKS]\n"
    "    CRITICAL when the sessions (or the links) are outside the range\n"
    " --sessions=LETTERS\n"
    "    CRITICAL when a 3270 or 5250 session of one of these short identifiers is missing\n"
    " -t, --timeout=SECONDS\n"
    "    UNKNOWN after this many seconds, fractions allowed (default 10)\n"
    " -v, --verbose\n"
    "    Add a line for each query's answer after the status line\n"
    "\n"
    "A range is N (alert outside 0 to N), N: (below N), ~:N (above N), N:M (outside N to M)\n"
    "or @N:M (inside N to M). Kernel started is OK, changing WARNING, stopped, not configured or\n"
    "not there CRITICAL; a failed or unusable query is UNKNOWN.\n";

constexpr unsigned figure_max = 65535;

// getopt_long's code for the option without a letter.
constexpr int opt_sessions = 256;

constexpr monitoring::shared_codes shared{'t', opt_sessions, 'V'};

constexpr option long_options[] = {
    monitoring::help_option,
    monitoring::version_option(shared),
    {"warning", required_argument, nullptr, 'w'},
    {"critical", required_argument, nullptr, 'c'},
    monitoring::sessions_option(shared),
    monitoring::timeout_option(shared),
    {"verbose", no_argument, nullptr, 'v'},
    monitoring::options_end,
};

enum state : int { ok = 0, warning = 1, critical = 2, unknown = 3 };

constexpr const char *state_words[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

// How bad a state is, for picking the worst: an unknown beats OK but not a known problem.
constexpr int severity[] = {0, 2, 3, 1};

struct range {
    std::string text; // as given, for the performance data
    double start = 0;
    double end = HUGE_VAL;
    bool inside = false; // alert inside the range rather than outside
};

struct thresholds {
    range sessions;
    range links;
};

struct check {
    state worst = ok;
    bool finished = true; // false: the probe did not come to its end, and has no figures
    std::vector<std::string> parts;
    std::vector<std::string> details; // the lines -v adds
    std::string performance;          // the figures' performance data, before the time
    double seconds = 0;
};

// The plugin's output for any check, finished or not: the status line, and the lines -v adds.
std::string status_output(const check &c, bool verbose) {
    std::string line = "QUORVEX " + std::string(state_words[c.worst]) + " - ";
    for (size_t i = 0; i < c.parts.size(); ++i)
        line += (i ? ", " : "") + c.parts[i];
    if (c.finished)
        line += " | " + c.performance + (c.performance.empty() ? "" : " ") +
                printed("time=%.6fs;;;0", c.seconds);
    line += "\n";
    if (verbose)
        for (const std::string &detail : c.details)
            line += detail + "\n";
    return line;
}

check unfinished(std::string why) {
    check c;
    c.worst = unknown;
    c.finished = false;
    c.parts.push_back(std::move(why));
    return c;
}

void note(check &c, state s, std::string text) {
    if (severity[s] > severity[c.worst])
        c.worst = s;
    c.parts.push_back(std::move(text));
}

// A decimal number: an optional sign, digits, and a fraction.
bool read_number(std::string_view text, double *value) {
    size_t at = 0;
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        ++at;
    size_t digits = 0;
    for (; at < text.size(); ++at) {
        if (text[at] >= '0' && text[at] <= '9')
            ++digits;
        else if (text[at] != '.')
            return false;
    }
    if (digits == 0 || std::count(text.begin(), text.end(), '.') > 1)
        return false;
    *value = std::strtod(std::string(text).c_str(), nullptr);
    return true;
}

bool read_range(std::string_view text, range *r) {
    r->text = std::string(text);
    if (text.empty())
        return true;
    if (text.front() == '@') {
        r->inside = true;
        text.remove_prefix(1);
    }
    size_t colon = text.find(':');
    std::string_view end_text = text;
    if (colon != std::string_view::npos) {
        std::string_view start_text = text.substr(0, colon);
        end_text = text.substr(colon + 1);
        if (start_text == "~")
            r->start = -HUGE_VAL;
        else if (!start_text.empty() && !read_number(start_text, &r->start))
            return false;
        if (end_text.empty())
            return true;
    }
    if (!read_number(end_text, &r->end))
        return false;
    return r->start <= r->end;
}

bool alerts(const range &r, unsigned value) {
    if (r.text.empty())
        return false;
    bool in = value >= r.start && value <= r.end;
    return r.inside ? in : !in;
}

// -w and -c: the sessions' range, then after a comma the links'.
bool read_thresholds(std::string_view text, thresholds *t) {
    size_t comma = text.find(',');
    if (comma == std::string_view::npos)
        return read_range(text, &t->sessions);
    return read_range(text.substr(0, comma), &t->sessions) &&
           read_range(text.substr(comma + 1), &t->links);
}

void check_kernel(check &c) {
    query::status_answer status = query::status_query(QV_SERVICE_KERNEL);
    c.details.push_back(
        printed("status query: %s, result %u", query::word(status.outcome).data(), status.rc) +
        (status.outcome == query::status_outcome::answered ? printed(", state %u", status.state)
                                                           : ""));
    if (status.outcome != query::status_outcome::answered)
        return note(c, status.outcome == query::status_outcome::not_there ? critical : unknown,
                    query::failure_text(status));
    switch (query::kernel_word_of(status.state)) {
    case query::kernel_word::started:
        return note(c, ok, "kernel started");
    case query::kernel_word::changing:
        return note(c, warning, printed("kernel changing (state %u)", status.state));
    case query::kernel_word::stopped:
        return note(c, critical, "kernel stopped");
    case query::kernel_word::not_configured:
        return note(c, critical, printed("kernel not configured (state %u)", status.state));
    case query::kernel_word::unknown:
        return note(c, unknown, printed("kernel state undefined (state %u)", status.state));
    }
}

// A range alerting inside is left out of the performance data: the engines' parsers read only
// ranges that alert outside, and would take @N:M for the opposite.
const char *perf_range(const range &r) {
    return r.inside ? "" : r.text.c_str();
}

std::string perfdata(const char *label, unsigned value, const range &w, const range &c) {
    return printed("'%s'=%u;%s;%s;0;%u", label, value, perf_range(w), perf_range(c), figure_max);
}

void check_figure(check &c, const char *label, unsigned value, const range &w, const range &cr) {
    std::string text = printed("%u %s", value, label);
    if (alerts(cr, value))
        return note(c, critical, text + " (critical " + cr.text + ")");
    if (alerts(w, value))
        return note(c, warning, text + " (warning " + w.text + ")");
    note(c, ok, text);
}

// Notes the performance data of the figures that could be read.
void check_links(check &c, const thresholds &w, const thresholds &cr) {
    query::link_figures figures = query::link_query();
    c.details.push_back(printed(
        "display query: %s, primary 0x%04X, secondary 0x%08X", query::word(figures.outcome).data(),
        static_cast<unsigned>(figures.primary_rc), static_cast<unsigned>(figures.secondary_rc)));
    if (figures.outcome != query::display_outcome::answered)
        return note(c, unknown, query::failure_text(figures));
    check_figure(c, "links", figures.links, w.links, cr.links);
    check_figure(c, "sessions", figures.sessions, w.sessions, cr.sessions);
    c.performance = perfdata("links", figures.links, w.links, cr.links) + " " +
                    perfdata("sessions", figures.sessions, w.sessions, cr.sessions);
}

std::string letter_list(const std::string &letters) {
    std::string text;
    for (char letter : letters) {
        if (!text.empty())
            text += ", ";
        text += letter;
    }
    return text;
}

// The printable identifiers a list holds, "none" for an empty one.
std::string listed_ids(const std::bitset<256> &listed) {
    std::string ids;
    for (size_t id = '!'; id <= '~'; ++id)
        if (listed.test(id))
            ids += static_cast<char>(id);
    return ids.empty() ? "none" : ids;
}

void check_sessions(check &c, std::string_view wanted) {
    query::session_lists lists = query::session_query();
    c.details.push_back(printed("session lists query: %s, result %u",
                                lists.answered ? "answered" : "failed", lists.rc) +
                        (lists.answered ? ", 3270 " + listed_ids(lists.listed_3270) + ", 5250 " +
                                              listed_ids(lists.listed_5250)
                                        : ""));
    if (!lists.answered)
        return note(c, unknown, printed("session lists query failed (result %u)", lists.rc));
    std::string missing;
    std::string listed;
    for (char letter : wanted) {
        // Letters are upper-cased, as short session identifiers are.
        auto id = static_cast<unsigned char>(letter >= 'a' && letter <= 'z' ? letter - 'a' + 'A'
                                                                            : letter);
        std::string &into = lists.listed.test(id) ? listed : missing;
        if (into.find(static_cast<char>(id)) == std::string::npos)
            into += static_cast<char>(id);
    }
    if (!missing.empty())
        note(c, critical,
             (missing.size() == 1 ? "session " : "sessions ") + letter_list(missing) +
                 " not listed");
    if (!listed.empty())
        note(c, ok,
             (listed.size() == 1 ? "session " : "sessions ") + letter_list(listed) + " listed");
}

int usage_error(const std::string &why) {
    std::printf("QUORVEX UNKNOWN - %s\n%s", why.c_str(), usage_text);
    return unknown;
}

struct options {
    thresholds warn;
    thresholds crit;
    std::string_view sessions;
    bool sessions_given = false;
    double timeout = monitoring::default_timeout;
    bool verbose = false;
};

// Reads the command line into chosen; returns -1 to go on, or the exit status to end with.
int read_options(int argc, char **argv, options &chosen) {
    opterr = 0;
    for (;;) {
        int at = optind;
        int code = getopt_long(argc, argv, "+:hVw:c:t:v", long_options, nullptr);
        if (code == -1)
            break;
        std::string_view value = optarg ? optarg : "";
        switch (code == ':' ? optopt : code) {
        case 'h':
            std::printf("check_quorvex %s\n%s%s", QV_VERSION, usage_text, help_text);
            return unknown;
        case 'V':
            std::printf("check_quorvex %s\n", QV_VERSION);
            return unknown;
        case 'w':
            if (code == ':' || !read_thresholds(value, &chosen.warn))
                return usage_error("invalid warning threshold '" + std::string(value) + "'");
            break;
        case 'c':
            if (code == ':' || !read_thresholds(value, &chosen.crit))
                return usage_error("invalid critical threshold '" + std::string(value) + "'");
            break;
        case opt_sessions:
            if (code == ':' || value.empty())
                return usage_error("--sessions needs the letters of the sessions");
            chosen.sessions = value;
            chosen.sessions_given = true;
            break;
        case 't':
            if (std::string refused = monitoring::timeout_refused(value, &chosen.timeout);
                code == ':' || !refused.empty())
                return usage_error(refused);
            break;
        case 'v':
            chosen.verbose = true;
            break;
        default: {
            // An unknown option, or one without a value given one: named as it was written.
            std::string_view given = argv[at];
            if (given.starts_with("--"))
                return usage_error("unknown argument '" + std::string(given) + "'");
            return usage_error(printed("unknown argument '-%c'", optopt));
        }
        }
    }
    // "--" ends getopt's options, but the plugin takes no operands.
    if (optind > 1 && std::string_view(argv[optind - 1]) == "--")
        return usage_error("unknown argument '--'");
    if (optind < argc)
        return usage_error("unknown argument '" + std::string(argv[optind]) + "'");
    return -1;
}

// Everything the run needs once the libraries may have been called, made before they can be.
struct prepared {
    options chosen;
    monitoring::kept_stream out;
    monitoring::kept_stream err;
    std::string timed_out;   // the output of a probe out of time
    std::string ended_early; // the output of a probe an exit() ended
};

// Made before any library's initialiser runs; main finds it here.
constinit prepared *run = nullptr;

// A line that cannot be written leaves the engine the exit code, UNKNOWN either way.
int deliver_timed_out(const void *) {
    monitoring::write_kept(run->out, run->timed_out);
    return unknown;
}

int deliver_ended_early(const void *) {
    monitoring::write_kept(run->out, run->ended_early);
    return unknown;
}

void prepare(int argc, char **argv, char **envp) {
    monitoring::adopt_environment(envp);
    auto *r = new prepared;
    if (int status = read_options(argc, argv, r->chosen); status >= 0)
        monitoring::end_before_the_probe(status);
    bool verbose = r->chosen.verbose;
    r->timed_out = status_output(
        unfinished(printed("plugin timed out (timeout %gs)", r->chosen.timeout)), verbose);
    r->ended_early =
        status_output(unfinished("plugin ended early (exit called during the probe)"), verbose);
    if (int failure = monitoring::keep_standard_streams(r->out, r->err)) {
        std::printf("QUORVEX UNKNOWN - cannot keep standard output: %s\n", std::strerror(-failure));
        monitoring::end_before_the_probe(unknown);
    }
    run = r;
    if (int failure = monitoring::watchdog_start(r->chosen.timeout, deliver_timed_out,
                                                 deliver_ended_early, nullptr)) {
        monitoring::write_kept(r->out,
                               printed("QUORVEX UNKNOWN - cannot start the plugin's timer: %s\n",
                                       std::strerror(-failure)));
        _exit(unknown);
    }
}

} // namespace

MONITORING_BEFORE_LIBRARIES(prepare);

int main() {
    const options &chosen = run->chosen;
    auto start = std::chrono::steady_clock::now();
    check c;
    check_kernel(c);
    check_links(c, chosen.warn, chosen.crit);
    if (chosen.sessions_given)
        check_sessions(c, chosen.sessions);
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    monitoring::watchdog_stop();

    int failed = monitoring::write_kept(run->out, status_output(c, chosen.verbose));
    monitoring::watchdog_finish(failed == 0 ? c.worst : unknown);
}

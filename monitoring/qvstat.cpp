// qvstat: asks the subsystem once for the kernel's state, its links and its sessions, and reports
// each figure with whether its query succeeded, for people, scripts and metrics collectors.
//
// usage: qvstat [--format text|json|prometheus] [--output FILE] [--timeout SECONDS]
//               [--sessions LETTERS] [--per-link]
//        qvstat --value kernel|links|sessions [--timeout SECONDS]
//        qvstat --version
//
// A figure whose query failed is reported as absent, never as 0. --value prints one figure and a
// line end, or, when the subsystem did not give it, nothing and the reason on standard error. With
// --output the report replaces FILE through a temporary file in the same folder, so a reader never
// sees half of it. A probe still running after --timeout seconds (default 10) ends with a report
// that says so, and one that ends early (an exit() from a library) with a report that says that.
// Exit status 0 when the report was written (a failing subsystem is data), 1 when it could not be
// written, 2 on bad usage, 3 when the figure --value asks for is absent.
//
// Everything a report of an unfinished probe needs is made before any library's initialiser runs:
// the options read, both reports rendered, the output's folder and temporary opened, standard
// output and standard error kept on descriptors of their own (the libraries get /dev/null on 1 and
// 2), and the watchdog started.
#include <bitset>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "host/host.h"
#include "monitoring/descriptor.h"
#include "monitoring/early.h"
#include "monitoring/report_file.h"
#include "monitoring/seconds.h"
#include "monitoring/watchdog.h"
#include "query/query.h"
#include "subsys/quorvex.h"

namespace {

using host::printed;

// The usage as scripts have always seen it after a usage error; --help adds every option.
constexpr char usage_line[] = "usage: qvstat [--format text|json|prometheus] [--output FILE]\n"
                              "       qvstat --value kernel|links|sessions\n";

constexpr char help_text[] =
    "\n"
    "Options:\n"
    "  --format=FORMAT     text (the default), json or prometheus\n"
    "  --output=FILE       replace FILE with the report instead of writing standard output\n"
    "  --value=FIGURE      print kernel, links or sessions alone\n"
    "  --timeout=SECONDS   end the probe after this long, fractions allowed (default 10)\n"
    "  --sessions=LETTERS  report these session letters as missing when neither list has them\n"
    "  --per-link          sessions for each link, up to 256 series (prometheus)\n"
    "  --version           print the version and exit\n"
    "  -h, --help          print this help and exit\n";

constexpr int exit_absent = 3;
// Links past this many series are left out of the per-link figures, and the report says so.
constexpr size_t link_series_cap = 256;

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

// getopt_long's codes for the options without a letter.
enum option_code : int {
    opt_format = 256,
    opt_output,
    opt_value,
    opt_timeout,
    opt_sessions,
    opt_per_link,
    opt_version,
};

constexpr monitoring::shared_codes shared{opt_timeout, opt_sessions, opt_version};

constexpr option long_options[] = {
    {"format", required_argument, nullptr, opt_format},
    {"output", required_argument, nullptr, opt_output},
    {"value", required_argument, nullptr, opt_value},
    monitoring::timeout_option(shared),
    monitoring::sessions_option(shared),
    {"per-link", no_argument, nullptr, opt_per_link},
    monitoring::version_option(shared),
    monitoring::help_option,
    monitoring::options_end,
};

// The session list kinds, as the metrics label them.
constexpr std::string_view list_kinds[] = {"3270", "5250"};

const format_name *find_name(std::span<const format_name> names, std::string_view name) {
    for (const format_name &entry : names)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

const char *option_name(int code) {
    for (const option &entry : long_options)
        if (entry.name && entry.val == code)
            return entry.name;
    return "";
}

using letters = std::bitset<26>;

struct settings {
    format chosen = format::text;
    const char *output = nullptr;
    double timeout = monitoring::default_timeout;
    letters wanted;
    bool per_link = false;
};

// How the probe came to its report: its queries all answered or failed, its time ran out, or an
// exit() ended it before it was through.
enum class ending : uint8_t { finished, timed_out, ended_early };

struct probe {
    ending end = ending::finished;
    query::status_answer status{};
    query::link_figures links{};
    query::session_lists lists{};
    bool lists_asked = false;
    std::vector<query::link_record> records;
    double seconds = 0; // the probe's time; the limit when it timed out
};

bool finished(const probe &p) {
    return p.end == ending::finished;
}

bool status_answered(const probe &p) {
    return finished(p) && p.status.outcome == query::status_outcome::answered;
}

bool display_answered(const probe &p) {
    return finished(p) && p.links.outcome == query::display_outcome::answered;
}

bool lists_answered(const probe &p) {
    return finished(p) && p.lists_asked && p.lists.answered;
}

// Every query's outcome word in a probe that did not finish.
std::string_view unfinished_word(const probe &p) {
    return p.end == ending::timed_out ? "timed_out" : "ended_early";
}

std::string_view status_word(const probe &p) {
    return finished(p) ? query::word(p.status.outcome) : unfinished_word(p);
}

std::string_view display_word(const probe &p) {
    return finished(p) ? query::word(p.links.outcome) : unfinished_word(p);
}

std::string_view kernel_word(const probe &p) {
    return query::word(query::kernel_word_of(p.status.state));
}

// The letters A to Z a list holds, or that are wanted and in neither list.
letters listed_letters(const std::bitset<256> &listed) {
    letters found;
    for (size_t i = 0; i < found.size(); ++i)
        found[i] = listed.test('A' + i);
    return found;
}

std::string letter_text(letters set) {
    std::string text;
    for (size_t i = 0; i < set.size(); ++i)
        if (set.test(i))
            text += static_cast<char>('A' + i);
    return text;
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
    bool figures = display_answered(p);
    std::string status_detail = finished(p)                  ? printed("result %u", p.status.rc)
                                : p.end == ending::timed_out ? printed("after %gs", p.seconds)
                                                             : "";
    bool codes = finished(p) && p.links.outcome != query::display_outcome::no_memory;
    std::string report;
    report += table_row("status", spoken(status_word(p)), status_detail);
    report += table_row("kernel", status_answered(p) ? kernel_word(p) : "-",
                        status_answered(p) ? printed("state %u", p.status.state) : "");
    report += table_row("display", spoken(display_word(p)), codes ? display_codes(p) : "");
    report += table_row("links", figures ? std::to_string(p.links.links) : "-", "");
    report += table_row("sessions", figures ? std::to_string(p.links.sessions) : "-", "");
    return report;
}

std::string json_number_or_null(bool present, uint64_t value) {
    return present ? std::to_string(value) : "null";
}

std::string json_letters_or_null(bool present, letters set) {
    if (!present)
        return "null";
    // Built by appends: GCC 12 at -O3 takes "\"" + text + "\"" for an overlapping copy of an
    // impossible size (-Wrestrict).
    std::string quoted(1, '"');
    quoted += letter_text(set);
    quoted += '"';
    return quoted;
}

std::string json_session_lists(const probe &p, letters wanted) {
    bool answered = lists_answered(p);
    letters in_3270 = listed_letters(p.lists.listed_3270);
    letters in_5250 = listed_letters(p.lists.listed_5250);
    std::string object = ",\"session_lists\":{\"outcome\":\"";
    object += !finished(p) ? unfinished_word(p) : answered ? "answered" : "failed";
    object += "\",\"result\":" + json_number_or_null(finished(p), p.lists.rc);
    object += ",\"sessions_3270\":" + json_letters_or_null(answered, in_3270);
    object += ",\"sessions_5250\":" + json_letters_or_null(answered, in_5250);
    object +=
        ",\"sessions_missing\":" + json_letters_or_null(answered, wanted & ~(in_3270 | in_5250)) +
        "}";
    return object;
}

std::string json_report(const probe &p, letters wanted) {
    bool up = status_answered(p);
    bool figures = display_answered(p);
    std::string report = "{\"up\":";
    report += up ? "true" : "false";
    report += ",\"status\":{\"outcome\":\"";
    report += status_word(p);
    report += "\",\"result\":" + json_number_or_null(finished(p), p.status.rc);
    report += ",\"state\":" + json_number_or_null(up, p.status.state) + "}";
    report += ",\"kernel\":";
    report += up ? "\"" + std::string(kernel_word(p)) + "\"" : "null";
    report += ",\"display\":{\"outcome\":\"";
    report += display_word(p);
    report += "\",\"primary_rc\":" + json_number_or_null(finished(p), p.links.primary_rc);
    report += ",\"secondary_rc\":" + json_number_or_null(finished(p), p.links.secondary_rc) + "}";
    report += ",\"links\":" + json_number_or_null(figures, p.links.links);
    report += ",\"sessions\":" + json_number_or_null(figures, p.links.sessions);
    report += json_session_lists(p, wanted);
    report += p.end == ending::ended_early
                  ? std::string(",\"probe_duration_seconds\":null}\n")
                  : printed(",\"probe_duration_seconds\":%.6f}\n", p.seconds);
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

// A label value from a fixed-width field of the subsystem: up to its first zero byte, without
// trailing blanks. The bytes are the subsystem's, not ours: backslash, quote and line end are
// escaped as the exposition format wants, and every other byte outside printable ASCII is dropped,
// so that no name can end a label, a line or the file's character encoding.
std::string label_value(std::span<const char> field) {
    size_t length = 0;
    while (length < field.size() && field[length] != '\0')
        ++length;
    while (length > 0 && field[length - 1] == ' ')
        --length;
    std::string value;
    for (char c : field.first(length)) {
        if (c == '\\' || c == '"')
            value += {'\\', c};
        else if (c == '\n')
            value += "\\n";
        else if (c >= 0x20 && c < 0x7F)
            value += c;
    }
    return value;
}

// Sessions per link, one series for each name and partner as labelled, in the order the links
// come: entries whose labels are the same add up. A link that repeats the one before it adds
// nothing, as in the total, so the series sum to quorvex_sessions.
std::string link_series(const probe &p) {
    std::vector<std::pair<std::string, uint64_t>> series;
    std::unordered_map<std::string, size_t> index;
    bool truncated = false;
    for (const query::link_record &record : p.records) {
        std::string labels = "link=\"" + label_value(record.name) + "\",partner=\"" +
                             label_value(record.partner) + "\"";
        auto found = index.find(labels);
        if (found == index.end()) {
            if (series.size() == link_series_cap) {
                truncated = true;
                continue;
            }
            found = index.emplace(labels, series.size()).first;
            series.emplace_back(labels, 0);
        }
        if (record.counted)
            series[found->second].second += record.sessions;
    }
    std::string report;
    if (!series.empty()) {
        report +=
            metric_family("quorvex_link_sessions", "Sessions on each link, by name and partner.");
        for (const auto &[labels, sessions] : series)
            report += "quorvex_link_sessions{" + labels + "} " + std::to_string(sessions) + "\n";
    }
    report += metric_family("quorvex_link_series_truncated",
                            "Whether links were left out of quorvex_link_sessions past its 256 "
                            "series.");
    report += printed("quorvex_link_series_truncated %d\n", truncated ? 1 : 0);
    return report;
}

// A series for each session letter a list holds, and a 0 in both kinds for a wanted letter that
// neither holds.
std::string session_series(const probe &p, letters wanted) {
    letters in_kind[] = {listed_letters(p.lists.listed_3270), listed_letters(p.lists.listed_5250)};
    letters missing = wanted & ~(in_kind[0] | in_kind[1]);
    std::string samples;
    for (size_t kind = 0; kind < std::size(list_kinds); ++kind)
        for (size_t i = 0; i < missing.size(); ++i)
            if (in_kind[kind].test(i) || missing.test(i))
                samples += printed("quorvex_session_up{kind=\"%s\",session=\"%c\"} %d\n",
                                   list_kinds[kind].data(), static_cast<char>('A' + i),
                                   in_kind[kind].test(i) ? 1 : 0);
    if (samples.empty())
        return "";
    return metric_family("quorvex_session_up",
                         "Whether a session of this letter is listed in this kind's list.") +
           samples;
}

std::string build_info() {
    return metric_family("quorvex_build_info", "The version of qvstat that wrote the report.") +
           "quorvex_build_info{version=\"" QV_VERSION "\"} 1\n";
}

std::string duration_metric(double seconds) {
    return metric_family("quorvex_probe_duration_seconds", "Time the probe's queries took.") +
           printed("quorvex_probe_duration_seconds %.6f\n", seconds);
}

std::string query_success(bool status, bool display, bool sessions) {
    return metric_family("quorvex_query_success", "Whether each query of the probe succeeded.") +
           printed("quorvex_query_success{query=\"status\"} %d\n", status ? 1 : 0) +
           printed("quorvex_query_success{query=\"display\"} %d\n", display ? 1 : 0) +
           printed("quorvex_query_success{query=\"sessions\"} %d\n", sessions ? 1 : 0);
}

// Figures of a failed query are left out, family and all: a collector then has no sample rather
// than a made-up one.
std::string prometheus_report(const probe &p, const settings &chosen) {
    bool up = status_answered(p);
    bool figures = display_answered(p);
    std::string report =
        metric_family("quorvex_up", "Whether the subsystem answered the status query.");
    report += printed("quorvex_up %d\n", up ? 1 : 0);
    if (up) {
        report += metric_family("quorvex_kernel_state", "The kernel's state, one series per word.");
        for (query::kernel_word word :
             {query::kernel_word::stopped, query::kernel_word::changing,
              query::kernel_word::started, query::kernel_word::not_configured,
              query::kernel_word::unknown})
            report += "quorvex_kernel_state{state=\"" + std::string(query::word(word)) + "\"} " +
                      (query::word(word) == kernel_word(p) ? "1\n" : "0\n");
        report += metric_family("quorvex_kernel_state_code",
                                "The kernel's state as the status query gave it.");
        report += printed("quorvex_kernel_state_code %u\n", p.status.state);
    }
    report += query_success(up, figures, lists_answered(p));
    if (figures) {
        report += metric_family("quorvex_links", "Links the subsystem reports.");
        report += printed("quorvex_links %u\n", static_cast<unsigned>(p.links.links));
        report += metric_family("quorvex_sessions", "Sessions on the subsystem's links.");
        report += printed("quorvex_sessions %u\n", static_cast<unsigned>(p.links.sessions));
    }
    if (lists_answered(p))
        report += session_series(p, chosen.wanted);
    if (figures && chosen.per_link)
        report += link_series(p);
    report += build_info();
    if (p.end != ending::ended_early)
        report += duration_metric(p.seconds);
    return report;
}

bool is_value(format chosen) {
    return chosen == format::value_kernel || chosen == format::value_links ||
           chosen == format::value_sessions;
}

// A report as it is delivered: the bytes, whether they are a reason for standard error rather
// than the report, and the exit status once they are out.
struct rendered {
    std::string bytes;
    bool reason = false;
    int status = 0;
};

// One figure for an agent that reads a value per item, or the reason it is absent.
rendered value_report(const probe &p, format chosen) {
    std::string failure;
    if (p.end == ending::timed_out)
        failure = printed("probe timed out (timeout %gs)", p.seconds);
    else if (p.end == ending::ended_early)
        failure = "probe ended early (exit called during the probe)";
    else if (chosen == format::value_kernel)
        failure = query::failure_text(p.status);
    else
        failure = query::failure_text(p.links);
    if (!failure.empty())
        return {"qvstat: " + failure + "\n", true, exit_absent};
    std::string value =
        chosen == format::value_kernel
            ? std::string(kernel_word(p))
            : std::to_string(chosen == format::value_links ? p.links.links : p.links.sessions);
    return {value + "\n", false, 0};
}

// The report of any probe, finished or not, in the format asked for.
rendered render(const probe &p, const settings &chosen) {
    switch (chosen.chosen) {
    case format::json:
        return {json_report(p, chosen.wanted)};
    case format::prometheus:
        return {prometheus_report(p, chosen)};
    case format::text:
        return {text_report(p)};
    case format::value_kernel:
    case format::value_links:
    case format::value_sessions:
        break;
    }
    return value_report(p, chosen.chosen);
}

// Everything the run needs once the libraries may have been called, made before they can be: the
// reports of a probe that does not finish, the output's file and the kept standard streams.
struct prepared {
    settings chosen;
    monitoring::report_file output;
    monitoring::kept_stream out;
    monitoring::kept_stream err;
    std::string failure_prefix; // "qvstat: cannot write FILE: "
    rendered timed_out;
    rendered ended_early;
};

// Made before any library's initialiser runs; main finds it here.
constinit prepared *run = nullptr;

void write_error(const prepared &r, std::string_view prefix, int error) {
    const char *text = strerrordesc_np(-error);
    std::string_view reason = text ? text : "unknown error";
    // One write: the line is whole or absent.
    char line[512];
    size_t length = 0;
    for (std::string_view part : {prefix, reason, std::string_view("\n")})
        for (char c : part.substr(0, sizeof line - length))
            line[length++] = c;
    monitoring::write_kept(r.err, std::string_view(line, length));
}

// System calls alone on what is ready: the watchdog's thread and an exit() deliver with it too.
int deliver(prepared &r, const rendered &report) {
    int failure = r.chosen.output
                      ? monitoring::report_file_replace(r.output, report.bytes)
                      : monitoring::write_kept(report.reason ? r.err : r.out, report.bytes);
    if (failure != 0 && !report.reason) {
        write_error(r, r.failure_prefix, failure);
        return 1;
    }
    return report.status;
}

int deliver_timed_out(const void *) {
    return deliver(*run, run->timed_out);
}

int deliver_ended_early(const void *) {
    return deliver(*run, run->ended_early);
}

int bad_usage(const std::string &why) {
    std::fprintf(stderr, "qvstat: %s\n%s", why.c_str(), usage_line);
    return 2;
}

bool read_letters(std::string_view text, letters *wanted) {
    if (text.empty())
        return false;
    for (char c : text) {
        char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        if (upper < 'A' || upper > 'Z')
            return false;
        wanted->set(static_cast<size_t>(upper - 'A'));
    }
    return true;
}

// Reads the command line into chosen; returns -1 to go on, or the exit status to end with.
int read_options(int argc, char **argv, settings &chosen) {
    opterr = 0;
    for (;;) {
        int at = optind;
        int code = getopt_long(argc, argv, "+:h", long_options, nullptr);
        if (code == -1)
            break;
        std::string_view value = optarg ? optarg : "";
        switch (code) {
        case 'h':
            std::fputs(usage_line, stdout);
            std::fputs(help_text, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case opt_version:
            std::printf("qvstat %s\n", QV_VERSION);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case opt_format:
        case opt_value: {
            bool asks_value = code == opt_value;
            const format_name *found =
                find_name(asks_value ? std::span(values) : std::span(formats), value);
            if (!found)
                return bad_usage("unknown " + std::string(asks_value ? "figure" : "format") + " '" +
                                 std::string(value) + "'");
            chosen.chosen = found->value;
            break;
        }
        case opt_output:
            if (value.empty())
                return bad_usage("--output needs a file name");
            chosen.output = optarg;
            break;
        case opt_timeout:
            if (std::string refused = monitoring::timeout_refused(value, &chosen.timeout);
                !refused.empty())
                return bad_usage(refused);
            break;
        case opt_sessions:
            if (!read_letters(value, &chosen.wanted))
                return bad_usage("--sessions takes the letters A to Z of the sessions");
            break;
        case opt_per_link:
            chosen.per_link = true;
            break;
        case ':':
            return bad_usage("--" + std::string(option_name(optopt)) + " needs a value");
        default: {
            std::string_view given = argv[at];
            if (given.starts_with("--") && optopt >= opt_format)
                return bad_usage("--" + std::string(option_name(optopt)) + " takes no value");
            if (given.starts_with("--"))
                return bad_usage("unknown argument '" + std::string(given) + "'");
            return bad_usage(printed("unknown argument '-%c'", optopt));
        }
        }
    }
    // "--" ends getopt's options, but qvstat takes no operands.
    if (optind > 1 && std::string_view(argv[optind - 1]) == "--")
        return bad_usage("unknown argument '--'");
    if (optind < argc)
        return bad_usage("unknown argument '" + std::string(argv[optind]) + "'");
    if (is_value(chosen.chosen) && chosen.output)
        return bad_usage("--value prints to standard output alone");
    return -1;
}

void prepare(int argc, char **argv, char **envp) {
    monitoring::adopt_environment(envp);
    auto *r = new prepared;
    if (int status = read_options(argc, argv, r->chosen); status >= 0)
        monitoring::end_before_the_probe(status);
    const settings &chosen = r->chosen;
    if (chosen.output) {
        if (int failure = monitoring::report_file_open(chosen.output, r->output)) {
            std::fprintf(stderr, "qvstat: cannot write %s: %s\n", chosen.output,
                         std::strerror(-failure));
            monitoring::end_before_the_probe(1);
        }
    }
    r->failure_prefix = chosen.output ? printed("qvstat: cannot write %s: ", chosen.output)
                                      : "qvstat: cannot write standard output: ";
    probe late;
    late.end = ending::timed_out;
    late.seconds = chosen.timeout;
    r->timed_out = render(late, chosen);
    late.end = ending::ended_early;
    r->ended_early = render(late, chosen);
    if (int failure = monitoring::keep_standard_streams(r->out, r->err)) {
        std::fprintf(stderr, "qvstat: cannot keep standard output: %s\n", std::strerror(-failure));
        monitoring::end_before_the_probe(1);
    }
    run = r;
    if (int failure = monitoring::watchdog_start(chosen.timeout, deliver_timed_out,
                                                 deliver_ended_early, nullptr)) {
        write_error(*r, "qvstat: cannot start the probe's timer: ", failure);
        _exit(1);
    }
}

} // namespace

MONITORING_BEFORE_LIBRARIES(prepare);

int main() {
    prepared &r = *run;
    const settings &chosen = r.chosen;
    auto start = std::chrono::steady_clock::now();
    probe p;
    p.status = query::status_query(QV_SERVICE_KERNEL);
    p.links = chosen.per_link ? query::link_query(p.records) : query::link_query();
    // The session lists feed the machine formats alone; the table and a value leave them out.
    p.lists_asked = chosen.chosen == format::json || chosen.chosen == format::prometheus;
    if (p.lists_asked)
        p.lists = query::session_query();
    p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    monitoring::watchdog_stop();

    int status = deliver(r, render(p, chosen));
    if (status == 0 && chosen.output)
        monitoring::report_file_remove_stale(r.output);
    monitoring::watchdog_finish(status);
}

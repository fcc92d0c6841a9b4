// qvstat and check_quorvex over the simulated subsystem: every state a probe can meet, the
// figures reported or left out, the plugin's words, thresholds and exit codes, and the metrics
// file written in place.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <sys/stat.h>

#include "tests/tallies/tally_support.h"

namespace tallies_test {
namespace {

using nlohmann::json;

// The probe's duration is the one figure that changes from run to run: checked for its form,
// then replaced by D.
std::string without_duration(const std::string &out) {
    // One pattern serves both report formats: the optional quote, colon and blank let it match
    // probe_duration_seconds":0.001234 in JSON and quorvex_probe_duration_seconds 0.001234 in the
    // metrics. The HELP and TYPE lines carry the same name but no digits after it, so they stay as
    // they are.
    static const std::regex duration("(probe_duration_seconds\"?:? ?)[0-9]+\\.[0-9]{6}");
    // $1 puts back the matched name with its punctuation, so the placeholder stands exactly where
    // the number stood and the rest of the text can still be compared byte for byte.
    std::string replaced = std::regex_replace(out, duration, "$1D");
    // Text without a match comes back unchanged, so equality means the figure is missing, null, or
    // not written with six decimals. EXPECT is used because an ASSERT cannot stand in a function
    // that returns a value.
    EXPECT_NE(replaced, out) << "no duration in: " << out;
    return replaced;
}

// The plugin's run time is its one figure that changes from run to run: checked for its form at the
// end of the performance data, then replaced by T.
std::string without_time(const std::string &out) {
    // The line end is part of the pattern, so the figure must close its line: a figure placed
    // after the time in the performance data would make the match fail.
    static const std::regex time_figure("time=[0-9]+\\.[0-9]{6}s;;;0\n");
    // Replacing just the first match keeps verbose output honest: a second time figure further
    // down would stay in the text and break the comparison.
    std::string replaced = std::regex_replace(out, time_figure, "time=Ts;;;0\n",
                                              std::regex_constants::format_first_only);
    EXPECT_NE(replaced, out) << "no time figure in: " << out;
    return replaced;
}

// A status line as the plugin writes it, with the time figure last in the performance data.
std::string timed(std::string_view line) {
    // The line handed in must hold a line end. The first substr would tolerate a missing one, but
    // the last one in this function would then start at npos and throw std::out_of_range.
    std::string text(line.substr(0, line.find('\n')));
    // A bar opens the performance data, so it is added when the line has none. "... 10 sessions |
    // 'links'=2;;;0;65535" gains " time=Ts;;;0", while "... display reply malformed" gains " |
    // time=Ts;;;0".
    text += text.find(" | ") == std::string::npos ? " | time=Ts;;;0" : " time=Ts;;;0";
    return text + std::string(line.substr(line.find('\n')));
}

// The state is taken by value, so the caller's object keeps its own kernel entry. State 2 is the
// one the programs report as started, which most rows need as their healthy background.
json started_with(json state) {
    state["kernel"] = {{"state", 2}};
    return state;
}

// Two links, 7 and 3 sessions.
json two_links(uint32_t kernel_state = 2) {
    // The third field of a link is its sessions and the last its number of copies, so the totals
    // expected throughout are 2 links and 7 + 3 = 10 sessions. Changing a figure here means
    // changing the expected texts of nearly every table below.
    json state = links_state(
        {{"LINK01", 0, 7, "NET.P1", 0, false, 1}, {"LINK02", 0, 3, "NET.P2", 0, false, 1}});
    state["kernel"] = {{"state", kernel_state}};
    return state;
}

// Two links, and the status query answering so.
json two_links_answering(const json &kernel) {
    json state = two_links();
    // The whole kernel object is replaced, not merged, so the state set by two_links is gone. A
    // row that wants a state together with a result code has to give both.
    state["kernel"] = kernel;
    return state;
}

json with_display(json state, const json &answer) {
    // The script is an array with this answer as its one element. The States test runs two
    // programs over the same subsystem and expects both of them to meet it.
    state["display_script"] = json::array({answer});
    return state;
}

// A fragment of the JSON report that continues right after the "display": left open by
// kernel_json. It closes the display object and ends in a comma, so that the session lists can
// follow.
constexpr char up_figures[] = R"({"outcome":"answered","primary_rc":0,"secondary_rc":0},)"
                              R"("links":2,"sessions":10,)";
// Used where the display query gave no usable answer: both figures are null then, never 0, since 0
// is what a subsystem without links truly reports.
constexpr char no_figures[] = R"("links":null,"sessions":null,)";

// One simulated state with what each program must say about it. json_out is the whole report with
// D for the duration; plugin_out leaves out the time figure, which timed() adds before the
// comparison.
struct StateCase {
    const char *name;
    json state; // null: no state file at all, a subsystem that is not there
    std::string json_out;
    const char *plugin_out;
    int plugin_status;
};

// Builds the opening of a report up to an unfinished "display":, which the caller must complete.
// The state comes as text so that null can be written too, and a null word means no answer:
// kernel_json("withheld", 22, "null", nullptr) gives "up":false, result 22, state null and kernel
// null.
std::string kernel_json(const char *outcome, int rc, const char *state, const char *word) {
    return std::string(R"({"up":)") + (word ? "true" : "false") + R"(,"status":{"outcome":")" +
           outcome + R"(","result":)" + std::to_string(rc) + R"(,"state":)" + state +
           R"(},"kernel":)" + (word ? std::string("\"") + word + "\"" : "null") + R"(,"display":)";
}

// No session lists in the state: both lists answered, empty.
const std::string no_lists = R"("session_lists":{"outcome":"answered","result":0,)"
                             R"("sessions_3270":"","sessions_5250":"","sessions_missing":""},)";
// Closes the report object. Objects in one source file are initialised in the order they are
// defined, so no_lists must stay above this line, and this line above the table that uses it.
const std::string tail = no_lists + R"("probe_duration_seconds":D})"
                                    "\n";

// The plugin's codes follow the usual plugin convention: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN. A
// failed display query leaves both figures out of the plugin's line rather than giving 0, and 1264
// in the JSON is the 0x04F0 of the plugin's text. With result 40 the simulated state is 2, but the
// expected reports give 0, stopped, and count the query as answered.
const StateCase STATE_CASES[] = {
    {"started", two_links(), kernel_json("answered", 0, "2", "started") + up_figures + tail,
     "QUORVEX OK - kernel started, 2 links, 10 sessions | 'links'=2;;;0;65535 "
     "'sessions'=10;;;0;65535\n",
     0},
    {"changing", two_links(3), kernel_json("answered", 0, "3", "changing") + up_figures + tail,
     "QUORVEX WARNING - kernel changing (state 3), 2 links, 10 sessions | 'links'=2;;;0;65535 "
     "'sessions'=10;;;0;65535\n",
     1},
    {"stopped", two_links(0), kernel_json("answered", 0, "0", "stopped") + up_figures + tail,
     "QUORVEX CRITICAL - kernel stopped, 2 links, 10 sessions | 'links'=2;;;0;65535 "
     "'sessions'=10;;;0;65535\n",
     2},
    {"not configured", two_links(7),
     kernel_json("answered", 0, "7", "not_configured") + up_figures + tail,
     "QUORVEX CRITICAL - kernel not configured (state 7), 2 links, 10 sessions | "
     "'links'=2;;;0;65535 'sessions'=10;;;0;65535\n",
     2},
    {"undefined state", two_links(12),
     kernel_json("answered", 0, "12", "unknown") + up_figures + tail,
     "QUORVEX UNKNOWN - kernel state undefined (state 12), 2 links, 10 sessions | "
     "'links'=2;;;0;65535 'sessions'=10;;;0;65535\n",
     3},
    {"state kept with result 40", two_links_answering({{"state", 2}, {"rc", 40}, {"fill", false}}),
     kernel_json("answered", 40, "0", "stopped") + up_figures + tail,
     "QUORVEX CRITICAL - kernel stopped, 2 links, 10 sessions | 'links'=2;;;0;65535 "
     "'sessions'=10;;;0;65535\n",
     2},
    {"result 22", two_links_answering({{"state", 2}, {"rc", 22}}),
     kernel_json("withheld", 22, "null", nullptr) + up_figures + tail,
     "QUORVEX UNKNOWN - status query gave no state (result 22), 2 links, 10 sessions | "
     "'links'=2;;;0;65535 'sessions'=10;;;0;65535\n",
     3},
    {"status query failed", two_links_answering({{"state", 2}, {"rc", 1}}),
     kernel_json("failed", 1, "null", nullptr) + up_figures + tail,
     "QUORVEX UNKNOWN - status query failed (result 1), 2 links, 10 sessions | "
     "'links'=2;;;0;65535 'sessions'=10;;;0;65535\n",
     3},
    {"not there", nullptr,
     kernel_json("not_there", 37, "null", nullptr) +
         R"({"outcome":"failed","primary_rc":1264,"secondary_rc":0},)" + no_figures +
         R"("session_lists":{"outcome":"failed","result":37,"sessions_3270":null,)"
         R"("sessions_5250":null,"sessions_missing":null},"probe_duration_seconds":D})"
         "\n",
     "QUORVEX CRITICAL - subsystem not there (status result 37), display query failed (primary "
     "0x04F0, secondary 0x00000000)\n",
     2},
    {"display query failed", with_display(two_links(), {{"primary_rc", 0x04F0}}),
     kernel_json("answered", 0, "2", "started") +
         R"({"outcome":"failed","primary_rc":1264,"secondary_rc":0},)" + no_figures + tail,
     "QUORVEX UNKNOWN - kernel started, display query failed (primary 0x04F0, secondary "
     "0x00000000)\n",
     3},
    {"null section", with_display(two_links(), {{"section", "null"}}),
     kernel_json("answered", 0, "2", "started") +
         R"({"outcome":"no_section","primary_rc":0,"secondary_rc":0},)" + no_figures + tail,
     "QUORVEX UNKNOWN - kernel started, display reply without the link section\n", 3},
    {"section outside the buffer", with_display(two_links(), {{"pointer_offset", 70000}}),
     kernel_json("answered", 0, "2", "started") +
         R"({"outcome":"malformed","primary_rc":0,"secondary_rc":0},)" + no_figures + tail,
     "QUORVEX UNKNOWN - kernel started, display reply malformed\n", 3},
    // Two entries counted in the header, the second past the buffer's end: wiretally would
    // print 2, but a reply half walked gives neither figure here.
    {"entries past the buffer",
     with_display(started_with(links_state({})),
                  {{"raw", hex(section_header(65530, 2))}, {"offset", 0}, {"pointer_offset", 0}}),
     kernel_json("answered", 0, "2", "started") +
         R"({"outcome":"malformed","primary_rc":0,"secondary_rc":0},)" + no_figures + tail,
     "QUORVEX UNKNOWN - kernel started, display reply malformed\n", 3},
    {"regrowth to 65535 links",
     started_with(links_state({{"LINK01", 0, 1, "NET.P", 0, false, 65535}})),
     kernel_json("answered", 0, "2", "started") +
         R"({"outcome":"answered","primary_rc":0,"secondary_rc":0},)"
         R"("links":65535,"sessions":65535,)" +
         tail,
     "QUORVEX OK - kernel started, 65535 links, 65535 sessions | 'links'=65535;;;0;65535 "
     "'sessions'=65535;;;0;65535\n",
     0},
    {"no links", started_with(links_state({})),
     kernel_json("answered", 0, "2", "started") +
         R"({"outcome":"answered","primary_rc":0,"secondary_rc":0},)"
         R"("links":0,"sessions":0,)" +
         tail,
     "QUORVEX OK - kernel started, 0 links, 0 sessions | 'links'=0;;;0;65535 "
     "'sessions'=0;;;0;65535\n",
     0},
};

// GoogleTest finds this overload through the row's own namespace, so it has to stay beside the
// type. Without it a failing case would be described by a dump of the structure's bytes.
void PrintTo(const StateCase &row, std::ostream *out) {
    *out << row.name;
}

// The fixture holds nothing but the row: each case makes its own Subsystem, so no state carries
// over from one row to the next.
class States : public ::testing::TestWithParam<StateCase> {};

// Must run before the programs do, since they read the state when they start their probe.
void set_up(const qvtest::Subsystem &subsystem, const json &state) {
    // A row written with nullptr becomes a JSON null. Removing a file that does not exist is no
    // error for std::filesystem::remove, so this branch holds whether or not a state file was
    // there before.
    if (state.is_null())
        std::filesystem::remove(subsystem.dir() + "/qvsim.json");
    else
        load(subsystem, state);
}

// Both programs look at one and the same subsystem, so a row fails when they read an answer
// differently, not merely when one of them changes its words.
TEST_P(States, QvstatAndThePluginReportTheSameAnswers) {
    const StateCase &row = GetParam();
    qvtest::Subsystem subsystem;
    set_up(subsystem, row.state);

    // The JSON is compared as raw text here, so the order of the keys and the absence of blanks
    // are part of what is checked.
    qvtest::Outcome report = subsystem.run("qvstat", {"--format", "json"});
    EXPECT_EQ(without_duration(report.out), row.json_out);
    // qvstat ends with 0 even when the subsystem is not there: the report was written, and what it
    // says is the reader's affair. The plugin's status is the one that carries the verdict.
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.err, "");

    qvtest::Outcome plugin = subsystem.run("check_quorvex");
    // The two helpers meet in the middle: without_time turns the measured figure into T, and timed
    // adds the same T to the expected line.
    EXPECT_EQ(without_time(plugin.out), timed(row.plugin_out));
    EXPECT_EQ(plugin.status, row.plugin_status);
    EXPECT_EQ(plugin.err, "");
}

INSTANTIATE_TEST_SUITE_P(Rows, States, ::testing::ValuesIn(STATE_CASES),
                         [](const ::testing::TestParamInfo<StateCase> &info) {
                             // GoogleTest takes letters, digits and underscores in these suffixes
                             // and refuses duplicates. The row names hold blanks, so they pass
                             // through case_name, and two rows must not share a name.
                             return case_name(info.param.name);
                         });

// The expected metrics for two_links(1). State 1 counts as changing, as state 3 does in the table
// above, and the number itself is kept in quorvex_kernel_state_code. Each word has its series and
// just one of the five is 1.
const char METRICS_UP[] =
    "# HELP quorvex_up Whether the subsystem answered the status query.\n"
    "# TYPE quorvex_up gauge\n"
    "quorvex_up 1\n"
    "# HELP quorvex_kernel_state The kernel's state, one series per word.\n"
    "# TYPE quorvex_kernel_state gauge\n"
    "quorvex_kernel_state{state=\"stopped\"} 0\n"
    "quorvex_kernel_state{state=\"changing\"} 1\n"
    "quorvex_kernel_state{state=\"started\"} 0\n"
    "quorvex_kernel_state{state=\"not_configured\"} 0\n"
    "quorvex_kernel_state{state=\"unknown\"} 0\n"
    "# HELP quorvex_kernel_state_code The kernel's state as the status query gave it.\n"
    "# TYPE quorvex_kernel_state_code gauge\n"
    "quorvex_kernel_state_code 1\n"
    "# HELP quorvex_query_success Whether each query of the probe succeeded.\n"
    "# TYPE quorvex_query_success gauge\n"
    "quorvex_query_success{query=\"status\"} 1\n"
    "quorvex_query_success{query=\"display\"} 1\n"
    "quorvex_query_success{query=\"sessions\"} 1\n"
    "# HELP quorvex_links Links the subsystem reports.\n"
    "# TYPE quorvex_links gauge\n"
    "quorvex_links 2\n"
    "# HELP quorvex_sessions Sessions on the subsystem's links.\n"
    "# TYPE quorvex_sessions gauge\n"
    "quorvex_sessions 10\n"
    "# HELP quorvex_build_info The version of qvstat that wrote the report.\n"
    "# TYPE quorvex_build_info gauge\n"
    "quorvex_build_info{version=\"1.0.0\"} 1\n"
    "# HELP quorvex_probe_duration_seconds Time the probe's queries took.\n"
    "# TYPE quorvex_probe_duration_seconds gauge\n"
    "quorvex_probe_duration_seconds D\n";

// What remains when no query succeeded: the kernel, links and sessions families are gone
// altogether, HELP and TYPE included, so that a missing figure cannot be taken for a 0. The
// success flags, the version and the duration are still given.
const char METRICS_DOWN[] = "# HELP quorvex_up Whether the subsystem answered the status query.\n"
                            "# TYPE quorvex_up gauge\n"
                            "quorvex_up 0\n"
                            "# HELP quorvex_query_success Whether each query of the probe "
                            "succeeded.\n"
                            "# TYPE quorvex_query_success gauge\n"
                            "quorvex_query_success{query=\"status\"} 0\n"
                            "quorvex_query_success{query=\"display\"} 0\n"
                            "quorvex_query_success{query=\"sessions\"} 0\n"
                            "# HELP quorvex_build_info The version of qvstat that wrote the "
                            "report.\n"
                            "# TYPE quorvex_build_info gauge\n"
                            "quorvex_build_info{version=\"1.0.0\"} 1\n"
                            "# HELP quorvex_probe_duration_seconds Time the probe's queries "
                            "took.\n"
                            "# TYPE quorvex_probe_duration_seconds gauge\n"
                            "quorvex_probe_duration_seconds D\n";

// METRICS_UP for a kernel that has started.
const std::string METRICS_UP_STARTED = [] {
    // Starts from the text for a changing kernel and alters three samples, so the two expectations
    // cannot drift apart in their other lines.
    std::string text = METRICS_UP;
    auto swap = [&text](const std::string &from, const std::string &to) {
        // If the text looked for is no longer in METRICS_UP, find gives npos and replace throws
        // std::out_of_range. That happens before main and ends the whole test program, so an edit
        // to one text without the other is noticed at once.
        text.replace(text.find(from), from.size(), to);
    };
    // The braces keep this to the sample of the one word, and the word's old value is part of the
    // text looked for. The series stays at 0 instead of going away, as the other words' series do.
    swap("{state=\"changing\"} 1", "{state=\"changing\"} 0");
    swap("{state=\"started\"} 0", "{state=\"started\"} 1");
    // The HELP and TYPE lines have a word after the name, not a 1, so the first match is the
    // sample itself.
    swap("quorvex_kernel_state_code 1", "quorvex_kernel_state_code 2");
    return text;
}();

TEST(Qvstat, MetricsLeaveOutWhatTheQueriesDidNotGive) {
    qvtest::Subsystem subsystem;
    // State 1 rather than the default 2: METRICS_UP is written for a changing kernel.
    load(subsystem, two_links(1));
    qvtest::Outcome up = subsystem.run("qvstat", {"--format", "prometheus"});
    EXPECT_EQ(without_duration(up.out), METRICS_UP);
    EXPECT_EQ(up.status, 0);

    // The same subsystem goes away between the two runs, so the difference between the reports
    // comes from the missing answers alone.
    std::filesystem::remove(subsystem.dir() + "/qvsim.json");
    qvtest::Outcome down = subsystem.run("qvstat", {"--format", "prometheus"});
    EXPECT_EQ(without_duration(down.out), METRICS_DOWN);
    // An absent subsystem is still a successful report, which lets a collector store quorvex_up 0
    // rather than lose the sample.
    EXPECT_EQ(down.status, 0);
}

// Without --format the table is what qvstat prints. It carries no duration, so it is compared
// literally, and figures that were not obtained appear as a dash.
TEST(Qvstat, TableForPeople) {
    qvtest::Subsystem subsystem;
    load(subsystem, two_links());
    qvtest::Outcome up = subsystem.run("qvstat");
    EXPECT_EQ(up.out, "status    answered    result 0\n"
                      "kernel    started     state 2\n"
                      "display   answered    primary 0x0000 secondary 0x00000000\n"
                      "links     2\n"
                      "sessions  10\n");
    EXPECT_EQ(up.status, 0);

    std::filesystem::remove(subsystem.dir() + "/qvsim.json");
    qvtest::Outcome down = subsystem.run("qvstat");
    // The status query has an outcome of its own, not there with result 37, while the display
    // query just failed. The table keeps both apart with the codes each one gave.
    EXPECT_EQ(down.out, "status    not there   result 37\n"
                        "kernel    -\n"
                        "display   failed      primary 0x04F0 secondary 0x00000000\n"
                        "links     -\n"
                        "sessions  -\n");
    EXPECT_EQ(down.status, 0);
}

TEST(Qvstat, OutputReplacesTheFileWhole) {
    qvtest::Subsystem subsystem;
    load(subsystem, two_links(1));
    qvtest::Scratch folder;
    std::string file = folder / "quorvex.prom";
    // The file exists beforehand so that replacing is tested and not creating. As the whole
    // content is compared later, any remainder of the old text would show.
    qvtest::write_file(file, "old contents\n");
    qvtest::Outcome written = subsystem.run("qvstat", {"--format", "prometheus", "--output", file});
    // With --output the report goes to the file and standard output stays empty, so a scheduled
    // run has nothing to say when it succeeds.
    EXPECT_EQ(written.out, "");
    EXPECT_EQ(written.err, "");
    EXPECT_EQ(written.status, 0);
    EXPECT_EQ(without_duration(qvtest::read_file(file)), METRICS_UP);
    // Nothing is left beside it, and a collector running as another user may read it.
    size_t files = 0;
    // Counts the regular files, names beginning with a dot included, since directory_iterator
    // leaves out just "." and "..". A temporary left behind would therefore make it two.
    for (const auto &entry : std::filesystem::directory_iterator(folder.path()))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
    struct stat info {};
    // An ASSERT, because info holds nothing worth reading unless stat succeeded.
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // S_IROTH is the read bit for others. A temporary made with mkstemp's usual 0600 and then
    // renamed would not have it, and this check would fail.
    EXPECT_NE(info.st_mode & S_IROTH, 0u);
}

// Follows the message of every argument error. The help text must begin with the same two lines,
// as VersionAndHelp checks. It has to stay above the tables that add it to their messages, because
// they are initialised in order.
const std::string USAGE = "usage: qvstat [--format text|json|prometheus] [--output FILE]\n"
                          "       qvstat --value kernel|links|sessions\n";

// An expected failure that prints nothing on standard output. The status tells two kinds apart: 2
// for arguments qvstat does not accept, 1 for a report it could not write.
struct FailureCase {
    std::vector<std::string> args;
    std::string err;
    int status;
};

// The last row has valid arguments and a folder that does not exist, so it gets the system's
// reason and no usage lines. The rows before it stop at their arguments.
const FailureCase FAILURE_CASES[] = {
    {{"--format", "xml"}, "qvstat: unknown format 'xml'\n" + USAGE, 2},
    {{"--format"}, "qvstat: --format needs a value\n" + USAGE, 2},
    {{"-x"}, "qvstat: unknown argument '-x'\n" + USAGE, 2},
    {{"--value", "state"}, "qvstat: unknown figure 'state'\n" + USAGE, 2},
    {{"--value", "links", "--output", "f"},
     "qvstat: --value prints to standard output alone\n" + USAGE,
     2},
    {{"--output", "/nonexistent/folder/quorvex.prom"},
     "qvstat: cannot write /nonexistent/folder/quorvex.prom: No such file or directory\n",
     1},
};

TEST(Qvstat, BadUsageAndUnwritableReports) {
    qvtest::Subsystem subsystem;
    load(subsystem, two_links());
    for (const FailureCase &row : FAILURE_CASES) {
        qvtest::Outcome outcome = subsystem.run("qvstat", row.args);
        // The first argument names the failing row, so a row in this table must have at least one.
        EXPECT_EQ(outcome.out, "") << row.args[0];
        EXPECT_EQ(outcome.err, row.err);
        EXPECT_EQ(outcome.status, row.status);
    }
}

// A run for a single figure: out when it is known, err and status 3 when it is not. In each row
// just one of the two texts is filled.
struct ValueCase {
    json state; // null: a subsystem that is not there
    const char *figure;
    const char *out;
    const char *err;
    int status;
};

// The row without links prints 0 with status 0, while the failed queries print nothing and end
// with 3. That difference is what lets an agent tell an idle subsystem from an unreadable one.
const ValueCase VALUE_CASES[] = {
    {two_links(), "kernel", "started\n", "", 0},
    {two_links(7), "kernel", "not_configured\n", "", 0},
    {two_links(), "links", "2\n", "", 0},
    {two_links(), "sessions", "10\n", "", 0},
    {started_with(links_state({})), "sessions", "0\n", "", 0},
    {nullptr, "kernel", "", "qvstat: subsystem not there (status result 37)\n", 3},
    {with_display(two_links(), {{"primary_rc", 0x04F0}}), "links", "",
     "qvstat: display query failed (primary 0x04F0, secondary 0x00000000)\n", 3},
    {with_display(two_links(), {{"section", "null"}}), "sessions", "",
     "qvstat: display reply without the link section\n", 3},
};

// One figure per run, for agents that read one value per item: absent is never printed as 0.
TEST(Qvstat, ValueIsTheFigureOrItsAbsence) {
    for (const ValueCase &row : VALUE_CASES) {
        // A new subsystem for each row, because set_up may remove the state file or load a script
        // of answers that must not reach the next row.
        qvtest::Subsystem subsystem;
        set_up(subsystem, row.state);
        qvtest::Outcome outcome = subsystem.run("qvstat", {"--value", row.figure});
        EXPECT_EQ(outcome.out, row.out) << row.figure;
        EXPECT_EQ(outcome.err, row.err) << row.figure;
        EXPECT_EQ(outcome.status, row.status) << row.figure;
    }
}

// A standard output that is full, or closed from the start, is a report not written.
TEST(Qvstat, FullOrClosedStandardOutputIsAFailure) {
    qvtest::Subsystem subsystem;
    load(subsystem, two_links());
    qvtest::Options options;
    // qvstat is started through a shell here instead of subsystem.run, so the path to the
    // simulated subsystem has to be given by hand.
    options.env = {{"QVPATH", subsystem.dir()}};
    // On Linux every write to /dev/full fails with ENOSPC, and >&- starts the program with
    // descriptor 1 closed, so writing to it gives EBADF. The expected words are the system's texts
    // for these two errors.
    const std::pair<const char *, const char *> cases[] = {
        {">/dev/full", "No space left on device"},
        {">&-", "Bad file descriptor"},
    };
    for (const auto &[redirection, reason] : cases) {
        qvtest::Outcome outcome =
            qvtest::run("/bin/sh", {"-c", qvtest::program("qvstat") + " " + redirection}, options);
        EXPECT_EQ(outcome.err,
                  std::string("qvstat: cannot write standard output: ") + reason + "\n");
        // The shell ends with the status of the command it ran, so this 1 is qvstat's own. The
        // report was computed correctly, but nobody received it, and 0 would hide that.
        EXPECT_EQ(outcome.status, 1);
    }
}

// The out text leaves out the time figure in the rows with performance data; the test adds it.
// Rows with status 3 hold the bare message, and the test adds the usage lines.
struct ThresholdCase {
    std::vector<std::string> args;
    const char *out; // against 2 links and 10 sessions
    int status;
};

// A range alerts when the value lies outside it: 20 means 0 to 20, 11: means at least 11, ~:9 has
// no lower end, and @ turns the range round. With 10 sessions, @5:15 alerts and @11:15 does not.
// Sessions come first and links after the comma, so ",3:" leaves sessions unchecked and warns at 2
// links. Ranges with @ are left out of the performance data.
const ThresholdCase THRESHOLD_CASES[] = {
    {{"-w", "20"},
     "QUORVEX OK - kernel started, 2 links, 10 sessions | 'links'=2;;;0;65535 "
     "'sessions'=10;20;;0;65535\n",
     0},
    {{"-w", "5"},
     "QUORVEX WARNING - kernel started, 2 links, 10 sessions (warning 5) | 'links'=2;;;0;65535 "
     "'sessions'=10;5;;0;65535\n",
     1},
    {{"-w", "20", "-c", "5"},
     "QUORVEX CRITICAL - kernel started, 2 links, 10 sessions (critical 5) | 'links'=2;;;0;65535 "
     "'sessions'=10;20;5;0;65535\n",
     2},
    {{"-w", "11:"},
     "QUORVEX WARNING - kernel started, 2 links, 10 sessions (warning 11:) | 'links'=2;;;0;65535 "
     "'sessions'=10;11:;;0;65535\n",
     1},
    {{"-w", "10:"},
     "QUORVEX OK - kernel started, 2 links, 10 sessions | 'links'=2;;;0;65535 "
     "'sessions'=10;10:;;0;65535\n",
     0},
    {{"-w", "~:9"},
     "QUORVEX WARNING - kernel started, 2 links, 10 sessions (warning ~:9) | 'links'=2;;;0;65535 "
     "'sessions'=10;~:9;;0;65535\n",
     1},
    {{"--critical=@5:15"},
     "QUORVEX CRITICAL - kernel started, 2 links, 10 sessions (critical @5:15) | "
     "'links'=2;;;0;65535 'sessions'=10;;;0;65535\n",
     2},
    {{"-c", "@11:15"},
     "QUORVEX OK - kernel started, 2 links, 10 sessions | 'links'=2;;;0;65535 "
     "'sessions'=10;;;0;65535\n",
     0},
    {{"-w", ",3:", "-c", "1:,1:"},
     "QUORVEX WARNING - kernel started, 2 links (warning 3:), 10 sessions | "
     "'links'=2;3:;1:;0;65535 'sessions'=10;;1:;0;65535\n",
     1},
    {{"-w", "9.5"},
     "QUORVEX WARNING - kernel started, 2 links, 10 sessions (warning 9.5) | "
     "'links'=2;;;0;65535 'sessions'=10;9.5;;0;65535\n",
     1},
    {{"-w", "abc"}, "QUORVEX UNKNOWN - invalid warning threshold 'abc'\n", 3},
    {{"-c", "5:1"}, "QUORVEX UNKNOWN - invalid critical threshold '5:1'\n", 3},
    {{"-w", "1..2"}, "QUORVEX UNKNOWN - invalid warning threshold '1..2'\n", 3},
    {{"-w"}, "QUORVEX UNKNOWN - invalid warning threshold ''\n", 3},
    {{"-t", "0"}, "QUORVEX UNKNOWN - invalid timeout '0'\n", 3},
    {{"-t", "5s"}, "QUORVEX UNKNOWN - invalid timeout '5s'\n", 3},
    {{"--sessions"}, "QUORVEX UNKNOWN - --sessions needs the letters of the sessions\n", 3},
    {{"-x"}, "QUORVEX UNKNOWN - unknown argument '-x'\n", 3},
};

// These rows have no name, so the arguments themselves describe a failing case.
void PrintTo(const ThresholdCase &row, std::ostream *out) {
    for (const std::string &arg : row.args)
        *out << arg << ' ';
}

class Thresholds : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(Thresholds, RangesDecideTheState) {
    const ThresholdCase &row = GetParam();
    qvtest::Subsystem subsystem;
    load(subsystem, two_links());
    qvtest::Outcome plugin = subsystem.run("check_quorvex", row.args);
    // Status 3 stands for an argument error in this table, as the kernel is started and the
    // queries answer in each row. A row that ended UNKNOWN for another reason would not fit this
    // shortcut.
    bool usage = row.status == 3;
    // An argument error prints no performance data, and without_time would report its missing
    // figure as a failure.
    std::string out = usage ? plugin.out : without_time(plugin.out);
    std::string expected = usage ? row.out : timed(row.out);
    if (usage)
        expected += "Usage: check_quorvex [-w SESSIONS[,LINKS]] [-c SESSIONS[,LINKS]] [--sessions "
                    "LETTERS]\n                     [-t SECONDS] [-v] [-h] [-V]\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(plugin.status, row.status);
}

// With no naming function GoogleTest numbers the cases by their position from 0, so a row inserted
// in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(Rows, Thresholds, ::testing::ValuesIn(THRESHOLD_CASES));

// A session check by letters: part is the piece of the status line after the totals, and status
// decides the word expected in front.
struct SessionCase {
    json lists; // merged into the state
    const char *letters;
    const char *part;
    int status;
};

// The three levels of braces are an array, an object in it and a key with its value. Each list
// therefore holds one session object, which is the form the simulated subsystem reads.
const json A_AND_B = {{"sessions_3270", {{{"ShortSessionID", "A"}}}},
                      {"sessions_5250", {{{"ShortSessionID", "B"}}}}};

// Letters are taken in either case and a repeated one counts once, so "dd" reports a single
// session D. In "abc" the missing letter comes first, before those listed, and makes the result
// critical. Lists that could not be read give UNKNOWN, since nothing is known about the session.
const SessionCase SESSION_CASES[] = {
    {A_AND_B, "ab", "sessions A, B listed", 0},
    {A_AND_B, "A", "session A listed", 0},
    {A_AND_B, "abc", "session C not listed, sessions A, B listed", 2},
    {A_AND_B, "dd", "session D not listed", 2},
    {{{"services_rc", 5}}, "a", "session lists query failed (result 5)", 3},
};

TEST(Plugin, SessionsMissingAreCritical) {
    for (const SessionCase &row : SESSION_CASES) {
        qvtest::Subsystem subsystem;
        json state = two_links();
        // update overwrites keys of the same name and adds the others, so the kernel and the links
        // of two_links stay in place.
        state.update(row.lists);
        load(subsystem, state);
        qvtest::Outcome plugin = subsystem.run("check_quorvex", {"--sessions", row.letters});
        // Derived from the status to keep the table short. It has no word for 1, so a row
        // expecting WARNING would need another branch here.
        const char *word = row.status == 0 ? "OK" : row.status == 2 ? "CRITICAL" : "UNKNOWN";
        EXPECT_EQ(without_time(plugin.out),
                  timed(std::string("QUORVEX ") + word +
                        " - kernel started, 2 links, 10 sessions, " + row.part +
                        " | 'links'=2;;;0;65535 'sessions'=10;;;0;65535\n"))
            << row.letters;
        EXPECT_EQ(plugin.status, row.status) << row.letters;
    }
}

// A plugin asked for its help has checked nothing, so it ends with 3: an engine configured with
// such a call by mistake must not show a green service.
TEST(Plugin, HelpAndVersionEndUnknown) {
    qvtest::Subsystem subsystem;
    qvtest::Outcome version = subsystem.run("check_quorvex", {"-V"});
    EXPECT_EQ(version.out, "check_quorvex 1.0.0\n");
    EXPECT_EQ(version.status, 3);
    qvtest::Outcome help = subsystem.run("check_quorvex", {"--help"});
    // rfind from position 0 can match just at the start, so this asks whether the text begins with
    // the version line followed by the usage line.
    EXPECT_EQ(help.out.rfind("check_quorvex 1.0.0\nUsage: check_quorvex ", 0), 0u) << help.out;
    EXPECT_NE(help.out.find(" -t, --timeout=SECONDS\n"), std::string::npos);
    EXPECT_EQ(help.status, 3);
    // Neither asks the subsystem anything.
    EXPECT_EQ(qvtest::read_file(subsystem.dir() + "/qvsim.log"), "");
}

// A subsystem that never answers ends the plugin with UNKNOWN when its time is up, rather than
// leaving the engine to kill it.
TEST(Plugin, TimesOutAsUnknown) {
    qvtest::Subsystem subsystem;
    load(subsystem, two_links());
    // The library path is set so that the loader takes the library from HUNG_LIB_DIR, which stands
    // in for the subsystem's. The loaded state then plays no part in the outcome.
    qvtest::Outcome plugin =
        subsystem.run("check_quorvex", {"-t", "1"}, {{"LD_LIBRARY_PATH", HUNG_LIB_DIR}});
    // Compared without the time helpers: a plugin out of time prints no performance data, just the
    // limit as it was given.
    EXPECT_EQ(plugin.out, "QUORVEX UNKNOWN - plugin timed out (timeout 1s)\n");
    EXPECT_EQ(plugin.status, 3);
}

// --- Richer metrics -------------------------------------------------------------------------

// The lines of a report that begin with a prefix, in their order.
std::string lines_with(const std::string &report, std::string_view prefix) {
    std::string found;
    size_t at = 0;
    while (at < report.size()) {
        size_t end = report.find('\n', at);
        // The line end belongs to the line, so results can be joined and compared with expected
        // text directly. A last line without one ends at the end of the report. Either way end
        // lies past at, so the loop always moves on.
        end = end == std::string::npos ? report.size() : end + 1;
        // A view into the report, not a copy; the report outlives the loop.
        std::string_view line(report.data() + at, end - at);
        // The prefix is matched literally, so its last character matters: "quorvex_kernel_state"
        // also takes the lines of quorvex_kernel_state_code, while "quorvex_links " with its blank
        // takes one family's sample alone. Comment lines begin with # and need a prefix of their
        // own.
        if (line.starts_with(prefix))
            found += line;
        at = end;
    }
    return found;
}

json with_lists(json state, const json &lists) {
    // Merges at the top level: a list already in the state is replaced as a whole, not extended.
    state.update(lists);
    return state;
}

// The same lists are seen through two formats, so one row states both the series of the metrics
// and the session_lists object of the JSON.
struct SessionSeriesCase {
    const char *name;
    json lists;                    // merged into the state
    std::vector<std::string> args; // after --format prometheus
    std::string series;            // the quorvex_session_up lines, HELP and TYPE included
    std::string json_lists;        // the session_lists object of --format json
};

const std::string SESSION_FAMILY =
    "# HELP quorvex_session_up Whether a session of this letter is listed in this kind's list.\n"
    "# TYPE quorvex_session_up gauge\n";

// Series come ordered by kind and then by letter, whatever the order asked for: "cab" gives A and
// C, then B and C. A letter found in one kind gets no 0 in the other; C, found in neither, gets a
// 0 in both.
const SessionSeriesCase SESSION_SERIES_CASES[] = {
    {"each listed letter in its kind",
     A_AND_B,
     {},
     SESSION_FAMILY + "quorvex_session_up{kind=\"3270\",session=\"A\"} 1\n"
                      "quorvex_session_up{kind=\"5250\",session=\"B\"} 1\n",
     R"({"outcome":"answered","result":0,"sessions_3270":"A","sessions_5250":"B",)"
     R"("sessions_missing":""})"},
    {"a wanted letter missing is 0 in both kinds",
     A_AND_B,
     {"--sessions", "cab"},
     SESSION_FAMILY + "quorvex_session_up{kind=\"3270\",session=\"A\"} 1\n"
                      "quorvex_session_up{kind=\"3270\",session=\"C\"} 0\n"
                      "quorvex_session_up{kind=\"5250\",session=\"B\"} 1\n"
                      "quorvex_session_up{kind=\"5250\",session=\"C\"} 0\n",
     R"({"outcome":"answered","result":0,"sessions_3270":"A","sessions_5250":"B",)"
     R"("sessions_missing":"C"})"},
    {"a letter in both lists",
     {{"sessions_3270", {{{"ShortSessionID", "Q"}}}},
      {"sessions_5250", {{{"ShortSessionID", "Q"}}}}},
     {"--sessions=Q"},
     SESSION_FAMILY + "quorvex_session_up{kind=\"3270\",session=\"Q\"} 1\n"
                      "quorvex_session_up{kind=\"5250\",session=\"Q\"} 1\n",
     R"({"outcome":"answered","result":0,"sessions_3270":"Q","sessions_5250":"Q",)"
     R"("sessions_missing":""})"},
    // Identifiers other than the letters A to Z are no session letter: no series, no label to
    // escape.
    {"identifiers other than letters",
     {{"sessions_3270",
       {{{"ShortSessionID", "a"}}, {{"ShortSessionID", "1"}}, {{"ShortSessionID", "\""}}}}},
     {},
     "",
     R"({"outcome":"answered","result":0,"sessions_3270":"","sessions_5250":"",)"
     R"("sessions_missing":""})"},
    {"every letter in both kinds: 52 series",
     [] {
         json lists = json::array();
         // The letters follow each other without gaps in ASCII, so the loop yields 26 sessions.
         // The same array is then used for both kinds.
         for (char c = 'A'; c <= 'Z'; ++c)
             lists.push_back({{"ShortSessionID", std::string(1, c)}});
         return json{{"sessions_3270", lists}, {"sessions_5250", lists}};
     }(),
     {"--sessions", "abcdefghijklmnopqrstuvwxyz"},
     [] {
         // Two kinds of 26 letters make 52 lines. SESSION_FAMILY is defined above this table, so
         // it already has its text when this runs at start-up.
         std::string series = SESSION_FAMILY;
         for (const char *kind : {"3270", "5250"})
             for (char c = 'A'; c <= 'Z'; ++c)
                 series += std::string("quorvex_session_up{kind=\"") + kind + "\",session=\"" + c +
                           "\"} 1\n";
         return series;
     }(),
     R"({"outcome":"answered","result":0,"sessions_3270":"ABCDEFGHIJKLMNOPQRSTUVWXYZ",)"
     R"("sessions_5250":"ABCDEFGHIJKLMNOPQRSTUVWXYZ","sessions_missing":""})"},
    // Lists that cannot be read give no series at all, rather than every wanted letter at 0.
    {"session lists query failed",
     {{"services_rc", 5}},
     {"--sessions", "a"},
     "",
     R"({"outcome":"failed","result":5,"sessions_3270":null,"sessions_5250":null,)"
     R"("sessions_missing":null})"},
};

void PrintTo(const SessionSeriesCase &row, std::ostream *out) {
    *out << row.name;
}

class SessionSeries : public ::testing::TestWithParam<SessionSeriesCase> {};

TEST_P(SessionSeries, ALetterAKindASeries) {
    const SessionSeriesCase &row = GetParam();
    qvtest::Subsystem subsystem;
    load(subsystem, with_lists(two_links(), row.lists));
    // The format has to stay at index 1: the second half of the test changes it there and keeps
    // the row's other arguments.
    std::vector<std::string> args = {"--format", "prometheus"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    qvtest::Outcome metrics = subsystem.run("qvstat", args);
    // A sample line begins with the family's name and its comments with #, so three calls are
    // needed. Joined in this order they form the text a row holds, or an empty string when the
    // family is absent.
    EXPECT_EQ(lines_with(metrics.out, "# HELP quorvex_session_up") +
                  lines_with(metrics.out, "# TYPE quorvex_session_up") +
                  lines_with(metrics.out, "quorvex_session_up"),
              row.series);
    // Read from the row's own state instead of a separate field: services_rc is the key that makes
    // the session lists query fail in this table.
    bool lists_failed = row.lists.contains("services_rc");
    EXPECT_EQ(lines_with(metrics.out, "quorvex_query_success{query=\"sessions\"}"),
              lists_failed ? "quorvex_query_success{query=\"sessions\"} 0\n"
                           : "quorvex_query_success{query=\"sessions\"} 1\n");
    // A failed query is a figure of the report, not a failure of qvstat.
    EXPECT_EQ(metrics.status, 0);

    // The same arguments once more with the other format, so --sessions must act alike in both.
    args[1] = "json";
    qvtest::Outcome report = subsystem.run("qvstat", args);
    json parsed = json::parse(report.out);
    // Both sides are parsed and written out again, which removes differences in key order; the
    // States test already compares the raw text. Comparing dumps also shows readable JSON when
    // they differ.
    EXPECT_EQ(parsed["session_lists"].dump(), json::parse(row.json_lists).dump());
    EXPECT_EQ(report.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, SessionSeries, ::testing::ValuesIn(SESSION_SERIES_CASES),
                         [](const ::testing::TestParamInfo<SessionSeriesCase> &info) {
                             return case_name(info.param.name);
                         });

// The kernel's own number beside its word, and the version, in every report that has them.
TEST(Qvstat, StateCodeAndBuildInfo) {
    // Two numbers here have no special word: 12 is merely undefined, and 4000000000 is above
    // 2147483647, so a state handled as a signed 32-bit number would come out negative.
    for (uint32_t state : {0u, 2u, 3u, 7u, 12u, 4000000000u}) {
        qvtest::Subsystem subsystem;
        load(subsystem, two_links(state));
        qvtest::Outcome metrics = subsystem.run("qvstat", {"--format", "prometheus"});
        EXPECT_EQ(lines_with(metrics.out, "quorvex_kernel_state_code"),
                  "quorvex_kernel_state_code " + std::to_string(state) + "\n");
        EXPECT_EQ(lines_with(metrics.out, "quorvex_build_info"),
                  "quorvex_build_info{version=\"1.0.0\"} 1\n");
    }
    // A status query that did not answer has no state to give.
    qvtest::Subsystem subsystem;
    // Result 22 withholds the state although the simulated subsystem has one, so a 2 appearing
    // here would be a figure the query did not vouch for.
    load(subsystem, two_links_answering({{"state", 2}, {"rc", 22}}));
    qvtest::Outcome metrics = subsystem.run("qvstat", {"--format", "prometheus"});
    // The short prefix covers the series by word and the numeric code together, so one check shows
    // that neither has a sample.
    EXPECT_EQ(lines_with(metrics.out, "quorvex_kernel_state"), "");
    EXPECT_EQ(lines_with(metrics.out, "quorvex_build_info"),
              "quorvex_build_info{version=\"1.0.0\"} 1\n");
}

const std::string LINK_FAMILY = "# HELP quorvex_link_sessions Sessions on each link, by name and "
                                "partner.\n# TYPE quorvex_link_sessions gauge\n";
const std::string TRUNCATED_FAMILY =
    "# HELP quorvex_link_series_truncated Whether links were left out of quorvex_link_sessions "
    "past its 256 series.\n# TYPE quorvex_link_series_truncated gauge\n";

// A link section of raw entries, 160 bytes each, for names no JSON string can carry.
json raw_links(const std::vector<Bytes> &entries) {
    // The first entry is to begin at byte 8, the same number that is passed to section_header, and
    // the count is a 16-bit field, which limits this helper to 65535 entries.
    Bytes section = section_header(8, static_cast<uint16_t>(entries.size()));
    // Brings the header to exactly 8 bytes, so the appended entries start where the header says
    // they do.
    section.resize(8);
    // A copy on purpose: the next line changes its length, and the caller's entries are const.
    for (Bytes entry : entries) {
        // A short entry is filled with zero bytes and a long one cut, so entry n always begins at
        // 8 + 160 * n.
        entry.resize(160);
        section.insert(section.end(), entry.begin(), entry.end());
    }
    // The links of the underlying state are empty because the display answer comes from the raw
    // bytes alone; the kernel still has to be started.
    return with_display(started_with(links_state({})),
                        {{"raw", hex(section)}, {"offset", 0}, {"pointer_offset", 0}});
}

Bytes entry_named(std::string_view name, std::string_view partner, int sessions) {
    // Starts with empty names and the session count in place, then writes the names as raw bytes.
    // JSON text could not carry the bytes past ASCII that the table uses.
    Bytes entry = entry_bytes({"", 0, sessions, "", 0, false, 1}, 160);
    // The name starts at byte 16 and the partner at byte 68 of the 160. A name over 52 bytes would
    // run into the partner, and a partner over 92 bytes would write past the end of the entry, so
    // callers must keep them shorter.
    std::copy(name.begin(), name.end(), entry.begin() + 16);
    std::copy(partner.begin(), partner.end(), entry.begin() + 68);
    return entry;
}

// truncated is the value of quorvex_link_series_truncated, which is reported even when there are
// no links.
struct LinkSeriesCase {
    const char *name;
    json state;
    std::string series; // the per-link lines after the families' HELP and TYPE
    int truncated;
};

// In the row of equal labels LINK01 has 4 sessions, its repeat 5 that do not count, and "LINK01 "
// with a trailing blank 2 that do, since the blank is cut from the label: 4 + 2 = 6. Names that
// lose all their bytes still make a series, with empty labels.
const LinkSeriesCase LINK_SERIES_CASES[] = {
    {"one series per link", two_links(),
     "quorvex_link_sessions{link=\"LINK01\",partner=\"NET.P1\"} 7\n"
     "quorvex_link_sessions{link=\"LINK02\",partner=\"NET.P2\"} 3\n",
     0},
    // The subsystem's names are never trusted: quote, backslash and line end escaped, other
    // control bytes and bytes past ASCII dropped, trailing blanks and what follows a zero byte
    // cut off.
    {"names escaped",
     raw_links({entry_named("A\"B\\C\nD", "P\x01Q\x7FR\xC3\xA9S", 1),
                entry_named("LINK  ", std::string_view("NET\0HIDDEN", 10), 2),
                entry_named("\t\r", "", 3)}),
     "quorvex_link_sessions{link=\"A\\\"B\\\\C\\nD\",partner=\"PQRS\"} 1\n"
     "quorvex_link_sessions{link=\"LINK\",partner=\"NET\"} 2\n"
     "quorvex_link_sessions{link=\"\",partner=\"\"} 3\n",
     0},
    // Entries whose labels come out the same are one series, or the scrape would hold a duplicate;
    // a repeat adds nothing, as it adds nothing to the total.
    {"same labels add up, repeats add nothing",
     started_with(links_state({{"LINK01", 0, 4, "NET.P1", 0, false, 1},
                               {"LINK01", 6, 5, "NET.P1", 0, true, 1},
                               {"LINK02", 0, 1, "NET.P2", 0, false, 1},
                               {"LINK01 ", 0, 2, "NET.P1", 0, false, 1}})),
     "quorvex_link_sessions{link=\"LINK01\",partner=\"NET.P1\"} 6\n"
     "quorvex_link_sessions{link=\"LINK02\",partner=\"NET.P2\"} 1\n",
     0},
    {"no links", started_with(links_state({})), "", 0},
};

void PrintTo(const LinkSeriesCase &row, std::ostream *out) {
    *out << row.name;
}

class LinkSeries : public ::testing::TestWithParam<LinkSeriesCase> {};

TEST_P(LinkSeries, PerLinkSessions) {
    const LinkSeriesCase &row = GetParam();
    qvtest::Subsystem subsystem;
    load(subsystem, row.state);
    qvtest::Outcome metrics = subsystem.run("qvstat", {"--format", "prometheus", "--per-link"});
    // A family without samples has no HELP and TYPE either. The family about truncation is always
    // expected with --per-link, so a reader can tell no links from links left out.
    std::string expected = row.series.empty() ? "" : LINK_FAMILY + row.series;
    expected +=
        TRUNCATED_FAMILY + "quorvex_link_series_truncated " + std::to_string(row.truncated) + "\n";
    std::string found = lines_with(metrics.out, "# HELP quorvex_link_") +
                        lines_with(metrics.out, "# TYPE quorvex_link_") +
                        lines_with(metrics.out, "quorvex_link_");
    // HELP and TYPE of both families, then the samples: back in the report's own order.
    size_t from = metrics.out.find("# HELP quorvex_link_");
    // Stops the test, because substr throws when its start lies past the end of the text.
    ASSERT_NE(from, std::string::npos) << metrics.out;
    // The build info family comes directly after the per-link ones, so the slice between the two
    // also shows that nothing else stands there and that the order is kept.
    size_t to = metrics.out.find("# HELP quorvex_build_info");
    EXPECT_EQ(metrics.out.substr(from, to - from), expected);
    EXPECT_EQ(metrics.status, 0);
    // Without the option, no per-link family at all.
    qvtest::Outcome plain = subsystem.run("qvstat", {"--format", "prometheus"});
    EXPECT_EQ(lines_with(plain.out, "quorvex_link_"), "");
    EXPECT_EQ(lines_with(plain.out, "# HELP quorvex_link_"), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, LinkSeries, ::testing::ValuesIn(LINK_SERIES_CASES),
                         [](const ::testing::TestParamInfo<LinkSeriesCase> &info) {
                             return case_name(info.param.name);
                         });

// 257 links of names of their own: the first 256 get a series, the last none, and the report
// says it left some out. Copies of one link are one series, however many.
TEST(Qvstat, PerLinkSeriesStopAtTheirCap) {
    std::vector<Link> links;
    links.reserve(257);
    // Counts from 0, so L255 is the 256th link and L256 the 257th, the first one past the cap.
    for (int i = 0; i < 257; ++i)
        links.push_back({"L" + std::to_string(i), 0, 1, "NET.P", 0, false, 1});
    qvtest::Subsystem subsystem;
    load(subsystem, started_with(links_state(links)));
    qvtest::Outcome metrics = subsystem.run("qvstat", {"--format", "prometheus", "--per-link"});
    // The brace keeps the HELP and TYPE lines out of the count that follows, as well as the
    // truncation family.
    std::string series = lines_with(metrics.out, "quorvex_link_sessions{");
    EXPECT_EQ(std::count(series.begin(), series.end(), '\n'), 256);
    // The closing quote is part of the prefix, so the name must match whole and not merely begin
    // alike.
    EXPECT_EQ(lines_with(series, "quorvex_link_sessions{link=\"L255\""),
              "quorvex_link_sessions{link=\"L255\",partner=\"NET.P\"} 1\n");
    EXPECT_EQ(lines_with(series, "quorvex_link_sessions{link=\"L256\""), "");
    EXPECT_EQ(lines_with(metrics.out, "quorvex_link_series_truncated "),
              "quorvex_link_series_truncated 1\n");
    // The cap holds for the series alone; the total still counts every link.
    EXPECT_EQ(lines_with(metrics.out, "quorvex_links "), "quorvex_links 257\n");

    // The entries far exceed 256, but they are copies of one link and share their labels. They add
    // up to a single series of 65535 * 1 sessions, and nothing counts as left out.
    load(subsystem, started_with(links_state({{"LINK01", 0, 1, "NET.P", 0, false, 65535}})));
    qvtest::Outcome copies = subsystem.run("qvstat", {"--format", "prometheus", "--per-link"});
    EXPECT_EQ(lines_with(copies.out, "quorvex_link_sessions{"),
              "quorvex_link_sessions{link=\"LINK01\",partner=\"NET.P\"} 65535\n");
    EXPECT_EQ(lines_with(copies.out, "quorvex_link_series_truncated "),
              "quorvex_link_series_truncated 0\n");
}

// --- Options ----------------------------------------------------------------------------------

// Every option also as --name=value, and the new ones checked as the old ones are.
struct OptionCase {
    // A row either names another way to write the same call, or describes an error. Each needs at
    // least one argument, since the first one labels the failures.
    std::vector<std::string> args;
    std::vector<std::string> same_as; // empty: an error, with err and status
    std::string err;
    int status;
};

const OptionCase OPTION_CASES[] = {
    {{"--format=json"}, {"--format", "json"}, "", 0},
    {{"--value=links"}, {"--value", "links"}, "", 0},
    {{"--format=prometheus", "--sessions=ab", "--per-link"},
     {"--format", "prometheus", "--sessions", "ab", "--per-link"},
     "",
     0},
    {{"--timeout=0.5", "--value", "sessions"}, {"--value", "sessions"}, "", 0},
    {{"--timeout", "86400", "--value", "kernel"}, {"--value", "kernel"}, "", 0},
    {{"--format=xml"}, {}, "qvstat: unknown format 'xml'\n" + USAGE, 2},
    {{"--timeout", "0"}, {}, "qvstat: invalid timeout '0'\n" + USAGE, 2},
    {{"--timeout", "-1"}, {}, "qvstat: invalid timeout '-1'\n" + USAGE, 2},
    {{"--timeout", "1e3"}, {}, "qvstat: invalid timeout '1e3'\n" + USAGE, 2},
    {{"--timeout", "1.2.3"}, {}, "qvstat: invalid timeout '1.2.3'\n" + USAGE, 2},
    {{"--timeout", "86400.5"}, {}, "qvstat: invalid timeout '86400.5'\n" + USAGE, 2},
    {{"--timeout"}, {}, "qvstat: --timeout needs a value\n" + USAGE, 2},
    {{"--sessions", "a1"},
     {},
     "qvstat: --sessions takes the letters A to Z of the sessions\n" + USAGE,
     2},
    {{"--sessions="},
     {},
     "qvstat: --sessions takes the letters A to Z of the sessions\n" + USAGE,
     2},
    {{"--per-link=yes"}, {}, "qvstat: --per-link takes no value\n" + USAGE, 2},
    {{"--output="}, {}, "qvstat: --output needs a file name\n" + USAGE, 2},
    {{"--bogus=1"}, {}, "qvstat: unknown argument '--bogus=1'\n" + USAGE, 2},
    {{"stray"}, {}, "qvstat: unknown argument 'stray'\n" + USAGE, 2},
    {{"--"}, {}, "qvstat: unknown argument '--'\n" + USAGE, 2},
};

TEST(Qvstat, EveryOptionTakesItsValueJoinedOrApart) {
    qvtest::Subsystem subsystem;
    load(subsystem, two_links());
    for (const OptionCase &row : OPTION_CASES) {
        qvtest::Outcome outcome = subsystem.run("qvstat", row.args);
        EXPECT_EQ(outcome.err, row.err) << row.args[0];
        EXPECT_EQ(outcome.status, row.status) << row.args[0];
        // For an error row the text of err and the status were checked above; what is left is that
        // no part of a report was printed.
        if (row.same_as.empty()) {
            EXPECT_EQ(outcome.out, "") << row.args[0];
            continue;
        }
        qvtest::Outcome apart = subsystem.run("qvstat", row.same_as);
        std::string out = outcome.out;
        std::string expected = apart.out;
        // Figures printed with --value carry no duration, and without_duration would take that for
        // a failure. The reports do, and two runs hardly ever take the same time.
        if (out.find("probe_duration_seconds") != std::string::npos) {
            out = without_duration(out);
            expected = without_duration(expected);
        }
        EXPECT_EQ(out, expected) << row.args[0];
        // Two empty outputs would be equal as well, so equality alone does not show that the
        // option did anything.
        EXPECT_NE(out, "") << row.args[0];
    }
}

TEST(Qvstat, VersionAndHelp) {
    qvtest::Subsystem subsystem;
    qvtest::Outcome version = subsystem.run("qvstat", {"--version"});
    EXPECT_EQ(version.out, "qvstat 1.0.0\n");
    // Here asking for the version is a success, unlike for the plugin, whose statuses are read as
    // the state of a service.
    EXPECT_EQ(version.status, 0);
    qvtest::Outcome help = subsystem.run("qvstat", {"--help"});
    // The usage lines are compared as a prefix, so the help may go on to describe the options in
    // its own words.
    EXPECT_EQ(help.out.substr(0, USAGE.size()), USAGE);
    for (const char *option : {"--format=", "--output=", "--value=", "--timeout=", "--sessions=",
                               "--per-link", "--version", "--help"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    EXPECT_EQ(help.status, 0);
    // Neither asks the subsystem anything.
    EXPECT_EQ(qvtest::read_file(subsystem.dir() + "/qvsim.log"), "");
}

// The error pointer decides how a row is checked. Without an error, same_as names the call that
// must give the same line; when that is empty too, the plain OK line is expected, as for the
// timeouts that are merely accepted.
struct PluginOptionCase {
    std::vector<std::string> args;
    std::vector<std::string> same_as; // empty: an error
    const char *error;
};

// Fractions may leave out the leading digit, so .5 is valid, while 0.0 is as invalid as 0. In the
// last row two arguments are wrong and the first of them is the one reported.
const PluginOptionCase PLUGIN_OPTION_CASES[] = {
    {{"--warning=20", "--critical=5"}, {"-w", "20", "-c", "5"}, nullptr},
    {{"-t", "0.5"}, {}, nullptr},
    {{"--timeout=2.25"}, {}, nullptr},
    {{"-t", ".5"}, {}, nullptr},
    {{"-t", "86400"}, {}, nullptr},
    {{"-t", "0.0"}, {}, "invalid timeout '0.0'"},
    {{"-t", "1.5.0"}, {}, "invalid timeout '1.5.0'"},
    {{"-t", "-1"}, {}, "invalid timeout '-1'"},
    {{"-t", "86400.01"}, {}, "invalid timeout '86400.01'"},
    {{"--timeout"}, {}, "invalid timeout ''"},
    {{"--verbose=1"}, {}, "unknown argument '--verbose=1'"},
    {{"stray"}, {}, "unknown argument 'stray'"},
    {{"-w", "5", "stray", "-x"}, {}, "unknown argument 'stray'"},
};

TEST(Plugin, OptionsJoinedOrApartAndFractionalTimeouts) {
    qvtest::Subsystem subsystem;
    load(subsystem, two_links());
    // What the plugin says with default options over two_links, with the time figure already
    // replaced, so it is compared without going through timed().
    const std::string ok = "QUORVEX OK - kernel started, 2 links, 10 sessions | "
                           "'links'=2;;;0;65535 'sessions'=10;;;0;65535 time=Ts;;;0\n";
    for (const PluginOptionCase &row : PLUGIN_OPTION_CASES) {
        qvtest::Outcome outcome = subsystem.run("check_quorvex", row.args);
        if (row.error) {
            EXPECT_EQ(
                outcome.out,
                std::string("QUORVEX UNKNOWN - ") + row.error +
                    "\nUsage: check_quorvex [-w SESSIONS[,LINKS]] [-c SESSIONS[,LINKS]] "
                    "[--sessions LETTERS]\n                     [-t SECONDS] [-v] [-h] [-V]\n");
            EXPECT_EQ(outcome.status, 3) << row.args[0];
            continue;
        }
        std::string expected = ok;
        // The expected line is produced by the plugin itself with the other spelling, so this
        // shows that both forms agree; the threshold table is what checks the figures.
        if (!row.same_as.empty())
            expected = without_time(subsystem.run("check_quorvex", row.same_as).out);
        EXPECT_EQ(without_time(outcome.out), expected) << row.args[0];
    }
}

// -v adds one line for each query's answer after the status line; without it there is one line.
TEST(Plugin, VerboseAddsTheQueriesAnswers) {
    qvtest::Subsystem subsystem;
    load(subsystem, with_lists(two_links(), A_AND_B));
    // The option may be repeated as -vv, but it adds no further detail: the three spellings give
    // the same lines.
    for (const char *verbose : {"-v", "--verbose", "-vv"}) {
        // The letters are asked for in lower case and named in capitals. The session lists get
        // their line after the status and the display query.
        qvtest::Outcome outcome = subsystem.run("check_quorvex", {verbose, "--sessions", "ab"});
        EXPECT_EQ(without_time(outcome.out),
                  "QUORVEX OK - kernel started, 2 links, 10 sessions, sessions A, B listed | "
                  "'links'=2;;;0;65535 'sessions'=10;;;0;65535 time=Ts;;;0\n"
                  "status query: answered, result 0, state 2\n"
                  "display query: answered, primary 0x0000, secondary 0x00000000\n"
                  "session lists query: answered, result 0, 3270 A, 5250 B\n")
            << verbose;
        EXPECT_EQ(outcome.status, 0);
    }
    // With the subsystem gone the status line of the details has a result but no state, and no
    // session lists line is expected in this run, which asks for no sessions.
    std::filesystem::remove(subsystem.dir() + "/qvsim.json");
    qvtest::Outcome down = subsystem.run("check_quorvex", {"-v"});
    EXPECT_EQ(without_time(down.out),
              "QUORVEX CRITICAL - subsystem not there (status result 37), display query failed "
              "(primary 0x04F0, secondary 0x00000000) | time=Ts;;;0\n"
              "status query: not_there, result 37\n"
              "display query: failed, primary 0x04F0, secondary 0x00000000\n");
    EXPECT_EQ(down.status, 2);
    qvtest::Outcome quiet = subsystem.run("check_quorvex");
    // Counted instead of compared, as the wording is covered elsewhere: one line end means one
    // line, even with the subsystem down.
    EXPECT_EQ(std::count(quiet.out.begin(), quiet.out.end(), '\n'), 1);
}

// --- Time limits no library can disarm ------------------------------------------------------

const char *const HANG_WAYS[] = {"hang", "alarm0", "handler", "ignore", "block", "spin"};
// "init": in the library's initialiser, before main.
const char *const HANG_ENTRIES[] = {"status", "display", "services", "init"};

// The limit as an argument, and below it as a duration to measure against. Both must change
// together, and with them the texts that hold 0.3s and 0.300000.
constexpr const char *LIMIT = "0.3";
constexpr auto LIMIT_TIME = std::chrono::milliseconds(300);
// Beyond the limit: time for the process to start and end on a busy machine.
constexpr auto SLACK = std::chrono::milliseconds(1500);

// Compared without replacing the duration: a probe out of time reports its limit, 0.300000, and
// not a measured time. Nothing but the flags, the version and that figure is left in the report.
const std::string METRICS_TIMED_OUT =
    "# HELP quorvex_up Whether the subsystem answered the status query.\n"
    "# TYPE quorvex_up gauge\n"
    "quorvex_up 0\n"
    "# HELP quorvex_query_success Whether each query of the probe succeeded.\n"
    "# TYPE quorvex_query_success gauge\n"
    "quorvex_query_success{query=\"status\"} 0\n"
    "quorvex_query_success{query=\"display\"} 0\n"
    "quorvex_query_success{query=\"sessions\"} 0\n"
    "# HELP quorvex_build_info The version of qvstat that wrote the report.\n"
    "# TYPE quorvex_build_info gauge\n"
    "quorvex_build_info{version=\"1.0.0\"} 1\n"
    "# HELP quorvex_probe_duration_seconds Time the probe's queries took.\n"
    "# TYPE quorvex_probe_duration_seconds gauge\n"
    "quorvex_probe_duration_seconds 0.300000\n";

// LD_PRELOAD has to stay the first element, because the test of an exit during the watchdog's
// write extends it as env[0].
qvtest::Env hanging(const char *way, const char *entry) {
    // The sanitizers' runtime wants to come first among the libraries; the stand-in must.
    return {{"LD_PRELOAD", HUNG_ENTRIES},
            {"QVHUNG_WAY", way},
            {"QVHUNG_ENTRY", entry},
            {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
}

struct Timed {
    qvtest::Outcome outcome;
    std::chrono::milliseconds took;
};

Timed timed_run(const qvtest::Subsystem &subsystem, std::string_view program,
                const std::vector<std::string> &args, const qvtest::Env &env) {
    // The steady clock does not jump when the system's time is set, which could otherwise break
    // either bound. The span covers starting and ending the process as well as the probe.
    auto start = std::chrono::steady_clock::now();
    qvtest::Outcome outcome = subsystem.run(program, args, env);
    // The cast drops the fraction of a millisecond, so a run of 300.9 ms counts as 300 and still
    // meets the lower bound.
    return {outcome, std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)};
}

struct HangCase {
    const char *way;
    const char *entry;
};

// Every way is paired with every entry, 6 * 4 = 24 cases, so a new way or entry in the lists above
// is covered without further changes.
std::vector<HangCase> hang_cases() {
    std::vector<HangCase> cases;
    for (const char *way : HANG_WAYS)
        for (const char *entry : HANG_ENTRIES)
            cases.push_back({way, entry});
    return cases;
}

void PrintTo(const HangCase &row, std::ostream *out) {
    *out << row.way << " in " << row.entry;
}

class Hanging : public ::testing::TestWithParam<HangCase> {};

// Whatever the library does to SIGALRM, in whichever entry it hangs, both programs end when their
// time is up and say so. --sessions makes the plugin reach the services entry.
TEST_P(Hanging, BothProgramsEndWithinTheirLimit) {
    const HangCase &row = GetParam();
    qvtest::Subsystem subsystem;
    load(subsystem, with_lists(two_links(), A_AND_B));
    qvtest::Env env = hanging(row.way, row.entry);

    Timed plugin = timed_run(subsystem, "check_quorvex", {"-t", LIMIT, "--sessions", "a"}, env);
    // The limit is printed as it was given, 0.3, and no part of the probe's results is added.
    EXPECT_EQ(plugin.outcome.out, "QUORVEX UNKNOWN - plugin timed out (timeout 0.3s)\n");
    EXPECT_EQ(plugin.outcome.status, 3);
    // The lower bound shows that the program really waited for its limit; without it, one that
    // gave up at once for another reason would pass too.
    EXPECT_GE(plugin.took, LIMIT_TIME);
    EXPECT_LT(plugin.took, LIMIT_TIME + SLACK);

    // qvstat gets no --sessions, yet it must meet the hang in the services entry as well, since
    // its report always holds the outcome of that query.
    Timed report =
        timed_run(subsystem, "qvstat", {"--format", "prometheus", "--timeout", LIMIT}, env);
    EXPECT_EQ(report.outcome.out, METRICS_TIMED_OUT);
    EXPECT_EQ(report.outcome.err, "");
    // Running out of time is still a report that was written, so the status is 0 and the file or
    // the collector receives quorvex_up 0.
    EXPECT_EQ(report.outcome.status, 0);
    EXPECT_GE(report.took, LIMIT_TIME);
    EXPECT_LT(report.took, LIMIT_TIME + SLACK);
}

INSTANTIATE_TEST_SUITE_P(Rows, Hanging, ::testing::ValuesIn(hang_cases()),
                         [](const ::testing::TestParamInfo<HangCase> &info) {
                             // Ways and entries consist of letters and digits, so joining them
                             // with underscores already gives a valid name such as
                             // alarm0_in_status.
                             return std::string(info.param.way) + "_in_" + info.param.entry;
                         });

// The stand-in passes every entry it does not hang in to the subsystem's library: without it the
// table above would time out for the wrong reason.
TEST(Hanging, TheStandInPassesTheOtherEntriesOn) {
    qvtest::Subsystem subsystem;
    load(subsystem, with_lists(two_links(), A_AND_B));
    qvtest::Outcome plugin =
        subsystem.run("check_quorvex", {"--sessions", "ab"}, hanging("hang", "nowhere"));
    EXPECT_EQ(without_time(plugin.out),
              "QUORVEX OK - kernel started, 2 links, 10 sessions, sessions A, B listed | "
              "'links'=2;;;0;65535 'sessions'=10;;;0;65535 time=Ts;;;0\n");
}

struct TimedOutCase {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

// A report out of time gives null or a dash for each result, and the JSON holds the limit as its
// duration. Only --value ends with 3, as it has no figure to print.
const TimedOutCase TIMED_OUT_CASES[] = {
    {{"--format", "prometheus"}, METRICS_TIMED_OUT, "", 0},
    {{"--format", "json"},
     R"({"up":false,"status":{"outcome":"timed_out","result":null,"state":null},"kernel":null,)"
     R"("display":{"outcome":"timed_out","primary_rc":null,"secondary_rc":null},"links":null,)"
     R"("sessions":null,"session_lists":{"outcome":"timed_out","result":null,)"
     R"("sessions_3270":null,"sessions_5250":null,"sessions_missing":null},)"
     R"("probe_duration_seconds":0.300000})"
     "\n",
     "",
     0},
    {{},
     "status    timed out   after 0.3s\n"
     "kernel    -\n"
     "display   timed out\n"
     "links     -\n"
     "sessions  -\n",
     "",
     0},
    {{"--value", "sessions"}, "", "qvstat: probe timed out (timeout 0.3s)\n", 3},
};

TEST(Qvstat, ATimedOutProbeSaysSoInEveryFormat) {
    qvtest::Subsystem subsystem;
    load(subsystem, two_links());
    for (const TimedOutCase &row : TIMED_OUT_CASES) {
        std::vector<std::string> args = row.args;
        // The limit is put after the row's own arguments, so the table need not repeat it and the
        // first row still begins with its format.
        args.insert(args.end(), {"--timeout", LIMIT});
        // The hang is in the display entry, after the status query could have answered. The
        // expected reports still call the status timed out as well: a probe cut short gives none
        // of its partial results.
        qvtest::Outcome outcome = subsystem.run("qvstat", args, hanging("hang", "display"));
        EXPECT_EQ(outcome.out, row.out);
        EXPECT_EQ(outcome.err, row.err);
        EXPECT_EQ(outcome.status, row.status);
    }
}

// Files in a folder, by name.
std::vector<std::string> folder_names(const std::filesystem::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no particular order, so the names are sorted to make the
    // comparisons repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// The metrics file of a probe out of time says so; the last report of a subsystem that was up is
// never left in place.
TEST(Qvstat, ATimedOutProbeReplacesTheMetricsFile) {
    qvtest::Subsystem subsystem;
    load(subsystem, two_links());
    qvtest::Scratch folder;
    std::string file = folder / "quorvex.prom";
    // A first good run creates the file. ASSERT is used here because the rest says something only
    // if there is a report to replace.
    ASSERT_EQ(subsystem.run("qvstat", {"--format", "prometheus", "--output", file}).status, 0);
    // Makes sure the file first claims a subsystem that is up, so that the last comparison truly
    // shows a replacement.
    ASSERT_NE(qvtest::read_file(file).find("quorvex_up 1\n"), std::string::npos);
    qvtest::Outcome late =
        subsystem.run("qvstat", {"--format", "prometheus", "--output", file, "--timeout", LIMIT},
                      hanging("ignore", "status"));
    EXPECT_EQ(late.out, "");
    EXPECT_EQ(late.err, "");
    EXPECT_EQ(late.status, 0);
    EXPECT_EQ(qvtest::read_file(file), METRICS_TIMED_OUT);
    // The whole folder is compared, so a temporary under any name would be noticed.
    EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{"quorvex.prom"});
}

// --- What a library takes away -------------------------------------------------------------

const std::string METRICS_ENDED_EARLY =
    "# HELP quorvex_up Whether the subsystem answered the status query.\n"
    "# TYPE quorvex_up gauge\n"
    "quorvex_up 0\n"
    "# HELP quorvex_query_success Whether each query of the probe succeeded.\n"
    "# TYPE quorvex_query_success gauge\n"
    "quorvex_query_success{query=\"status\"} 0\n"
    "quorvex_query_success{query=\"display\"} 0\n"
    "quorvex_query_success{query=\"sessions\"} 0\n"
    "# HELP quorvex_build_info The version of qvstat that wrote the report.\n"
    "# TYPE quorvex_build_info gauge\n"
    "quorvex_build_info{version=\"1.0.0\"} 1\n";

// Looks like the report of a healthy subsystem, which makes it the most harmful text to leave in
// place after a run that claims success.
constexpr char OLD_REPORT[] = "quorvex_up 1\n";
// The report's file is to hold a report of this run, whatever it says.
constexpr const char *THIS_RUNS = "";

// way is what the library does to the process and after what follows it. file points into texts
// that live as long as the program, so the strings behind it must not be changed once the table is
// built.
struct TakenCase {
    const char *way;
    const char *after; // "hang": the watchdog writes; "return": the probe goes on to its end
    int status;
    const char *file; // what the report's file holds after the run; THIS_RUNS: a fresh report
};

// When the library returns, the rest of the probe depends on what it took away, so those rows ask
// for a fresh report rather than a fixed text. The last two rows end with 1: the old report may
// stay, but the caller is told.
const TakenCase TAKEN_CASES[] = {
    {"exhaust", "hang", 0, METRICS_TIMED_OUT.c_str()},
    {"exhaust", "return", 0, THIS_RUNS},
    {"limit3", "hang", 0, METRICS_TIMED_OUT.c_str()},
    {"limit3", "return", 0, THIS_RUNS},
    {"close", "hang", 0, METRICS_TIMED_OUT.c_str()},
    {"close", "return", 0, THIS_RUNS},
    {"devnull", "hang", 0, METRICS_TIMED_OUT.c_str()},
    {"devnull", "return", 0, THIS_RUNS},
    {"folder", "hang", 0, METRICS_TIMED_OUT.c_str()},
    {"folder", "return", 0, THIS_RUNS},
    {"exit", "hang", 0, METRICS_ENDED_EARLY.c_str()},
    {"exitcall", "hang", 0, METRICS_ENDED_EARLY.c_str()},
    // Nothing left to reach the folder with: a loud failure, the old report in its place.
    {"close,limit3", "hang", 1, OLD_REPORT},
    {"close,limit3", "return", 1, OLD_REPORT},
};

void PrintTo(const TakenCase &row, std::ostream *out) {
    *out << row.way << " then " << row.after;
}

class TakenAway : public ::testing::TestWithParam<TakenCase> {};

// Whatever a library does to the process's descriptors, or an exit() it makes, the run ends with
// a report of its own in the file the caller named, or fails: it never ends 0 with the old report
// in place, nor writes into another folder.
TEST_P(TakenAway, TheReportIsThisRunsOrTheRunFails) {
    const TakenCase &row = GetParam();
    qvtest::Subsystem subsystem;
    load(subsystem, two_links());
    qvtest::Scratch folder;
    qvtest::Scratch other;
    std::string file = folder / "quorvex.prom";
    qvtest::write_file(file, OLD_REPORT);
    qvtest::Env env = hanging(row.way, "status");
    // These are added after the settings made by hanging, which must keep their places.
    env.insert(env.end(), {{"QVHUNG_AFTER", row.after}, {"QVHUNG_FOLDER", other.path()}});

    qvtest::Outcome outcome = subsystem.run(
        "qvstat", {"--format", "prometheus", "--output", file, "--timeout", LIMIT}, env);
    EXPECT_EQ(outcome.out, "");
    // The status is checked with the program's own message beside it, as the reason for a failed
    // write is not part of the table.
    EXPECT_EQ(outcome.status, row.status) << outcome.err;
    std::string written = qvtest::read_file(file);
    // Compares the pointers and not the texts, so a row has to name THIS_RUNS itself to be checked
    // for a fresh report.
    if (row.file == THIS_RUNS) {
        EXPECT_NE(written, OLD_REPORT);
        EXPECT_EQ(written.rfind("# HELP quorvex_up ", 0), 0u) << written;
        // The line end in front makes this match the sample at the start of a line, not the HELP
        // or TYPE line that mentions the same name. The sample is near the end of a report, so a
        // file cut short would lack it.
        EXPECT_NE(written.find("\nquorvex_probe_duration_seconds "), std::string::npos) << written;
    } else {
        EXPECT_EQ(written, row.file);
    }
    EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{"quorvex.prom"});
    EXPECT_EQ(folder_names(other.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Rows, TakenAway, ::testing::ValuesIn(TAKEN_CASES),
                         [](const ::testing::TestParamInfo<TakenCase> &info) {
                             // Some ways hold a comma, as in "close,limit3", which GoogleTest does
                             // not accept in a name.
                             return case_name(std::string(info.param.way) + "_then_" +
                                              info.param.after);
                         });

struct EndedEarlyCase {
    const char *program;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

// The plugin gives the same single line with -v, since there are no answers to detail. The reports
// differ from those of a timeout in the duration: the JSON has null and the metrics leave the
// family out, because no limit was reached that could stand for it.
const EndedEarlyCase ENDED_EARLY_CASES[] = {
    {"check_quorvex",
     {},
     "QUORVEX UNKNOWN - plugin ended early (exit called during the probe)\n",
     "",
     3},
    {"check_quorvex",
     {"-v"},
     "QUORVEX UNKNOWN - plugin ended early (exit called during the probe)\n",
     "",
     3},
    {"qvstat", {"--format", "prometheus"}, METRICS_ENDED_EARLY, "", 0},
    {"qvstat",
     {"--format", "json"},
     R"({"up":false,"status":{"outcome":"ended_early","result":null,"state":null},"kernel":null,)"
     R"("display":{"outcome":"ended_early","primary_rc":null,"secondary_rc":null},"links":null,)"
     R"("sessions":null,"session_lists":{"outcome":"ended_early","result":null,)"
     R"("sessions_3270":null,"sessions_5250":null,"sessions_missing":null},)"
     R"("probe_duration_seconds":null})"
     "\n",
     "",
     0},
    {"qvstat",
     {},
     "status    ended early\n"
     "kernel    -\n"
     "display   ended early\n"
     "links     -\n"
     "sessions  -\n",
     "",
     0},
    {"qvstat",
     {"--value", "kernel"},
     "",
     "qvstat: probe ended early (exit called during the probe)\n",
     3},
};

// An exit() from a library, on its own thread or on the probe's, at load or in an entry, is never
// read as a run that succeeded: the plugin says UNKNOWN and why, qvstat reports a probe that
// ended early.
TEST(EndedEarly, NeverReadsAsSuccess) {
    qvtest::Subsystem subsystem;
    load(subsystem, two_links());
    // Two ways, two entries and six rows make 24 runs over one subsystem; the runs leave its state
    // as it was, so it is loaded once.
    for (const char *way : {"exit", "exitcall"})
        for (const char *entry : {"status", "init"})
            for (const EndedEarlyCase &row : ENDED_EARLY_CASES) {
                qvtest::Outcome outcome = subsystem.run(row.program, row.args, hanging(way, entry));
                // The same row runs four times, so the message has to name the way and the entry
                // as well as the program.
                std::string where = std::string(row.program) + " " + way + " in " + entry;
                EXPECT_EQ(outcome.out, row.out) << where;
                EXPECT_EQ(outcome.err, row.err) << where;
                EXPECT_EQ(outcome.status, row.status) << where;
            }
}

// An exit() made while the watchdog is replacing the file waits for it: the file holds the
// timed-out report, and no temporary is left beside it.
TEST(EndedEarly, AnExitDuringTheWatchdogsWriteWaitsForIt) {
    qvtest::Subsystem subsystem;
    load(subsystem, two_links());
    qvtest::Scratch folder;
    std::string file = folder / "quorvex.prom";
    qvtest::write_file(file, OLD_REPORT);
    qvtest::Env env = hanging("hang", "status");
    // The loader searches preloaded libraries in the order listed, so what HELD_RENAME defines
    // comes before HUNG_ENTRIES. This relies on LD_PRELOAD being the first setting that hanging
    // returns.
    env[0].second = std::string(HELD_RENAME) + ":" + HUNG_ENTRIES;
    env.push_back({"QVHELD_EXIT", "1"});
    qvtest::Outcome outcome = subsystem.run(
        "qvstat", {"--format", "prometheus", "--output", file, "--timeout", LIMIT}, env);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(qvtest::read_file(file), METRICS_TIMED_OUT);
    EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{"quorvex.prom"});
}

struct HeldOutputCase {
    const char *program;
    std::vector<std::string> args;
    const char *after;
    std::string out;
    int status;
};

// A child of a library's keeps every descriptor it inherits: the caller's output must not be
// among them, or the caller reads until the child ends. The child here never does; the run's
// deadline is far beyond what the programs need.
TEST(HeldOutput, ALibrarysChildCannotHoldTheCallersOutput) {
    // Each program is tried both with a probe that hangs until its limit and with one that
    // returns, since the two end along different paths and either could leave the output open in
    // the child.
    const HeldOutputCase cases[] = {
        {"check_quorvex",
         {"-t", LIMIT},
         "hang",
         "QUORVEX UNKNOWN - plugin timed out (timeout 0.3s)\n",
         3},
        {"check_quorvex",
         {},
         "return",
         "QUORVEX OK - kernel started, 2 links, 10 sessions | 'links'=2;;;0;65535 "
         "'sessions'=10;;;0;65535 time=Ts;;;0\n",
         0},
        {"qvstat", {"--format", "prometheus", "--timeout", LIMIT}, "hang", METRICS_TIMED_OUT, 0},
        {"qvstat", {"--value", "links"}, "return", "2\n", 0},
    };
    qvtest::Subsystem subsystem;
    load(subsystem, two_links());
    for (const HeldOutputCase &row : cases) {
        qvtest::Scratch marks;
        std::string mark = marks / "child";
        qvtest::Options options;
        // The runs go through qvtest::run to set their own deadline, so QVPATH is added by hand;
        // subsystem.run is not involved.
        options.env = hanging("child", "status");
        options.env.insert(
            options.env.end(),
            {{"QVPATH", subsystem.dir()}, {"QVHUNG_AFTER", row.after}, {"QVHUNG_MARK", mark}});
        // Ten seconds against a limit of 0.3: reaching it means the caller was still waiting for
        // the end of the output, not that the machine was slow.
        options.timeout = std::chrono::milliseconds(10000);
        qvtest::Outcome outcome = qvtest::run(row.program, row.args, options);
        EXPECT_FALSE(outcome.timed_out) << row.program << " " << row.after;
        // Just the plugin's OK line has a time figure to replace. The program's name is compared
        // as a string_view because == on two char pointers would compare addresses.
        std::string out = row.program == std::string_view("check_quorvex") && row.status == 0
                              ? without_time(outcome.out)
                              : outcome.out;
        EXPECT_EQ(out, row.out) << row.program << " " << row.after;
        EXPECT_EQ(outcome.status, row.status) << row.program << " " << row.after;
        // The mark shows that the child was really started; without that check the test could pass
        // with nothing holding the output. It also has to exist before its content is turned into
        // a number.
        ASSERT_TRUE(std::filesystem::exists(mark));
        // The file holds the child's process id. The child does not end by itself, so it would
        // otherwise outlive the test.
        kill(std::stoi(qvtest::read_file(mark)), SIGKILL);
    }
}

// A timer that cannot be started is reported with the reason the system gave.
TEST(Timer, AFailedStartSaysWhy) {
    qvtest::Subsystem subsystem;
    load(subsystem, two_links());
    // Makes the start of the timer's thread fail. The expected reason is the system's text for
    // EAGAIN, the error a thread creation gives when resources are short.
    qvtest::Env fault = {{"QVHOST_FAULTS", "start_thread"}};
    qvtest::Outcome plugin = subsystem.run("check_quorvex", {}, fault);
    EXPECT_EQ(plugin.out, "QUORVEX UNKNOWN - cannot start the plugin's timer: Resource temporarily "
                          "unavailable\n");
    EXPECT_EQ(plugin.err, "");
    EXPECT_EQ(plugin.status, 3);
    qvtest::Scratch folder;
    std::string file = folder / "quorvex.prom";
    // Once for standard output and once for a file: without a timer the probe must not begin, as
    // nothing could end it, so neither destination receives a report.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, std::vector<std::string>{"--output", file}}) {
        qvtest::Outcome report = subsystem.run("qvstat", args, fault);
        EXPECT_EQ(report.out, "");
        EXPECT_EQ(report.err, "qvstat: cannot start the probe's timer: Resource temporarily "
                              "unavailable\n");
        EXPECT_EQ(report.status, 1);
    }
    EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{});
}

// --- The metrics file ----------------------------------------------------------------------

qvtest::Options held_options(const qvtest::Subsystem &subsystem, const std::string &mark) {
    // Settings for a writer that is stopped around its rename and creates the mark when it gets
    // there. The mark belongs in another folder than the report, or it would count among the files
    // found there.
    qvtest::Options options;
    options.env = {{"QVPATH", subsystem.dir()},
                   {"LD_PRELOAD", HELD_RENAME},
                   {"QVHELD_MARK", mark},
                   {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    return options;
}

struct KillCase {
    const char *name;
    int signal;
    size_t left_beside; // temporaries left by the killed run
};

// SIGTERM, SIGINT and SIGHUP can be handled, so the writer still removes its temporary. For
// SIGKILL the one file left is expected, and the next run is what clears it.
const KillCase KILL_CASES[] = {
    {"SIGTERM", SIGTERM, 0},
    {"SIGINT", SIGINT, 0},
    {"SIGHUP", SIGHUP, 0},
    // Nothing can run at SIGKILL: the temporary stays until the next run that succeeds.
    {"SIGKILL", SIGKILL, 1},
};

void PrintTo(const KillCase &row, std::ostream *out) {
    *out << row.name;
}

class Killed : public ::testing::TestWithParam<KillCase> {};

// Ended at the worst moment, with the report whole in a temporary that has a name: the old file
// stays as it was, and nothing is left beside it.
TEST_P(Killed, LeavesNoTemporaryBehind) {
    const KillCase &row = GetParam();
    qvtest::Subsystem subsystem;
    load(subsystem, two_links());
    qvtest::Scratch folder;
    std::string file = folder / "quorvex.prom";
    qvtest::write_file(file, "old report\n");
    qvtest::Scratch marks;
    std::string mark = marks / "held";
    // Declared outside the block so that the status is still there once the writer object is gone,
    // before the folder is looked at.
    int status;
    {
        qvtest::Background writer("qvstat", {"--format", "prometheus", "--output", file},
                                  held_options(subsystem, mark));
        // Waits for the mark instead of sleeping for a fixed time. A signal sent earlier could
        // arrive before the temporary has its name, and the test would then pass without meeting
        // the case.
        ASSERT_TRUE(qvtest::eventually([&] { return std::filesystem::exists(mark); },
                                       std::chrono::milliseconds(2500)));
        // The old report and the temporary: proof that the signal is sent at the intended moment.
        ASSERT_EQ(folder_names(folder.path()).size(), 2u);
        kill(writer.pid(), row.signal);
        status = writer.wait();
    }
    // The shell's way of giving a death by signal: SIGTERM is 15 and gives 143, SIGKILL is 9 and
    // gives 137. The caller can so tell an interrupted run from a failed one.
    EXPECT_EQ(status, 128 + row.signal);
    EXPECT_EQ(qvtest::read_file(file), "old report\n");
    // The old report plus what may remain: 1 + 0 for the signals that can be handled, 1 + 1 after
    // SIGKILL.
    EXPECT_EQ(folder_names(folder.path()).size(), 1 + row.left_beside);

    // The next run that succeeds leaves the file alone beside nothing.
    ASSERT_EQ(subsystem.run("qvstat", {"--format", "prometheus", "--output", file}).status, 0);
    EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{"quorvex.prom"});
    // The simulated kernel is started here, hence the variant of the expected metrics with state
    // 2.
    EXPECT_EQ(without_duration(qvtest::read_file(file)), METRICS_UP_STARTED);
}

INSTANTIATE_TEST_SUITE_P(Signals, Killed, ::testing::ValuesIn(KILL_CASES),
                         [](const ::testing::TestParamInfo<KillCase> &info) {
                             return std::string(info.param.name);
                         });

// The clean-up takes only what no running writer holds: a second writer beside one that is busy
// with its temporary leaves that temporary alone.
TEST(Qvstat, CleanUpSparesARunningWritersTemporary) {
    qvtest::Subsystem subsystem;
    load(subsystem, two_links());
    qvtest::Scratch folder;
    std::string busy_file = folder / "busy.prom";
    std::string file = folder / "quorvex.prom";
    qvtest::Scratch marks;
    std::string mark = marks / "held";
    // Writes to another name in the same folder and is held there, so its temporary is still in
    // use while the second run does its clean-up.
    qvtest::Background busy("qvstat", {"--format", "prometheus", "--output", busy_file},
                            held_options(subsystem, mark));
    ASSERT_TRUE(qvtest::eventually([&] { return std::filesystem::exists(mark); },
                                   std::chrono::milliseconds(2500)));
    std::vector<std::string> before = folder_names(folder.path());
    // One entry: the temporary. busy.prom does not exist yet, because the held rename is what
    // would create it.
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(before[0].rfind(".qvstat-", 0), 0u) << before[0];

    ASSERT_EQ(subsystem.run("qvstat", {"--format", "prometheus", "--output", file}).status, 0);
    // The list is sorted, and a dot comes before letters, so the temporary is first. The same name
    // as before shows it was left alone and not replaced by another.
    EXPECT_EQ(folder_names(folder.path()), (std::vector<std::string>{before[0], "quorvex.prom"}));
    kill(busy.pid(), SIGTERM);
    EXPECT_EQ(busy.wait(), 128 + SIGTERM);
    // The busy writer removes its own temporary when it is ended, and busy.prom was never made, so
    // the second report is the one file left.
    EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{"quorvex.prom"});
}

// Every name the file system takes is a name qvstat writes: the temporary's name does not grow
// with it. One byte more than the system allows is refused by the system.
TEST(Qvstat, OutputTakesEveryLegalFileName) {
    qvtest::Subsystem subsystem;
    load(subsystem, two_links());
    // The long lengths lie close to the limit of 255 bytes. A temporary named after the file with
    // an ending added would pass it: 8 more bytes on 248 already make 256.
    for (size_t length : {1u, 247u, 248u, 250u, 254u, 255u}) {
        qvtest::Scratch folder;
        // The last byte differs from the rest, so a name that was cut short on the way would not
        // equal the one expected in the folder. For length 1 the name is just x.
        std::string name(length - 1, 'm');
        name += 'x';
        std::string file = folder / name;
        qvtest::Outcome written =
            subsystem.run("qvstat", {"--format", "prometheus", "--output", file});
        EXPECT_EQ(written.err, "") << length;
        EXPECT_EQ(written.status, 0) << length;
        EXPECT_EQ(without_duration(qvtest::read_file(file)), METRICS_UP_STARTED) << length;
        EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{name});
    }
    qvtest::Scratch folder;
    std::string file = folder / std::string(256, 'm');
    // The default table is enough here, since the refusal concerns the name and not the format.
    qvtest::Outcome refused = subsystem.run("qvstat", {"--output", file});
    EXPECT_EQ(refused.err, "qvstat: cannot write " + file + ": File name too long\n");
    EXPECT_EQ(refused.status, 1);
    // A refused name must not leave a temporary behind either.
    EXPECT_TRUE(folder_names(folder.path()).empty());
}

} // namespace
} // namespace tallies_test

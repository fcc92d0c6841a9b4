// qvstat and check_quorvex over the simulated subsystem: every state a probe can meet, the
// figures reported or left out, the plugin's words, thresholds and exit codes, and the metrics
// file written in place.
#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>

#include "tests/tallies/tally_support.h"

namespace tallies_test {
namespace {

using nlohmann::json;

// The probe's duration is the one figure that changes from run to run: checked for its form,
// then replaced by D.
std::string without_duration(const std::string &out) {
    static const std::regex duration("(probe_duration_seconds\"?:? ?)[0-9]+\\.[0-9]{6}");
    std::string replaced = std::regex_replace(out, duration, "$1D");
    EXPECT_NE(replaced, out) << "no duration in: " << out;
    return replaced;
}

json started_with(json state) {
    state["kernel"] = {{"state", 2}};
    return state;
}

// Two links, 7 and 3 sessions.
json two_links(uint32_t kernel_state = 2) {
    json state = links_state(
        {{"LINK01", 0, 7, "NET.P1", 0, false, 1}, {"LINK02", 0, 3, "NET.P2", 0, false, 1}});
    state["kernel"] = {{"state", kernel_state}};
    return state;
}

// Two links, and the status query answering so.
json two_links_answering(const json &kernel) {
    json state = two_links();
    state["kernel"] = kernel;
    return state;
}

json with_display(json state, const json &answer) {
    state["display_script"] = json::array({answer});
    return state;
}

constexpr char up_figures[] = R"({"outcome":"answered","primary_rc":0,"secondary_rc":0},)"
                              R"("links":2,"sessions":10,)";
constexpr char no_figures[] = R"("links":null,"sessions":null,)";

struct StateCase {
    const char *name;
    json state; // null: no state file at all, a subsystem that is not there
    std::string json_out;
    const char *plugin_out;
    int plugin_status;
};

std::string kernel_json(const char *outcome, int rc, const char *state, const char *word) {
    return std::string(R"({"up":)") + (word ? "true" : "false") + R"(,"status":{"outcome":")" +
           outcome + R"(","result":)" + std::to_string(rc) + R"(,"state":)" + state +
           R"(},"kernel":)" + (word ? std::string("\"") + word + "\"" : "null") + R"(,"display":)";
}

const std::string tail = R"("probe_duration_seconds":D})"
                         "\n";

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
         R"({"outcome":"failed","primary_rc":1264,"secondary_rc":0},)" + no_figures + tail,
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

void PrintTo(const StateCase &row, std::ostream *out) {
    *out << row.name;
}

class States : public ::testing::TestWithParam<StateCase> {};

void set_up(const qvtest::Subsystem &subsystem, const json &state) {
    if (state.is_null())
        std::filesystem::remove(subsystem.dir() + "/qvsim.json");
    else
        load(subsystem, state);
}

TEST_P(States, QvstatAndThePluginReportTheSameAnswers) {
    const StateCase &row = GetParam();
    qvtest::Subsystem subsystem;
    set_up(subsystem, row.state);

    qvtest::Outcome report = subsystem.run("qvstat", {"--format", "json"});
    EXPECT_EQ(without_duration(report.out), row.json_out);
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.err, "");

    qvtest::Outcome plugin = subsystem.run("check_quorvex");
    EXPECT_EQ(plugin.out, row.plugin_out);
    EXPECT_EQ(plugin.status, row.plugin_status);
    EXPECT_EQ(plugin.err, "");
}

INSTANTIATE_TEST_SUITE_P(Rows, States, ::testing::ValuesIn(STATE_CASES),
                         [](const ::testing::TestParamInfo<StateCase> &info) {
                             return case_name(info.param.name);
                         });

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
    "# HELP quorvex_query_success Whether each query of the probe succeeded.\n"
    "# TYPE quorvex_query_success gauge\n"
    "quorvex_query_success{query=\"status\"} 1\n"
    "quorvex_query_success{query=\"display\"} 1\n"
    "# HELP quorvex_links Links the subsystem reports.\n"
    "# TYPE quorvex_links gauge\n"
    "quorvex_links 2\n"
    "# HELP quorvex_sessions Sessions on the subsystem's links.\n"
    "# TYPE quorvex_sessions gauge\n"
    "quorvex_sessions 10\n"
    "# HELP quorvex_probe_duration_seconds Time the probe's queries took.\n"
    "# TYPE quorvex_probe_duration_seconds gauge\n"
    "quorvex_probe_duration_seconds D\n";

const char METRICS_DOWN[] = "# HELP quorvex_up Whether the subsystem answered the status query.\n"
                            "# TYPE quorvex_up gauge\n"
                            "quorvex_up 0\n"
                            "# HELP quorvex_query_success Whether each query of the probe "
                            "succeeded.\n"
                            "# TYPE quorvex_query_success gauge\n"
                            "quorvex_query_success{query=\"status\"} 0\n"
                            "quorvex_query_success{query=\"display\"} 0\n"
                            "# HELP quorvex_probe_duration_seconds Time the probe's queries "
                            "took.\n"
                            "# TYPE quorvex_probe_duration_seconds gauge\n"
                            "quorvex_probe_duration_seconds D\n";

TEST(Qvstat, MetricsLeaveOutWhatTheQueriesDidNotGive) {
    qvtest::Subsystem subsystem;
    load(subsystem, two_links(1));
    qvtest::Outcome up = subsystem.run("qvstat", {"--format", "prometheus"});
    EXPECT_EQ(without_duration(up.out), METRICS_UP);
    EXPECT_EQ(up.status, 0);

    std::filesystem::remove(subsystem.dir() + "/qvsim.json");
    qvtest::Outcome down = subsystem.run("qvstat", {"--format", "prometheus"});
    EXPECT_EQ(without_duration(down.out), METRICS_DOWN);
    EXPECT_EQ(down.status, 0);
}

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
    qvtest::write_file(file, "old contents\n");
    qvtest::Outcome written = subsystem.run("qvstat", {"--format", "prometheus", "--output", file});
    EXPECT_EQ(written.out, "");
    EXPECT_EQ(written.err, "");
    EXPECT_EQ(written.status, 0);
    EXPECT_EQ(without_duration(qvtest::read_file(file)), METRICS_UP);
    // Nothing is left beside it, and a collector running as another user may read it.
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder.path()))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_NE(info.st_mode & S_IROTH, 0u);
}

const std::string USAGE = "usage: qvstat [--format text|json|prometheus] [--output FILE]\n"
                          "       qvstat --value kernel|links|sessions\n";

struct FailureCase {
    std::vector<std::string> args;
    std::string err;
    int status;
};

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
        EXPECT_EQ(outcome.out, "") << row.args[0];
        EXPECT_EQ(outcome.err, row.err);
        EXPECT_EQ(outcome.status, row.status);
    }
}

struct ValueCase {
    json state; // null: a subsystem that is not there
    const char *figure;
    const char *out;
    const char *err;
    int status;
};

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
        qvtest::Subsystem subsystem;
        set_up(subsystem, row.state);
        qvtest::Outcome outcome = subsystem.run("qvstat", {"--value", row.figure});
        EXPECT_EQ(outcome.out, row.out) << row.figure;
        EXPECT_EQ(outcome.err, row.err) << row.figure;
        EXPECT_EQ(outcome.status, row.status) << row.figure;
    }
}

TEST(Qvstat, FullStandardOutputIsAFailure) {
    qvtest::Subsystem subsystem;
    load(subsystem, two_links());
    qvtest::Outcome outcome =
        qvtest::run("/bin/sh", {"-c", qvtest::program("qvstat") + " >/dev/full"}, [&] {
            qvtest::Options options;
            options.env = {{"QVPATH", subsystem.dir()}};
            return options;
        }());
    EXPECT_EQ(outcome.err, "qvstat: cannot write standard output: No space left on device\n");
    EXPECT_EQ(outcome.status, 1);
}

struct ThresholdCase {
    std::vector<std::string> args;
    const char *out; // against 2 links and 10 sessions
    int status;
};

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
    std::string expected = row.out;
    if (row.status == 3)
        expected += "Usage: check_quorvex [-w SESSIONS[,LINKS]] [-c SESSIONS[,LINKS]] [--sessions "
                    "LETTERS]\n                     [-t SECONDS] [-h] [-V]\n";
    EXPECT_EQ(plugin.out, expected);
    EXPECT_EQ(plugin.status, row.status);
}

INSTANTIATE_TEST_SUITE_P(Rows, Thresholds, ::testing::ValuesIn(THRESHOLD_CASES));

struct SessionCase {
    json lists; // merged into the state
    const char *letters;
    const char *part;
    int status;
};

const json A_AND_B = {{"sessions_3270", {{{"ShortSessionID", "A"}}}},
                      {"sessions_5250", {{{"ShortSessionID", "B"}}}}};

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
        state.update(row.lists);
        load(subsystem, state);
        qvtest::Outcome plugin = subsystem.run("check_quorvex", {"--sessions", row.letters});
        const char *word = row.status == 0 ? "OK" : row.status == 2 ? "CRITICAL" : "UNKNOWN";
        EXPECT_EQ(plugin.out, std::string("QUORVEX ") + word +
                                  " - kernel started, 2 links, 10 sessions, " + row.part +
                                  " | 'links'=2;;;0;65535 'sessions'=10;;;0;65535\n")
            << row.letters;
        EXPECT_EQ(plugin.status, row.status) << row.letters;
    }
}

TEST(Plugin, HelpAndVersionEndUnknown) {
    qvtest::Subsystem subsystem;
    qvtest::Outcome version = subsystem.run("check_quorvex", {"-V"});
    EXPECT_EQ(version.out, "check_quorvex 1.0.0\n");
    EXPECT_EQ(version.status, 3);
    qvtest::Outcome help = subsystem.run("check_quorvex", {"--help"});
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
    qvtest::Outcome plugin =
        subsystem.run("check_quorvex", {"-t", "1"}, {{"LD_LIBRARY_PATH", HUNG_LIB_DIR}});
    EXPECT_EQ(plugin.out, "QUORVEX UNKNOWN - plugin timed out (timeout 1s)\n");
    EXPECT_EQ(plugin.status, 3);
}

} // namespace
} // namespace tallies_test

// qvratio, the timer of the run-time benchmarks: its report, the usage and the runs it refuses to
// make a figure of, the order and processors it runs the commands in, its check of the reference
// against itself, the settings it gives each command, and the peak memory it reports.
#include "tests/support/process.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <regex>
#include <sched.h>

namespace {

using qvtest::Outcome;

// Runs of a few rounds on a busy machine stray far from each other; the check of the reference
// against itself is taken as far as the case needs, and tested on its own below.
Outcome qvratio(std::vector<std::string> args, const char *tolerance = "1000") {
    qvtest::Options options;
    options.unset = {"QVRATIO_A", "QVRATIO_B"};
    args.insert(args.begin(), {"--tolerance", tolerance});
    return qvtest::run("qvratio", args, options);
}

// Two commands timed side by side: the report's three lines, and the usage it refuses.
TEST(Qvratio, TimesTwoCommandsAndRefusesBadUsage) {
    Outcome timed = qvratio({"--runs", "5", "--warmup", "1", "--env", "A=1", "--", "/bin/sh", "-c",
                             "test \"$A\" = 1", "--", "/bin/true"});
    EXPECT_EQ(timed.status, 0) << timed.err;
    EXPECT_TRUE(std::regex_match(
        timed.out, std::regex("median +[0-9]+\\.[0-9] us  /bin/sh -c test \"\\$A\" = 1\n"
                              "median +[0-9]+\\.[0-9] us  /bin/true\n"
                              "self ratio [0-9]+\\.[0-9]{3} \\([0-9]+ refused\\)\n"
                              "median ratio [0-9]+\\.[0-9]{3} \\(5 runs each\\)\n")))
        << timed.out;
    // A command killed by a signal spoils the figure: no result.
    Outcome killed =
        qvratio({"--runs", "2", "--", "/bin/sh", "-c", "kill -9 $$", "--", "/bin/true"});
    EXPECT_EQ(killed.status, 1);
    EXPECT_EQ(killed.out, "");
    for (const auto &args : std::vector<std::vector<std::string>>{
             {},
             {"--", "/bin/true"},
             {"--runs", "0", "--", "/bin/true", "--", "/bin/true"},
             {"--runs", "x", "--", "/bin/true", "--", "/bin/true"},
             {"--env", "NOEQUALS", "--", "/bin/true", "--", "/bin/true"},
             {"--", "/bin/true", "--", "/bin/true", "--", "/bin/true"},
             {"--", "--", "/bin/true"},
             {"--cpus", "x", "--", "/bin/true", "--", "/bin/true"},
             {"--cpus", "3-1", "--", "/bin/true", "--", "/bin/true"},
             {"--cpus", "1,", "--", "/bin/true", "--", "/bin/true"},
             {"--tolerance", "-0.1", "--", "/bin/true", "--", "/bin/true"},
             {"--tolerance", "x", "--", "/bin/true", "--", "/bin/true"},
             {"--tries", "0", "--", "/bin/true", "--", "/bin/true"},
             {"--runs"}}) {
        Outcome bad = qvratio(args);
        EXPECT_EQ(bad.status, 2) << args.size();
        EXPECT_EQ(bad.out, "");
        EXPECT_EQ(bad.err.rfind("qvratio: ", 0), 0u) << bad.err;
    }
}

// A spoilt run gives no figure: exit status 1, one line on standard error, nothing on standard
// output.
TEST(QvratioRefuses, RunsThatCannotMakeAFigure) {
    qvtest::Scratch scratch;
    qvtest::write_file(scratch / "unloadable", "#!/bin/sh\nexit 127\n");
    std::filesystem::permissions(scratch / "unloadable", std::filesystem::perms::owner_all);
    struct Case {
        const char *name;
        std::vector<std::string> first;
        std::string err;
    };
    std::string ran = scratch / "ran";
    const Case cases[] = {
        {"not loadable",
         {scratch / "unloadable"},
         "qvratio: " + scratch / "unloadable" + ": could not be loaded (exit status 127)\n"},
        {"status changes",
         {"/bin/sh", "-c", "test -e " + ran + " && exit 3; touch " + ran},
         "qvratio: /bin/sh: exit status 3, the first run's was 0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--runs", "3", "--warmup", "0", "--"};
        args.insert(args.end(), c.first.begin(), c.first.end());
        args.insert(args.end(), {"--", "/bin/true"});
        Outcome result = qvratio(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
    // Failing alike every time is a figure of its own.
    Outcome alike = qvratio({"--runs", "3", "--", "/bin/false", "--", "/bin/true"});
    EXPECT_EQ(alike.status, 0) << alike.err;
}

// A setting that reached the wrong command, or missed its own, ends that command by a signal,
// which spoils the run.
TEST(QvratioSettings, EachCommandGetsItsOwnOverTheSharedOnes) {
    Outcome result = qvratio(
        {"--runs", "3", "--env", "QVRATIO_A=0", "--", "QVRATIO_A=1", "/bin/sh", "-c",
         "test \"$QVRATIO_A\" = 1 && test -z \"${QVRATIO_B:-}\" || kill -9 $$", "--", "QVRATIO_B=2",
         "/bin/sh", "-c", "test \"$QVRATIO_B\" = 2 && test \"$QVRATIO_A\" = 0 || kill -9 $$"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
}

// The peak lines follow the times, in the commands' order; a command that holds more memory shows
// more.
TEST(QvratioPeak, ReportedPerCommandWhenAskedFor) {
    // dd reads into one 32 MiB buffer.
    Outcome result =
        qvratio({"--runs", "3", "--warmup", "0", "--peak", "--", "/bin/dd", "if=/dev/zero",
                 "of=/dev/null", "bs=32M", "count=1", "status=none", "--", "/bin/true"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(
        result.out, found,
        std::regex("\npeak +([0-9]+) KiB  /bin/dd [^\n]*\npeak +([0-9]+) KiB  /bin/true\n")))
        << result.out;
    EXPECT_GT(std::stol(found[1]), std::stol(found[2]) + 16384) << result.out;
}

// Each command runs first, second and third in a round equally often over six rounds, not always
// in the same place: a timer that ran one side first every time gave that side the bias of
// whatever the previous run left behind.
TEST(QvratioOrder, EachCommandTakesEveryPlaceInTurn) {
    qvtest::Scratch scratch;
    std::string trace = scratch / "trace";
    Outcome result = qvratio({"--runs", "6", "--warmup", "0", "--", "/bin/sh", "-c",
                              "printf a >>" + trace, "--", "/bin/sh", "-c", "printf b >>" + trace});
    ASSERT_EQ(result.status, 0) << result.err;
    std::string letters = qvtest::read_file(trace);
    ASSERT_EQ(letters.size(), 18u) << letters;
    // The first command once in every round, at each of the three places twice.
    int places[3] = {};
    for (size_t round = 0; round < 6; ++round) {
        std::string three = letters.substr(round * 3, 3);
        ASSERT_EQ(std::count(three.begin(), three.end(), 'a'), 1) << letters;
        ++places[three.find('a')];
    }
    EXPECT_EQ(places[0], 2) << letters;
    EXPECT_EQ(places[1], 2) << letters;
    EXPECT_EQ(places[2], 2) << letters;
}

// --cpus holds both commands to the same processors; a command that finds itself elsewhere ends
// by a signal, which spoils the run.
TEST(QvratioCpus, BothCommandsRunOnTheProcessorsGiven) {
    std::string check =
        "grep -q '^Cpus_allowed_list:[[:space:]]*0$' /proc/self/status || kill -9 $$";
    Outcome result = qvratio(
        {"--runs", "3", "--cpus", "0", "--", "/bin/sh", "-c", check, "--", "/bin/sh", "-c", check});
    EXPECT_EQ(result.status, 0) << result.err;
    // Without the setting the commands keep the processors this test runs on.
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    if (CPU_COUNT(&set) > 1) {
        Outcome free = qvratio({"--runs", "1", "--", "/bin/sh", "-c", check, "--", "/bin/true"});
        EXPECT_EQ(free.status, 1);
    }
}

// A reference that does not time like itself gives no figure: every call of --tries is refused,
// each told on standard error, and the exit status is 3. This one sleeps on every second run, so
// that of its two runs in a round one is slow.
TEST(QvratioSelfCheck, RefusesAReferenceThatStraysFromItself) {
    qvtest::Scratch scratch;
    std::string flag = scratch / "flag";
    std::string unsteady =
        "if [ -e " + flag + " ]; then rm " + flag + "; sleep 0.02; else touch " + flag + "; fi";
    Outcome refused = qvratio({"--runs", "4", "--warmup", "0", "--tries", "2", "--", "/bin/true",
                               "--", "/bin/sh", "-c", unsteady},
                              "0.02");
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(std::regex_match(
        refused.err, std::regex("qvratio: refused call 1 of 2: the second command against itself "
                                "gave [0-9]+\\.[0-9]{3}, off 1\\.00 by more than 0\\.020\n"
                                "qvratio: refused call 2 of 2: [^\n]*\n")))
        << refused.err;
}

} // namespace

// readyhold run against the simulated subsystem on the virtual clock. The pauses are traced into
// the call log itself, so one file shows every query and pause in the order they happened.
#include "tests/support/process.h"
#include "tests/support/subsystem.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs readyhold as a child process and compares its complete output, exit status and order of
// queries and pauses with what is expected. A Case holds one run: its state text goes through
// Subsystem into a directory of its own, readyhold() starts the program there, and events() turns
// the resulting log into a short string of letters. Small helpers such as waiting_up_to() and
// listing() build the expected output and the state. The tests after the tables replace the kernel
// query library, close the standard descriptors, or run on the real clock over a terminal and a
// pipe.
const std::string usage = "readyhold 2.0\r\n"
                          "\r\n"
                          "  Available options:\r\n"
                          "    -s sessionlist\r\n"
                          "       to wait for specific sessions to be available\r\n"
                          "       ex:  -s abcdefgh   to wait for sessions a thru h\r\n"
                          "    -t timeout\r\n"
                          "       to wait only timeout seconds for a session; the timer applies\r\n"
                          "       to each session in the -s option\r\n"
                          "       ex:  -t 60         to wait up to 60 seconds for each session\r\n"
                          "    -w timeout\r\n"
                          "       to wait only timeout seconds for Quorvex\r\n"
                          "\r\n"
                          "Waiting for Quorvex";

qvtest::Options environment(qvtest::Env env) {
    qvtest::Options options;
    options.env = std::move(env);
    return options;
}

// Also follows a session that timed out: a missing session changes neither this ending nor exit
// status 0.
const std::string available = "\r\nQuorvex now available\r\n";
// Goes with exit status 8. No line end follows it, unlike the text for a started kernel.
const std::string not_available = "\r\nQuorvex is not available";

std::string times(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += piece;
    return out;
}

// The call log and trace as one letter per line: S a status query, 3 and 5 a services query of
// that list, p a pause of 3000 ms. A call with other arguments than readyhold must pass shows as ?.
std::string events(const std::string &log) {
    std::istringstream lines(log);
    std::string line, out;
    while (std::getline(lines, line)) {
        // Cuts off the result after the arrow, so that the call and its arguments alone are
        // compared. A pause line has no arrow: find gives npos and substr keeps the whole line.
        std::string call = line.substr(0, line.find(" -> "));
        if (call == "QVKQUERYSTATUS service=9 name=000000000000000000")
            out += 'S';
        else if (call == "QVKQUERYSERVICES kind=13 level=2 reserved=0 count=26")
            out += '3';
        else if (call == "QVKQUERYSERVICES kind=14 level=2 reserved=0 count=26")
            out += '5';
        else if (line == "pause 3000")
            out += 'p';
        else
            out += '?';
    }
    // For -t 5 with no session found the string is S35p35p: one status query, then two rounds of
    // both lists with a pause after each.
    return out;
}

// A subsystem directory of its own in the state given (qvsim.json).
struct Subsystem : qvtest::Subsystem {
    explicit Subsystem(const std::string &state) { load(state); }

    // The call log, which readyhold's pauses are traced into.
    std::string log_file() const { return dir() + "/qvsim.log"; }

    qvtest::Outcome readyhold(const std::vector<std::string> &args) const {
        // On the virtual clock the 20000 pauses of the default limit, 60000 seconds in all, need
        // not be sat through. Without the trace path no p would appear in events().
        return run("readyhold", args, {{"QVHOST_CLOCK", "virtual"}, {"QVHOST_TRACE", log_file()}});
    }
};

// The limits come out as numbers of polls. -w gives seconds / 3, rounded down, so 2 gives none, 7
// gives 2 and 98304 gives 32768. -t gives one more than that, so 0 still gives 1, 5 gives 2 and 60
// gives 21. A pause follows each poll that fails, the last one included.
struct Case {
    // Becomes part of the GoogleTest name as it stands, so it may hold letters and digits but no
    // spaces.
    const char *name;
    std::vector<std::string> args;
    // A list whose key ends in _script gives one answer per query in turn; a plain kernel or
    // sessions entry answers the same each time.
    std::string state; // qvsim.json
    // Starts with one dot per kernel poll, directly behind the last words of the usage text.
    std::string tail;  // standard output after the usage text
    // 8 if the kernel was not seen started within the limit. Otherwise 0, also after a session
    // timeout, and with -! whatever the kernel did.
    int status;
    // An empty string means that not even the status query was made, as for -w 2.
    std::string events;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class Runs : public testing::TestWithParam<Case> {};

TEST_P(Runs, WritesPollsAndPausesExactly) {
    const Case &c = GetParam();
    Subsystem qv(c.state);
    qvtest::Outcome done = qv.readyhold(c.args);
    EXPECT_EQ(done.out, usage + c.tail);
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(done.status, c.status);
    // Read after the program has ended, so the log is complete. A changed argument in a query
    // shows up as ? and fails here.
    EXPECT_EQ(events(qv.log()), c.events);
}

// State 2 reads as started and 0 as stopped. One case also passes through 1, which counts as not
// started yet.
const std::string started = R"({"kernel": {"state": 2}})";
const std::string stopped = R"({"kernel": {"state": 0}})";
// The status query leaves the caller's status as it was: 0, as readyhold starts it.
const std::string untouched = R"({"kernel": {"state": 2, "fill": false}})";
// Stopped at the first query, started at the second. This tells limits apart cheaply: with one
// poll allowed the output is one dot and the not-available text, with two or more it is two dots
// and success, without running out the default 20000 polls.
const std::string second_poll = R"({"kernel_script": [{"state": 0}, {"state": 2}]})";

// more is pasted behind the two lists inside the same object, so it has to bring its own leading
// comma, as the services_rc case does.
std::string listing(const std::string &list_3270, const std::string &list_5250,
                    const std::string &more = "") {
    return R"({"kernel": {"state": 2}, "sessions_3270": [)" + list_3270 +
           R"(], "sessions_5250": [)" + list_5250 + "]" + more + "}";
}

// The letter's case is kept. readyhold upper-cases the letters of the -s list but not the entries,
// so an entry "a" is not found by -s a.
std::string id(const char *letter) {
    return std::string(R"({"ShortSessionID": ")") + letter + "\"}";
}

// The wording without a limit, for a -t that is missing, negative or has no digits. The letter is
// passed upper-cased, as readyhold prints it.
std::string waiting(const char *letter) {
    return std::string("\r\n  Waiting for session ") + letter;
}

// seconds is the value as readyhold took it, not as typed: 99999999999 appears as 2147483647, the
// largest signed 32-bit number.
std::string waiting_up_to(const char *seconds, const char *letter) {
    return std::string("\r\n  Waiting up to ") + seconds + " seconds for session " + letter;
}

// Printed after the dots of the session's polls; the run then goes on to its ordinary ending with
// exit status 0.
std::string timed_out(const char *letter) {
    return std::string("\r\n  Timed out waiting for session ") + letter;
}

// The kernel wait: how -w is read and how many polls it gives.
INSTANTIATE_TEST_SUITE_P(
    KernelWait, Runs,
    testing::Values(
        Case{"StartedAtOnce", {}, started, "." + available, 0, "S"},
        Case{"StartedOnFourthPoll",
             {},
             R"({"kernel_script": [{"state": 0}, {"state": 1}, {"state": 0}, {"state": 2}]})",
             "...." + available,
             0,
             "SpSpSpS"},
        Case{"DefaultLimitRunsOut",
             {},
             stopped,
             times(".", 20000) + not_available,
             8,
             times("Sp", 20000)},
        Case{"W0NoQuery", {"-w", "0"}, started, not_available, 8, ""},
        Case{"W1NoQuery", {"-w", "1"}, started, not_available, 8, ""},
        Case{"W2NoQuery", {"-w", "2"}, started, not_available, 8, ""},
        Case{"W3OnePollThenPause", {"-w", "3"}, stopped, "." + not_available, 8, "Sp"},
        Case{"W7TwoPolls", {"-w", "7"}, stopped, ".." + not_available, 8, "SpSp"},
        Case{"W7StartedOnLastPoll", {"-w", "7"}, second_poll, ".." + available, 0, "SpS"},
        Case{"UpperW", {"-W", "3"}, stopped, "." + not_available, 8, "Sp"},
        Case{"LaterWOverrides", {"-w", "3", "-w", "6"}, stopped, ".." + not_available, 8, "SpSp"},
        Case{"LeadingBlanksAndTrailingText",
             {"-w", " \t6x"},
             stopped,
             ".." + not_available,
             8,
             "SpSp"},
        Case{"PlusSign", {"-w", "+6"}, stopped, ".." + not_available, 8, "SpSp"},
        Case{"JoinedValueIgnored", {"-w3"}, second_poll, ".." + available, 0, "SpS"},
        Case{"NoDigitsKeepsDefault", {"-w", "abc"}, second_poll, ".." + available, 0, "SpS"},
        Case{"NoDigitsKeepsEarlierValue",
             {"-w", "3", "-w", "x"},
             second_poll,
             "." + not_available,
             8,
             "Sp"},
        Case{"ValueIsSkipped", {"-w", "-w", "3"}, second_poll, ".." + available, 0, "SpS"},
        Case{"WLastIgnored", {"-w"}, second_poll, ".." + available, 0, "SpS"},
        Case{"NegativeNoPoll", {"-w", "-5"}, started, not_available, 8, ""},
        Case{"BelowInt32NoPoll", {"-w", "-99999999999"}, started, not_available, 8, ""},
        Case{"AboveInt32IsLimit", {"-w", "99999999999"}, second_poll, ".." + available, 0, "SpS"},
        Case{"Above16BitCounter",
             {"-w", "98304"},
             stopped,
             times(".", 32768) + not_available,
             8,
             times("Sp", 32768)},
        Case{"ResultCodeNotLookedAt",
             {},
             R"({"kernel": {"state": 2, "rc": 37}})",
             "." + available,
             0,
             "S"},
        Case{"UntouchedStatusNeverStarts", {"-w", "6"}, untouched, ".." + not_available, 8, "SpSp"},
        Case{"UnknownArgumentsIgnored", {"-x", "w", "3", "--w"}, started, "." + available, 0, "S"}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// The -! switch: the wait is for stopped, and nothing follows it.
INSTANTIATE_TEST_SUITE_P(
    WaitForStop, Runs,
    testing::Values(Case{"ReadsStopped", {"-!"}, stopped, ".", 0, "S"},
                    Case{"StoppedOnSecondPoll",
                         {"-!"},
                         R"({"kernel_script": [{"state": 2}, {"state": 0}]})",
                         "..",
                         0,
                         "SpS"},
                    Case{"UntouchedStatusReadsStopped", {"-!"}, untouched, ".", 0, "S"},
                    Case{"NeverStopped", {"-!", "-w", "9"}, started, "...", 0, "SpSpSp"},
                    Case{"NoPoll", {"-w", "0", "-!"}, started, "", 0, ""},
                    Case{"SessionsNotWaitedFor",
                         {"-t", "5", "-s", "ab", "-!"},
                         R"({"kernel": {"state": 0}, "sessions_3270": [{"ShortSessionID": "A"}]})",
                         ".",
                         0,
                         "S"},
                    Case{"CountsAsValueOfAnotherOption", {"-s", "-!"}, stopped, ".", 0, "S"}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// The session wait, after the kernel reads started on the first poll.
INSTANTIATE_TEST_SUITE_P(
    SessionWait, Runs,
    testing::Values(Case{"OneFoundOneTimesOut",
                         {"-t", "60", "-s", "ab"},
                         listing(R"({"ShortSessionID": "A", "Status": 3})", ""),
                         "." + waiting_up_to("60", "A") + "." + waiting_up_to("60", "B") +
                             times(".", 21) + timed_out("B") + available,
                         0,
                         "S3" + times("35p", 21)},
                    Case{"T0OnePoll",
                         {"-t", "0", "-s", "c"},
                         listing(id("A"), id("B")),
                         "." + waiting_up_to("0", "C") + "." + timed_out("C") + available,
                         0,
                         "S35p"},
                    Case{"T5TwoPolls",
                         {"-t", "5", "-s", "c"},
                         listing("", ""),
                         "." + waiting_up_to("5", "C") + ".." + timed_out("C") + available,
                         0,
                         "S35p35p"},
                    Case{"NegativeTNoLimit",
                         {"-t", "-5", "-s", "a"},
                         R"({"kernel": {"state": 2}, "sessions_3270_script": [{"sessions": []},
                 {"sessions": []}, {"sessions": [{"ShortSessionID": "A"}]}]})",
                         "." + waiting("A") + "..." + available,
                         0,
                         "S35p35p3"},
                    Case{"NoTNoLimit",
                         {"-s", "a"},
                         R"({"kernel": {"state": 2}, "sessions_5250_script": [{"sessions": []},
                 {"sessions": [{"ShortSessionID": "A"}]}]})",
                         "." + waiting("A") + ".." + available,
                         0,
                         "S35p35"},
                    Case{"NoDigitsInTNoLimit",
                         {"-t", "x", "-s", "a"},
                         listing(id("A"), ""),
                         "." + waiting("A") + "." + available,
                         0,
                         "S3"},
                    Case{"TAboveInt32IsLimit",
                         {"-t", "99999999999", "-s", "a"},
                         listing(id("A"), ""),
                         "." + waiting_up_to("2147483647", "A") + "." + available,
                         0,
                         "S3"},
                    Case{"TBelowInt32NoLimit",
                         {"-t", "-99999999999", "-s", "a"},
                         listing(id("A"), ""),
                         "." + waiting("A") + "." + available,
                         0,
                         "S3"},
                    Case{"LettersUpperCased",
                         {"-s", "aB"},
                         listing(id("A"), id("B")),
                         "." + waiting("A") + "." + waiting("B") + "." + available,
                         0,
                         "S335"},
                    Case{"OtherBytesUnchanged",
                         {"-s", "1~"},
                         listing(id("1"), id("~")),
                         "." + waiting("1") + "." + waiting("~") + "." + available,
                         0,
                         "S335"},
                    Case{"LowerCaseEntryDoesNotMatch",
                         {"-t", "0", "-s", "a"},
                         listing(id("a"), id("a")),
                         "." + waiting_up_to("0", "A") + "." + timed_out("A") + available,
                         0,
                         "S35p"},
                    Case{"FoundIn5250Only",
                         {"-t", "9", "-s", "b"},
                         listing(id("A"), id("B")),
                         "." + waiting_up_to("9", "B") + "." + available,
                         0,
                         "S35"},
                    Case{"TwentySixthEntrySearched",
                         {"-t", "0", "-s", "z"},
                         listing(times(id("A") + ",", 25) + id("Z"), ""),
                         "." + waiting_up_to("0", "Z") + "." + available,
                         0,
                         "S3"},
                    // B is still in the 3270 array from the wait for A, past the count of 0
                    // that the next query leaves.
                    Case{"EntriesPastTheCountNotSearched",
                         {"-t", "0", "-s", "ab"},
                         R"({"kernel": {"state": 2}, "sessions_5250": [{"ShortSessionID": "A"}],
                 "sessions_3270_script": [{"sessions": [{"ShortSessionID": "B"}]},
                 {"sessions": []}]})",
                         "." + waiting_up_to("0", "A") + "." + waiting_up_to("0", "B") + "." +
                             timed_out("B") + available,
                         0,
                         "S3535p"},
                    Case{"FailedQueryFindsNothing",
                         {"-t", "0", "-s", "a"},
                         listing(id("A"), id("A"), R"(, "services_rc": 1)"),
                         "." + waiting_up_to("0", "A") + "." + timed_out("A") + available,
                         0,
                         "S35p"},
                    Case{"SLast",
                         {"-t", "3", "-s"},
                         started,
                         "." + std::string("\r\nNo sessions specified for -s option") + available,
                         0,
                         "S"},
                    Case{"EmptyList", {"-s", ""}, started, "." + available, 0, "S"},
                    Case{"TwoListsTAfter",
                         {"-s", "ab", "-s", "c", "-t", "3"},
                         listing(id("A") + "," + id("B"), id("C")),
                         "." + waiting_up_to("3", "A") + "." + waiting_up_to("3", "B") + "." +
                             waiting_up_to("3", "C") + "." + available,
                         0,
                         "S3335"},
                    Case{"UpperOptions",
                         {"-S", "a", "-T", "0"},
                         listing("", ""),
                         "." + waiting_up_to("0", "A") + "." + timed_out("A") + available,
                         0,
                         "S35p"},
                    Case{"ValueOfOnePassIsOptionOfAnother",
                         {"-s", "-t", "5"},
                         listing(id("-"), id("T")),
                         "." + waiting_up_to("5", "-") + "." + waiting_up_to("5", "T") + "." +
                             available,
                         0,
                         "S335"},
                    Case{"ListLooksLikeOption",
                         {"-s", "-s", "a"},
                         listing(id("-"), id("S")),
                         "." + waiting("-") + "." + waiting("S") + "." + available,
                         0,
                         "S335"},
                    Case{"KernelNotStartedNoSessionWait",
                         {"-w", "3", "-s", "a"},
                         stopped,
                         "." + not_available,
                         8,
                         "Sp"}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// A subsystem that reports more entries than the 26 asked for: only 26 are searched.
TEST(Readyhold, SearchesNoMoreThanTwentySixEntries) {
    // The library fills its 26 entries with X and reports 65535, while the wait is for Q. Taking
    // that count as given would carry the search past the 26 entries into whatever lies behind
    // them. With -t 0 there is one poll, which has to end in the timeout.
    qvtest::Outcome done = qvtest::run(
        "readyhold", {"-t", "0", "-s", "q"},
        environment({{"LD_LIBRARY_PATH", OVERCOUNT_LIB_DIR}, {"QVHOST_CLOCK", "virtual"}}));
    EXPECT_EQ(done.out, usage + "." + waiting_up_to("0", "Q") + "." + timed_out("Q") + available);
    EXPECT_EQ(done.status, 0);
}

// A services query that fails leaves entries it never filled: they hold no session, also where
// an earlier wait's lists lay (the second wait for A finds the stack the first one left).
TEST(Readyhold, FailedQueryFindsNoSession) {
    // The first A is found in the library's one good answer. For the second A both queries fail,
    // so an entry still lying in memory must not count as found: one more dot, then the timeout.
    qvtest::Outcome done = qvtest::run(
        "readyhold", {"-t", "0", "-s", "AA"},
        environment({{"LD_LIBRARY_PATH", FAILING_LIB_DIR}, {"QVHOST_CLOCK", "virtual"}}));
    EXPECT_EQ(done.out, usage + "." + waiting_up_to("0", "A") + "." + waiting_up_to("0", "A") +
                            "." + timed_out("A") + available);
    EXPECT_EQ(done.status, 0);
}

// Started with its standard descriptors closed, the program has /dev/null on them before the
// subsystem's library opens its files, so that no output of the program lands in those.
TEST(Readyhold, ClosedStandardDescriptorsGetDevNull) {
    Subsystem qv(stopped);
    // The shell closes descriptors 0 to 2 and then replaces itself through exec, so run.pid() is
    // readyhold's own process. The argument after the script becomes $0, the program's path. No
    // virtual clock is set, so the 3-second pause is real and leaves time to look at the
    // descriptors.
    qvtest::Background run("/bin/sh",
                           {"-c", "exec \"$0\" -w 3 <&- >&- 2>&-", qvtest::program("readyhold")},
                           environment({{"QVPATH", qv.dir()}}));
    // Its one query is logged before the 3-second pause in which it is looked at.
    ASSERT_TRUE(qvtest::eventually([&] {
        return qvtest::read_file(qv.log_file()).find("QVKQUERYSTATUS") != std::string::npos;
    }));
    std::string descriptors;
    for (int fd = 0; fd <= 2; ++fd) {
        // Keeps this text when readlink fails, so a descriptor that is not open shows in the
        // comparison.
        char target[256] = "closed";
        std::string link = "/proc/" + std::to_string(run.pid()) + "/fd/" + std::to_string(fd);
        // readlink adds no terminating zero; one byte is held back for it.
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length >= 0)
            target[length] = 0;
        descriptors += std::to_string(fd) + " " + target + "\n";
    }
    EXPECT_EQ(descriptors, "0 /dev/null\n1 /dev/null\n2 /dev/null\n");
    EXPECT_EQ(run.wait(), 8);
    // The program's output contains this word and the logged calls do not. Opening a file takes
    // the lowest free descriptor, so with 1 still closed the log could have become standard output
    // and received the text.
    EXPECT_EQ(qvtest::read_file(qv.log_file()).find("Quorvex"), std::string::npos);
}

// Real time on a terminal: the pause takes its 3 seconds, and each write shows at once.
TEST(Readyhold, RealPauseOnTerminal) {
    Subsystem qv(stopped);
    std::string path = qvtest::program("readyhold");
    // No QVHOST_CLOCK here, so the pause runs in real time; the trace still records it for the
    // events check at the end.
    std::vector<std::string> env_store{"QVPATH=" + qv.dir(), "QVHOST_TRACE=" + qv.log_file()};
    // These pointers lead into the strings of env_store, which must not change or move before
    // execve has copied them.
    std::vector<char *> envp;
    envp.reserve(env_store.size() + 1);
    for (auto &e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char arg0[] = "readyhold", arg1[] = "-w", arg2[] = "3";
    char *argv[] = {arg0, arg1, arg2, nullptr};

    // The test keeps the master end; O_NOCTTY prevents it from becoming the test's own controlling
    // terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The slave end can be opened only after grantpt and unlockpt.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string terminal = ptsname(master);

    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // In a session of its own the child can take the terminal opened next as its controlling
        // one, apart from the test's.
        setsid();
        int slave = open(terminal.c_str(), O_RDWR);
        termios raw{};
        tcgetattr(slave, &raw);
        // Raw mode turns off output processing. Otherwise the terminal would add a carriage return
        // before each line feed, and the line ends in the expected text would arrive with two.
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        int null_fd = open("/dev/null", O_RDWR);
        // Standard output alone goes to the terminal, so no error text can mix into what the test
        // reads.
        dup2(null_fd, 0);
        dup2(slave, 1);
        dup2(null_fd, 2);
        close(master);
        execve(path.c_str(), argv, envp.data());
        // Reached only when execve fails. _exit leaves the buffers and exit handlers copied from
        // the test alone, and 127 fails the check for 8.
        _exit(127);
    }

    std::string out;
    std::chrono::steady_clock::time_point first_mark{};
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        // Twenty seconds of silence end the loop, well beyond the 3-second pause.
        if (poll(&fd, 1, 20000) <= 0)
            break;
        char chunk[4096];
        ssize_t got = read(master, chunk, sizeof chunk);
        // Once the program's exit closes the last slave descriptor, read on the master fails with
        // EIO on Linux instead of returning 0; either one ends the loop.
        if (got <= 0)
            break;
        out.append(chunk, static_cast<size_t>(got));
        // The comparison is for equality: if the mark arrived together with the final text, it
        // would never hold and the assertion on first_mark would fail.
        if (first_mark == std::chrono::steady_clock::time_point{} && out == usage + ".")
            first_mark = std::chrono::steady_clock::now();
    }
    int status = 0;
    waitpid(pid, &status, 0);
    auto end = std::chrono::steady_clock::now();
    close(master);

    EXPECT_EQ(out, usage + "." + not_available);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 8);
    EXPECT_GE(end - start, 3000ms);
    ASSERT_NE(first_mark, std::chrono::steady_clock::time_point{})
        << "usage and mark not seen alone";
    // One second less than the pause, as slack for the mark being read late.
    EXPECT_GE(end - first_mark, 2000ms) << "the mark came only with the end of the run";
    EXPECT_EQ(events(qv.log()), "Sp");
}

// Through a pipe, as under a service manager: the mark arrives while the first pause still runs,
// not with the end of the run.
TEST(Readyhold, PipeShowsEachWriteAsItIsMade) {
    Subsystem qv(stopped);
    std::string path = qvtest::program("readyhold");
    std::string qvpath = "QVPATH=" + qv.dir();
    // Without QVHOST_CLOCK the pause is real, which leaves time to see the program still running
    // after the mark.
    char *envp[] = {qvpath.data(), nullptr};
    char arg0[] = "readyhold", arg1[] = "-w", arg2[] = "3";
    char *argv[] = {arg0, arg1, arg2, nullptr};
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(pipe_fds[1], 1);
        dup2(null_fd, 2);
        close(pipe_fds[0]);
        execve(path.c_str(), argv, envp);
        _exit(127);
    }
    // The parent has to give up its write end: while one is open, read does not report the end of
    // the output, and the loop would last until the poll timeout.
    close(pipe_fds[1]);

    std::string out;
    bool running_at_mark = false;
    for (;;) {
        pollfd fd{pipe_fds[0], POLLIN, 0};
        if (poll(&fd, 1, 20000) <= 0)
            break;
        char chunk[4096];
        ssize_t got = read(pipe_fds[0], chunk, sizeof chunk);
        if (got <= 0)
            break;
        out.append(chunk, static_cast<size_t>(got));
        // Holds when the dot has arrived and nothing after it. By default stdio keeps output to a
        // pipe until its buffer fills or the program exits, so without a flush everything would
        // come in one piece.
        if (out == usage + ".") {
            int status = 0;
            // With WNOHANG, waitpid returns 0 while the child runs. Had it ended already, this
            // call would collect its status, and the waitpid after the loop would leave the outer
            // status at 0.
            running_at_mark = waitpid(pid, &status, WNOHANG) == 0;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(pipe_fds[0]);

    EXPECT_EQ(out, usage + "." + not_available);
    EXPECT_TRUE(running_at_mark) << "the mark came only with the end of the run";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 8);
}

} // namespace

// The dump unit's wrapper: loggrab run through it keeps its exit status and writes nothing of its
// own, and the wrapper names every failing status in one line on standard error, the journal's
// line for the unit, with the journal's priority in front. An empty console is no failure, one
// that does not answer is; a stop is reported. And console-check, the question the console units
// ask the console.
#include "tests/consolecapture/console.h"
#include "tests/consolecapture/desk.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace {

using qvtest::Desk;
using qvtest::Env;
using qvtest::Outcome;

std::string journal_line(int status, const std::string &meaning, const char *priority = "<3>") {
    return priority + std::string("loggrab-dump: loggrab ended with exit status ") +
           std::to_string(status) + " (" + meaning + ")\n";
}

std::string program_name(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// A child of PARENT running NAME, 0 while there is none.
pid_t child_named(pid_t parent, const std::string &name) {
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                           "/children");
    for (pid_t child = 0; children >> child;)
        if (program_name(child) == name)
            return child;
    return 0;
}

Outcome dump(const Desk &desk, const Env &extra = {}) {
    Env env{{"QVHOST_CLOCK", "virtual"}};
    env.insert(env.end(), extra.begin(), extra.end());
    return qvtest::run(QV_DUMP_WRAPPER, {}, desk.options(env));
}

// Failures loggrab meets for real, before or while it reaches the console.
TEST(DumpWrapper, NamesWhatTheExitStatusMeans) {
    struct Case {
        const char *name;
        bool console;
        Env env;
        int status;
        std::string meaning;
    };
    const Case cases[] = {
        {"no desktop",
         false,
         {{"QVDESKTOP", "/nonexistent/desk.sock"}},
         255,
         "-1: the desktop refused the registration (no desktop running?)"},
        {"no message queue",
         false,
         {{"QVHOST_FAULTS", "msgq_create"}},
         254,
         "-2: the message queue cannot be created"},
        {"no console comes up",
         false,
         {{"QVHOST_FAULTS", "start_program"}},
         253,
         "-3: the console window did not appear within six searches (about six seconds)"},
        {"shared block",
         true,
         {{"QVHOST_FAULTS", "shm_alloc"}},
         250,
         "-6: the shared block cannot be allocated"},
        {"console's process",
         true,
         {{"QVHOST_FAULTS", "win_process"}},
         249,
         "-7: the process owning the console window cannot be determined"},
        {"block not given",
         true,
         {{"QVHOST_FAULTS", "shm_give"}},
         248,
         "-8: the shared block cannot be given to the console's process"},
        {"no QVPATH",
         false,
         {{"QVPATH", ""}},
         246,
         "-10: QVPATH is not set or too long, or MSGCON.TXT is missing, unreadable or empty, or "
         "its title is blank"},
    };
    for (const Case &c : cases) {
        Desk desk;
        auto console = c.console ? qvtest::start_console(desk, "header\nline\n") : nullptr;
        Outcome run = dump(desk, c.env);
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_EQ(run.err, journal_line(c.status, c.meaning)) << c.name;
    }
}

// A dump that did its work says nothing; an empty console, which answers when asked again, is no
// failure and is named at notice priority, and the log stays.
TEST(DumpWrapper, SuccessAndAnEmptyConsole) {
    Desk desk;
    {
        auto console = qvtest::start_console(desk, "header\nalpha\nbeta\n");
        Outcome run = dump(desk);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out + run.err, "");
        EXPECT_EQ(qvtest::read_file(desk.qvpath + "/MSGLOG.TXT"), "alpha beta ");
    }
    Desk empty;
    qvtest::write_file(empty.qvpath + "/MSGLOG.TXT", "kept\r\n");
    auto console = qvtest::start_console(empty, "");
    Outcome run = dump(empty);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              journal_line(251, "-5: the console has no lines; the log was left as it was", "<5>"));
    EXPECT_EQ(qvtest::read_file(empty.qvpath + "/MSGLOG.TXT"), "kept\r\n");
}

// A console that does not answer gives loggrab's 251 as well, once the request timeout is up: the
// wrapper asks it again, and a console that still does not answer fails the unit. A stopped
// console never answers, so the short timeout only shortens the test.
TEST(DumpWrapper, AConsoleThatDoesNotAnswerFails) {
    Desk desk;
    qvtest::write_file(desk.qvpath + "/MSGLOG.TXT", "kept\r\n");
    auto console = qvtest::start_console(desk, "header\nalpha\n");
    ASSERT_EQ(kill(console->pid(), SIGSTOP), 0);
    Outcome run = dump(desk, {{"QVDESKTOP_TIMEOUT", "0.5"}});
    kill(console->pid(), SIGCONT);
    EXPECT_EQ(run.status, 251);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, journal_line(251, "-5: no lines, but the console does not answer: it hangs "
                                         "or has gone; the log was left as it was"));
    EXPECT_EQ(qvtest::read_file(desk.qvpath + "/MSGLOG.TXT"), "kept\r\n");
}

// Signals during a dump, while loggrab waits for a console that does not answer (for the whole
// default request timeout, far beyond the test's steps): a stop of the unit signals the wrapper
// and loggrab alike and is reported before the wrapper ends; a signal that kills loggrab alone is
// named as that signal.
TEST(DumpWrapper, NamesSignalsAndReportsAStop) {
    struct Case {
        int signal;
        bool to_wrapper;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {SIGTERM, true, 143,
         journal_line(143, "ended by SIGTERM; the log was left as it was") +
             "<3>loggrab-dump: stopped by SIGTERM during the dump; it ends with loggrab's exit "
             "status 143\n"},
        {SIGKILL, false, 137, journal_line(137, "killed by SIGKILL")},
        {SIGSEGV, false, 139, journal_line(139, "killed by SIGSEGV")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.signal);
        Desk desk;
        auto console = qvtest::start_console(desk, "header\nalpha\n");
        ASSERT_EQ(kill(console->pid(), SIGSTOP), 0);
        std::string err = desk.scratch / "wrapper.err";
        qvtest::Background wrapper("/bin/sh", {"-c", "exec \"$0\" 2>\"$1\"", QV_DUMP_WRAPPER, err},
                                   desk.options());
        pid_t loggrab = 0;
        // The wrapper has set its traps once loggrab runs.
        ASSERT_TRUE(qvtest::eventually([&] {
            loggrab = child_named(wrapper.pid(), "loggrab");
            return loggrab > 0;
        }));
        // A unit's stop signals every process of its control group: the wrapper and loggrab.
        kill(loggrab, c.signal);
        if (c.to_wrapper)
            kill(wrapper.pid(), c.signal);
        // loggrab restores the console before it ends.
        kill(console->pid(), SIGCONT);
        EXPECT_EQ(wrapper.wait(), c.status);
        EXPECT_EQ(qvtest::read_file(err), c.err);
    }
}

// console-check tells a console that answers (its line count) from one that does not and from
// none at all, and with --wait waits for a console that comes up later.
TEST(ConsoleCheck, TellsAnAnsweringConsoleFromASilentOne) {
    const std::string check =
        std::filesystem::path(QV_DUMP_WRAPPER).parent_path() / "console-check";
    Desk desk;
    Outcome none = qvtest::run(check, {}, desk.options());
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "console-check: no console window\n");

    std::string done = desk.scratch / "waited";
    qvtest::Background waiting("/bin/sh", {"-c", "\"$0\" --wait >\"$1\"", check, done},
                               desk.options());
    auto console = qvtest::start_console(desk, "header\nalpha\nbeta\n");
    EXPECT_EQ(waiting.wait(), 0);
    EXPECT_EQ(qvtest::read_file(done), "3\n");

    Outcome answered = qvtest::run(check, {}, desk.options());
    EXPECT_EQ(answered.status, 0) << answered.err;
    EXPECT_EQ(answered.out, "3\n");

    ASSERT_EQ(kill(console->pid(), SIGSTOP), 0);
    Outcome silent = qvtest::run(check, {}, desk.options({{"QVDESKTOP_TIMEOUT", "0.5"}}));
    kill(console->pid(), SIGCONT);
    EXPECT_EQ(silent.status, 1);
    EXPECT_EQ(silent.out, "");
    EXPECT_EQ(silent.err, "console-check: the console does not answer\n");
}

} // namespace

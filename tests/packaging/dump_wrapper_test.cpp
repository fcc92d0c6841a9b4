// The dump unit's wrapper: loggrab run through it keeps its exit status and writes nothing of its
// own, and the wrapper names every failing status in one line on standard error, the journal's
// line for the unit.
#include "tests/consolecapture/console.h"
#include "tests/consolecapture/desk.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using qvtest::Desk;
using qvtest::Env;
using qvtest::Outcome;

std::string journal_line(int status, const std::string &meaning) {
    return "loggrab-dump: loggrab ended with exit status " + std::to_string(status) + " (" +
           meaning + ")\n";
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

// A dump that did its work says nothing; an empty console, which the unit counts as success, is
// named all the same, and the log stays.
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
    EXPECT_EQ(run.status, 251);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              journal_line(251, "-5: the console has no lines; the log was left as it was"));
    EXPECT_EQ(qvtest::read_file(empty.qvpath + "/MSGLOG.TXT"), "kept\r\n");
}

} // namespace

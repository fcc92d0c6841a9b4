// loggrab end to end: a private desktop, the console program over the simulated subsystem's
// console messages, and the log's bytes compared exactly.
#include "tests/consolecapture/console.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using qvtest::Desk;
using qvtest::loggrab;
using qvtest::read_file;
using qvtest::start_console;
using qvtest::status_of;
using qvtest::write_file;

const std::string pause_line = "pause 1000\n";

std::string repeat(const std::string &text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

std::string console_state(const Desk &desk, const std::string &title = "Message Console") {
    return desk.probe({"state", title});
}

// A folder holding a stand-in MSGVIEW.EXE that notes each start in the file "marker" and ends, so
// that the console never comes up unless the test starts it.
std::string idle_console_folder(const Desk &desk) {
    std::string folder = desk.scratch / "idle";
    fs::create_directories(folder);
    write_file(folder + "/MSGVIEW.EXE",
               "#!/bin/sh\necho started >> '" + desk.scratch / "marker" + "'\n");
    fs::permissions(folder + "/MSGVIEW.EXE", fs::perms::owner_all);
    return folder;
}

// A dump by loggrab with PATH set to FOLDER and the system folders only, so that the build's
// MSGVIEW.EXE is not found.
std::vector<std::string> with_path(const std::string &folder) {
    return {"PATH=" + folder + ":/usr/bin:/bin", qvtest::program("loggrab")};
}

TEST(LoggrabDump, LogJoinsLinesAndSkipsTheFirst) {
    struct Case {
        const char *name;
        std::string console;
        std::string log;
    };
    const std::string x9000(9000, 'x');
    const Case cases[] = {
        {"joined and ended", "header\nalpha\nbeta\n\ngamma\n", "alpha beta \r\ngamma "},
        {"only the first line", "header\n", ""},
        {"last line without line end", "header\nalpha\nend", "alpha en "},
        {"empty lines in a row", "header\n\n\na\n\n", "\r\n\r\na \r\n"},
        {"carriage return first", "header\n\rskipped\ntext\rinside\n", "\r\ntext\rinside "},
        {"over-long line", "header\n" + x9000 + "\ntail\n", x9000.substr(0, 8191) + " tail "},
    };
    for (const Case &c : cases) {
        Desk desk;
        auto console = start_console(desk, c.console);
        qvtest::Outcome run = loggrab(desk, {});
        EXPECT_EQ(run.status, 0) << c.name;
        EXPECT_EQ(read_file(desk.qvpath + "/MSGLOG.TXT"), c.log) << c.name;
        // Shown and restored after the dump, and the console keeps its text.
        EXPECT_EQ(console_state(desk), "visible=1 minimized=0\n") << c.name;
        EXPECT_EQ(desk.probe({"text", "Message Console"}), c.console) << c.name;
        EXPECT_EQ(run.out + run.err, "") << c.name;
    }
}

TEST(LoggrabDump, ReplacesTheLogEachTime) {
    Desk desk;
    write_file(desk.qvpath + "/MSGLOG.TXT", repeat("an older and much longer log\r\n", 50));
    auto console = start_console(desk, "header\nfirst\n");
    EXPECT_EQ(loggrab(desk, {"dump"}).status, 0);
    EXPECT_EQ(read_file(desk.qvpath + "/MSGLOG.TXT"), "first ");
    ASSERT_EQ(desk.subsystem.qvsim({"console", "add", "second"}).status, 0);
    ASSERT_TRUE(qvtest::eventually([&] {
        return desk.look({"lines", "Message Console"}) == "3\n";
    }));
    EXPECT_EQ(loggrab(desk, {}).status, 0);
    EXPECT_EQ(read_file(desk.qvpath + "/MSGLOG.TXT"), "first second ");
}

TEST(LoggrabDump, ConsoleMinimizedAndHiddenWhileDumped) {
    Desk desk;
    std::string lines = "header\n";
    for (int i = 0; i < 30000; ++i)
        lines += "message " + std::to_string(i) + "\n";
    auto console = start_console(desk, lines);
    qvtest::Background run("loggrab", {}, desk.options());
    EXPECT_TRUE(qvtest::eventually([&] {
        return desk.look({"state", "Message Console"}) == "visible=0 minimized=1\n";
    }));
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(console_state(desk), "visible=1 minimized=0\n");
    std::string log = read_file(desk.qvpath + "/MSGLOG.TXT");
    EXPECT_EQ(log.substr(0, 20), "message 0 message 1 ");
    EXPECT_EQ(log.size(), lines.size() - 7);
}

TEST(LoggrabDump, NoLinesLeavesTheLogAlone) {
    Desk desk;
    write_file(desk.qvpath + "/MSGLOG.TXT", "kept\r\n");
    auto console = start_console(desk, "");
    EXPECT_EQ(loggrab(desk, {}).status, status_of(-5));
    EXPECT_EQ(read_file(desk.qvpath + "/MSGLOG.TXT"), "kept\r\n");
    EXPECT_EQ(console_state(desk), "visible=1 minimized=0\n");
}

TEST(LoggrabModes, FirstArgumentComparedWholeCaseIgnored) {
    struct Case {
        std::vector<std::string> args;
        bool dumped;
    };
    const Case cases[] = {
        {{"START_MC"}, false}, {{"start_mc"}, false},        {{"Start_Mc", "dump"}, false},
        {{"START_MC2"}, true}, {{"START_M"}, true},          {{}, true},
        {{""}, true},          {{"dump", "START_MC"}, true},
    };
    for (const Case &c : cases) {
        Desk desk;
        auto console = start_console(desk, "header\nline\n");
        std::string name = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(loggrab(desk, c.args).status, 0) << name;
        EXPECT_EQ(fs::exists(desk.qvpath + "/MSGLOG.TXT"), c.dumped) << name;
        // The console was there: nothing was started and nothing waited for.
        EXPECT_EQ(desk.trace(), "") << name;
    }
}

TEST(LoggrabModes, ClearDeletesTheTextForGood) {
    Desk desk;
    auto console = start_console(desk, "header\nalpha\nbeta\n");
    EXPECT_EQ(loggrab(desk, {"clear_mc"}).status, 0);
    EXPECT_EQ(desk.probe({"text", "Message Console"}), "");
    EXPECT_EQ(console_state(desk), "visible=1 minimized=0\n");
    EXPECT_FALSE(fs::exists(desk.qvpath + "/MSGLOG.TXT"));
    // Messages that come later are shown; the cleared ones do not come back with them.
    ASSERT_EQ(desk.subsystem.qvsim({"console", "add", "later"}).status, 0);
    ASSERT_TRUE(qvtest::eventually([&] {
        return desk.look({"lines", "Message Console"}) == "1\n";
    }));
    EXPECT_EQ(desk.probe({"text", "Message Console"}), "later\n");
    EXPECT_EQ(loggrab(desk, {}).status, 0);
    EXPECT_EQ(read_file(desk.qvpath + "/MSGLOG.TXT"), "");
}

TEST(LoggrabModes, NoEditorBelowTheConsole) {
    Desk desk;
    auto owner = desk.serve(
        {"0:0:p:Message Console", "1:5:p:not the editor", "2:6:p:x", "3:0x8008:e:too deep\n"});
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"CLEAR_MC"}, status_of(-4)}, {{}, status_of(-4)}, {{"START_MC"}, 0}};
    for (const auto &[args, status] : cases)
        EXPECT_EQ(loggrab(desk, args).status, status) << (args.empty() ? "dump" : args[0]);
    EXPECT_FALSE(fs::exists(desk.qvpath + "/MSGLOG.TXT"));
    EXPECT_EQ(desk.trace(), "");
}

TEST(LoggrabTitle, TitleFromTheFirstLineTrimmed) {
    struct Case {
        const char *name;
        std::string loggrab_title; // MSGCON.TXT as loggrab reads it
        std::string window_title;  // the console's own title, from another directory
    };
    const Case cases[] = {
        {"last character cut", "Message Console", "Message Console"},
        {"prefix, letter case ignored", "Message Console\r\n", "MESSAGE CONSOLE - 2"},
        {"blanks around", "   Message Console  \r\nsecond\r\n", "Message Console"},
        // The blanks go before the line ends, so the blank in front of them stays.
        {"line ends after a blank", "Message Console \r\r\n", "message console - x"},
    };
    for (const Case &c : cases) {
        Desk desk;
        std::string other = desk.scratch / "other";
        const std::string &window = c.window_title;
        ASSERT_EQ(qvtest::run("qvsim", {"--dir", other, "init", "--title", window}).status, 0);
        auto console = start_console(desk, "header\nline\n", window, {{"QVPATH", other}});
        write_file(desk.qvpath + "/MSGCON.TXT", c.loggrab_title);
        EXPECT_EQ(loggrab(desk, {}).status, 0) << c.name;
        EXPECT_EQ(read_file(desk.qvpath + "/MSGLOG.TXT"), "line ") << c.name;
        EXPECT_EQ(desk.trace(), "") << c.name;
    }
}

TEST(LoggrabTitle, UnusableTitleEndsBeforeAnySearch) {
    struct Case {
        const char *name;
        const char *msgcon; // null: no title file
        bool qvpath_set = true;
    };
    const Case cases[] = {
        {"QVPATH not set", "Message Console\r\n", false},
        {"no title file", nullptr},
        {"empty title file", ""},
        {"blank first line", "   \r\nMessage Console\r\n"},
        {"line end only", "\r\nMessage Console\r\n"},
        {"single character", "M"},
    };
    for (const Case &c : cases) {
        Desk desk;
        fs::remove(desk.qvpath + "/MSGCON.TXT");
        if (c.msgcon)
            write_file(desk.qvpath + "/MSGCON.TXT", c.msgcon);
        qvtest::Options options = desk.options({{"QVHOST_CLOCK", "virtual"}});
        if (!c.qvpath_set)
            std::erase_if(options.env, [](const auto &var) { return var.first == "QVPATH"; });
        for (const char *mode : {"START_MC", "CLEAR_MC", "dump"}) {
            qvtest::Outcome run = qvtest::run("loggrab", {mode}, options);
            EXPECT_EQ(run.status, status_of(-10)) << c.name << " " << mode;
        }
        EXPECT_EQ(desk.trace(), "") << c.name;
        EXPECT_FALSE(fs::exists(desk.qvpath + "/MSGLOG.TXT")) << c.name;
    }
}

TEST(LoggrabTitle, TitleFileIsAFolder) {
    Desk desk;
    fs::remove(desk.qvpath + "/MSGCON.TXT");
    fs::create_directory(desk.qvpath + "/MSGCON.TXT");
    EXPECT_EQ(loggrab(desk, {"START_MC"}).status, status_of(-10));
    EXPECT_EQ(desk.trace(), "");
}

TEST(LoggrabTitle, PathsFitIn1024Characters) {
    Desk desk;
    auto console = start_console(desk, "header\nline\n");
    // Two subsystem directories whose title file paths are 1024 and 1025 characters long.
    for (size_t length : {size_t(1024 - 11), size_t(1025 - 11)}) {
        std::string folder = desk.scratch.path().string();
        while (folder.size() < length) {
            size_t left = length - folder.size();
            size_t part = std::min<size_t>(200, left - 1);
            if (left - part - 1 == 1)
                --part;
            folder += "/" + std::string(part, 'd');
        }
        ASSERT_EQ(folder.size(), length);
        fs::create_directories(folder);
        write_file(folder + "/MSGCON.TXT", "Message Console\r\n");
        int expected = length + 11 < 1025 ? 0 : status_of(-10);
        EXPECT_EQ(loggrab(desk, {}, {{"QVPATH", folder}}).status, expected) << length;
        EXPECT_EQ(fs::exists(folder + "/MSGLOG.TXT"), expected == 0) << length;
    }
}

TEST(LoggrabSearch, ConsoleThatNeverComesUpIsStartedOnce) {
    Desk desk;
    std::string idle = idle_console_folder(desk);
    struct Case {
        const char *name;
        std::string folder;
        std::string marker;
    };
    const Case cases[] = {
        {"console program that does nothing", idle, "started\n"},
        {"no console program", desk.scratch / "nothing", ""},
    };
    for (const Case &c : cases) {
        fs::remove(desk.trace_file);
        fs::remove(desk.scratch / "marker");
        qvtest::Outcome run = qvtest::run("/usr/bin/env", with_path(c.folder),
                                          desk.options({{"QVHOST_CLOCK", "virtual"}}));
        EXPECT_EQ(run.status, status_of(-3)) << c.name;
        EXPECT_EQ(desk.trace(), "start MSGVIEW.EXE\n" + repeat(pause_line, 6)) << c.name;
        EXPECT_TRUE(qvtest::eventually([&] {
            return (fs::exists(desk.scratch / "marker") ? read_file(desk.scratch / "marker")
                                                        : "") == c.marker;
        })) << c.name;
        EXPECT_FALSE(fs::exists(desk.qvpath + "/MSGLOG.TXT")) << c.name;
    }
}

TEST(LoggrabSearch, OverLongTitleNeverMatches) {
    Desk desk;
    write_file(desk.qvpath + "/MSGCON.TXT", std::string(81, 'M') + "\r\n");
    // The console program really starts and shows that title; it is still never found.
    EXPECT_EQ(loggrab(desk, {"START_MC"}).status, status_of(-3));
    EXPECT_EQ(desk.trace(), "start MSGVIEW.EXE\n" + repeat(pause_line, 6));
    EXPECT_TRUE(qvtest::eventually([&] {
        return desk.look({"title", std::string(80, 'm')}).substr(0, 2) == "0 ";
    }));
}

// Real time: the console program comes up while loggrab waits for the third time.
TEST(LoggrabSearch, ConsoleComingUpDuringTheThirdWait) {
    Desk desk;
    ASSERT_EQ(desk.subsystem.qvsim({"console", "add", "header", "up"}).status, 0);
    qvtest::Background run("/usr/bin/env", with_path(idle_console_folder(desk)), desk.options());
    ASSERT_TRUE(qvtest::eventually(
        [&] { return desk.trace() == "start MSGVIEW.EXE\n" + repeat(pause_line, 3); },
        std::chrono::milliseconds(10000)));
    qvtest::Background console(qvtest::program("MSGVIEW.EXE"), {"."}, desk.options());
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(desk.trace(), "start MSGVIEW.EXE\n" + repeat(pause_line, 3));
    EXPECT_EQ(read_file(desk.qvpath + "/MSGLOG.TXT"), "up ");
    EXPECT_EQ(console_state(desk), "visible=1 minimized=0\n");
}

TEST(LoggrabSearch, StartedConsoleIsUsedAtOnce) {
    Desk desk;
    ASSERT_EQ(desk.subsystem.qvsim({"console", "add", "header", "first"}).status, 0);
    EXPECT_EQ(qvtest::run("loggrab", {}, desk.options()).status, 0);
    std::string trace = desk.trace();
    EXPECT_EQ(trace.substr(0, 29), "start MSGVIEW.EXE\npause 1000\n");
    EXPECT_LT(trace.size(), std::string("start MSGVIEW.EXE\n" + repeat(pause_line, 6)).size());
    EXPECT_EQ(read_file(desk.qvpath + "/MSGLOG.TXT"), "first ");
}

TEST(LoggrabLog, LogThatCannotBeWritten) {
    struct Case {
        const char *name;
        int lines;
        void (*prepare)(const std::string &log);
    };
    auto to_folder = [](const std::string &log) { fs::create_directory(log); };
    auto to_full_device = [](const std::string &log) { fs::create_symlink("/dev/full", log); };
    const Case cases[] = {
        {"log is a folder", 500, to_folder},
        {"device is full", 500, to_full_device},
        // Every write lands in the stream's buffer; only the close finds the device full.
        {"device is full, short log", 1, to_full_device},
    };
    for (const Case &c : cases) {
        Desk desk;
        auto console = start_console(desk, "header\n" + repeat("a line for the log\n", c.lines));
        c.prepare(desk.qvpath + "/MSGLOG.TXT");
        EXPECT_EQ(loggrab(desk, {}).status, status_of(-9)) << c.name;
        EXPECT_EQ(console_state(desk), "visible=1 minimized=0\n") << c.name;
    }
}

TEST(LoggrabLog, ConsoleEndingDuringTheDump) {
    Desk desk;
    std::string text = "header\n", whole_log;
    for (int i = 0; i < 100; ++i) {
        text += "line " + std::to_string(i) + "\n";
        whole_log += "line " + std::to_string(i) + " ";
    }
    // A console that ends after some 50 of the 100 lines have been read.
    auto owner = desk.serve({"--quit-after", "150", "0:0:p:Message Console", "1:0x8008:e:" + text});
    EXPECT_EQ(loggrab(desk, {}).status, status_of(-9));
    // The lines read before it ended stay; none is made up for those it took along. The line
    // whose copy it never made may arrive empty.
    std::string log = read_file(desk.qvpath + "/MSGLOG.TXT");
    if (log.ends_with("\r\n"))
        log.resize(log.size() - 2);
    EXPECT_GT(log.size(), whole_log.size() / 4);
    EXPECT_LT(log.size(), whole_log.size() * 3 / 4);
    EXPECT_EQ(log, whole_log.substr(0, log.size()));
}

TEST(LoggrabFaults, EarlyFailuresBeep) {
    struct Case {
        const char *name;
        qvtest::Env env;
        int status;
        std::string trace;
    };
    const std::string beeps_1 = "beep 500 500\nbeep 500 500\nbeep 500 500\nbeep 4000 500\n";
    const std::string beeps_2 = "beep 500 500\nbeep 500 500\nbeep 4000 500\nbeep 500 500\n";
    const Case cases[] = {
        {"no desktop", {{"QVDESKTOP", "/nonexistent/desk.sock"}}, status_of(-1), beeps_1},
        {"registration refused", {{"QVHOST_FAULTS", "win_register"}}, status_of(-1), beeps_1},
        {"no message queue", {{"QVHOST_FAULTS", "msgq_create"}}, status_of(-2), beeps_2},
    };
    for (const Case &c : cases) {
        Desk desk;
        qvtest::Outcome run = loggrab(desk, {}, c.env);
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(desk.trace(), c.trace) << c.name;
    }
}

TEST(LoggrabFaults, SharedBlockFailuresLeaveTheConsoleAlone) {
    struct Case {
        const char *fault;
        int status;
    };
    const Case cases[] = {
        {"shm_alloc", status_of(-6)}, {"win_process", status_of(-7)}, {"shm_give", status_of(-8)}};
    for (const Case &c : cases) {
        Desk desk;
        write_file(desk.qvpath + "/MSGLOG.TXT", "kept\r\n");
        auto console = start_console(desk, "header\nline\n");
        EXPECT_EQ(loggrab(desk, {}, {{"QVHOST_FAULTS", c.fault}}).status, c.status) << c.fault;
        EXPECT_EQ(read_file(desk.qvpath + "/MSGLOG.TXT"), "kept\r\n") << c.fault;
        EXPECT_EQ(console_state(desk), "visible=1 minimized=0\n") << c.fault;
        EXPECT_EQ(desk.trace(), "") << c.fault;
    }
}

} // namespace

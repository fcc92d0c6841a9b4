// loggrab end to end: a private desktop, the console program over the simulated subsystem's
// console messages, and the log's bytes compared exactly.
#include "tests/consolecapture/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <unistd.h>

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

// The names of the new logs a dump left in QVPATH, one per line; none once a run has ended.
std::string new_logs_left(const Desk &desk) {
    std::string names;
    for (const auto &entry : fs::directory_iterator(desk.qvpath))
        if (entry.path().filename().string().starts_with("MSGLOG.TXT."))
            names += entry.path().filename().string() + "\n";
    return names;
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

// A console of header and COUNT messages, and the log a dump of it writes.
std::pair<std::string, std::string> numbered_console(int count) {
    std::string text = "header\n", log;
    for (int i = 0; i < count; ++i) {
        text += "message " + std::to_string(i) + "\n";
        log += "message " + std::to_string(i) + " ";
    }
    return {text, log};
}

bool hidden(const Desk &desk) {
    return desk.look({"state", "Message Console"}) == "visible=0 minimized=1\n";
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

// A console whose process keeps writing over the shared block, so that a line copied there soon
// has no terminating zero: each line is read as at most 8191 characters and ended by loggrab.
TEST(LoggrabDump, BlockWithoutATerminatingZero) {
    const int lines = 500;
    bool unterminated_seen = false;
    // The scribbling thread races the editor's copies; a run in which it never got there first
    // proves nothing, and another one is made.
    for (int attempt = 0; attempt < 3 && !unterminated_seen; ++attempt) {
        Desk desk;
        auto owner = desk.serve({"--scribble", "0:0:p:Message Console",
                                 "1:0x8008:r:" + std::to_string(lines) + ":xxxx\n"});
        qvtest::Outcome run = loggrab(desk, {});
        ASSERT_EQ(run.status, 0) << run.err;
        // Every line but the first: "xxxx" as copied, or the x's over it up to the block's end.
        std::string log = read_file(desk.qvpath + "/MSGLOG.TXT");
        int pieces = 0;
        for (size_t at = 0; at < log.size(); ++pieces) {
            size_t blank = log.find(' ', at);
            ASSERT_NE(blank, std::string::npos) << "log ends without a blank";
            size_t length = blank - at;
            ASSERT_EQ(log.find_first_not_of('x', at), blank) << "piece " << pieces;
            ASSERT_GE(length, 4u) << "piece " << pieces;
            ASSERT_LE(length, 8191u) << "piece " << pieces;
            unterminated_seen = unterminated_seen || length == 8191;
            at = blank + 1;
        }
        EXPECT_EQ(pieces, lines - 1);
        EXPECT_EQ(console_state(desk), "visible=1 minimized=0\n");
        EXPECT_EQ(new_logs_left(desk), "");
    }
    EXPECT_TRUE(unterminated_seen) << "no line came without its zero";
}

// A console of more lines than a dump has time for, as a slow one that keeps answering for ever:
// the dump stops reading five request timeouts after it counted the lines (5 s here), keeps what it
// read, shows and restores the console, and lets go of the console's lock, so that a clear
// waiting for it gets its turn. The clear starts once the console is hidden, or once the dump has
// ended should a busy machine have let it run its time out unseen; it waits for the lock far
// longer than the dump can hold it.
TEST(LoggrabDump, DumpEndsWhenItsTimeIsUp) {
    Desk desk;
    // Some minutes of reading at a millisecond a request, three requests a line; the console
    // counts them at once.
    const int lines = 100000;
    auto owner = desk.serve(
        {"--pace", "1", "0:0:p:Message Console", "1:0x8008:r:" + std::to_string(lines) + ":x\n"});
    qvtest::Background dump("loggrab", {}, desk.options({{"QVDESKTOP_TIMEOUT", "1"}}));
    ASSERT_TRUE(qvtest::eventually([&] { return hidden(desk) || qvtest::ended(dump.pid()); },
                                   std::chrono::seconds(60)));
    qvtest::Outcome clear = loggrab(desk, {"CLEAR_MC"}, {{"QVDESKTOP_TIMEOUT", "30"}});
    ASSERT_EQ(clear.status, 0) << "the dump kept the console's lock";
    EXPECT_EQ(dump.wait(), status_of(-9));
    EXPECT_EQ(console_state(desk), "visible=1 minimized=0\n");
    std::string log = read_file(desk.qvpath + "/MSGLOG.TXT");
    EXPECT_GT(log.size(), 0u);
    EXPECT_LT(log.size(), size_t(lines - 1) * 2);
    EXPECT_EQ(log, repeat("x ", static_cast<int>(log.size() / 2)));
    EXPECT_EQ(new_logs_left(desk), "");
    EXPECT_EQ(desk.probe({"text", "Message Console"}), "");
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

// The console is looked at while the dump is caught in its middle: its owner stops serving after
// some of the dump's requests and goes on only once the test has looked.
TEST(LoggrabDump, ConsoleMinimizedAndHiddenWhileDumped) {
    Desk desk;
    const int lines = 30000;
    std::string held = desk.scratch / "held";
    auto owner = desk.serve({"--hold-after", "50", held, "0:0:p:Message Console",
                             "1:0x8008:r:" + std::to_string(lines) + ":message\n"});
    qvtest::Background run("loggrab", {}, desk.options());
    ASSERT_TRUE(qvtest::eventually([&] { return fs::exists(held); }, std::chrono::seconds(60)));
    EXPECT_EQ(console_state(desk), "visible=0 minimized=1\n");
    EXPECT_NE(new_logs_left(desk), "");
    kill(owner->pid(), SIGUSR1);
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(console_state(desk), "visible=1 minimized=0\n");
    EXPECT_EQ(read_file(desk.qvpath + "/MSGLOG.TXT"), repeat("message ", lines - 1));
    EXPECT_EQ(new_logs_left(desk), "");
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
        qvtest::Subsystem other;
        const std::string &window = c.window_title;
        other.change({"init", "--title", window});
        auto console = start_console(desk, "header\nline\n", window, {{"QVPATH", other.dir()}});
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
        bool log_is_folder;
        int room; // bytes a file may grow to (0: no limit)
        size_t kept;
    };
    const Case cases[] = {
        {"log is a folder", 500, true, 0, 0},
        // The limit is no lower than the shared block, which is a file too.
        {"no room for the whole log", 2000, false, 8192, 8192},
        // The stream's buffer of 8192 bytes goes out whole; only the close finds no room.
        {"no room for the last bytes", 432, false, 8192, 8192},
    };
    const std::string line = "a line for the log\n";
    for (const Case &c : cases) {
        Desk desk;
        auto console = start_console(desk, "header\n" + repeat(line, c.lines));
        if (c.log_is_folder)
            fs::create_directory(desk.qvpath + "/MSGLOG.TXT");
        // A write past the limit fails with EFBIG, its signal ignored, like one to a full device.
        std::string limit = c.room ? "prlimit --fsize=" + std::to_string(c.room) + " " : "";
        qvtest::Outcome run = qvtest::run(
            "/bin/sh", {"-c", "trap '' XFSZ; exec " + limit + "\"$0\"", qvtest::program("loggrab")},
            desk.options({{"QVHOST_CLOCK", "virtual"}}));
        EXPECT_EQ(run.status, status_of(-9)) << c.name;
        EXPECT_EQ(console_state(desk), "visible=1 minimized=0\n") << c.name;
        // What was written stays as the log.
        if (!c.log_is_folder) {
            EXPECT_EQ(read_file(desk.qvpath + "/MSGLOG.TXT"),
                      repeat("a line for the log ", c.lines).substr(0, c.kept))
                << c.name;
        }
        EXPECT_EQ(new_logs_left(desk), "") << c.name;
    }
}

// The log is replaced by a new file, never written through a link planted in its place.
TEST(LoggrabLog, LinkAtTheLogIsReplacedNotFollowed) {
    struct Case {
        const char *name;
        std::string target;
        bool target_exists;
    };
    Desk desk;
    auto console = start_console(desk, "header\nfresh\n");
    write_file(desk.scratch / "precious", "precious\r\n");
    const Case cases[] = {
        {"link to a file", desk.scratch / "precious", true},
        {"link to nothing", desk.scratch / "created", false},
        {"link to a full device", "/dev/full", true},
    };
    for (const Case &c : cases) {
        std::string log = desk.qvpath + "/MSGLOG.TXT";
        fs::remove(log);
        fs::create_symlink(c.target, log);
        EXPECT_EQ(loggrab(desk, {}).status, 0) << c.name;
        EXPECT_FALSE(fs::is_symlink(log)) << c.name;
        EXPECT_EQ(read_file(log), "fresh ") << c.name;
        EXPECT_EQ(fs::exists(c.target), c.target_exists) << c.name;
    }
    EXPECT_EQ(read_file(desk.scratch / "precious"), "precious\r\n");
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

// A console that ends once minimized and hidden, before the dump counts its lines: no line is
// there to dump, and the run says so.
TEST(LoggrabLog, ConsoleEndingBeforeTheLinesAreCounted) {
    Desk desk;
    write_file(desk.qvpath + "/MSGLOG.TXT", "kept\r\n");
    // Its four requests: the first line count, the block given, minimize and hide.
    auto owner =
        desk.serve({"--quit-after", "4", "0:0:p:Message Console", "1:0x8008:e:header\na\nb\n"});
    EXPECT_EQ(loggrab(desk, {}).status, status_of(-9));
    EXPECT_EQ(read_file(desk.qvpath + "/MSGLOG.TXT"), "");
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

// Runs on one console take turns: a second dump, and a clear, wait for the dump under way, and
// every log is whole.
TEST(LoggrabTurns, RunsOnOneConsoleTakeTurns) {
    Desk desk;
    auto [text, whole_log] = numbered_console(20000);
    auto console = start_console(desk, text);
    qvtest::Subsystem other_subsystem;
    const std::string &other = other_subsystem.dir();
    // Ample time for the wait on a loaded machine; the turn comes as soon as the first ends.
    const qvtest::Env patient{{"QVDESKTOP_TIMEOUT", "120"}};
    {
        qvtest::Background first("loggrab", {}, desk.options());
        ASSERT_TRUE(qvtest::eventually([&] { return hidden(desk); }));
        qvtest::Env second = patient;
        second.push_back({"QVPATH", other});
        EXPECT_EQ(loggrab(desk, {}, second).status, 0);
        EXPECT_EQ(first.wait(), 0);
    }
    EXPECT_EQ(read_file(desk.qvpath + "/MSGLOG.TXT"), whole_log);
    EXPECT_EQ(read_file(other + "/MSGLOG.TXT"), whole_log);
    {
        fs::remove(desk.qvpath + "/MSGLOG.TXT");
        qvtest::Background dump("loggrab", {}, desk.options());
        ASSERT_TRUE(qvtest::eventually([&] { return hidden(desk); }));
        EXPECT_EQ(loggrab(desk, {"CLEAR_MC"}, patient).status, 0);
        EXPECT_EQ(dump.wait(), 0);
    }
    EXPECT_EQ(read_file(desk.qvpath + "/MSGLOG.TXT"), whole_log);
    EXPECT_EQ(desk.probe({"text", "Message Console"}), "");
    EXPECT_EQ(console_state(desk), "visible=1 minimized=0\n");
}

// While another holds the console's lock past the request timeout, nothing is done.
TEST(LoggrabTurns, ConsoleHeldPastTheTimeout) {
    Desk desk;
    auto console = start_console(desk, "header\nline\n");
    ASSERT_EQ(loggrab(desk, {}).status, 0);
    fs::remove(desk.qvpath + "/MSGLOG.TXT");
    std::string lock_file;
    for (const auto &entry : fs::directory_iterator(fs::path(desk.desktop.socket()).parent_path()))
        if (entry.path().filename().string().starts_with("desk.sock.window-"))
            lock_file = entry.path().string();
    ASSERT_TRUE(lock_file.ends_with(".lock")) << "the console's lock lies beside the socket";
    int held = open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    for (const char *mode : {"CLEAR_MC", "dump"}) {
        qvtest::Outcome run = loggrab(desk, {mode}, {{"QVDESKTOP_TIMEOUT", "0.5"}});
        EXPECT_EQ(run.status, status_of(-11)) << mode;
    }
    close(held);
    EXPECT_FALSE(fs::exists(desk.qvpath + "/MSGLOG.TXT"));
    EXPECT_EQ(desk.probe({"text", "Message Console"}), "header\nline\n");
    EXPECT_EQ(console_state(desk), "visible=1 minimized=0\n");
}

// A stop signal during a dump: the console is shown and restored, the log found stays, and the
// run ends by the signal. A signal its caller ignored is ignored and the dump goes on.
TEST(LoggrabSignals, StopSignalDuringADump) {
    struct Case {
        const char *name;
        int signal;
        bool ignored;
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, false},
        {"SIGINT", SIGINT, false},
        {"SIGHUP", SIGHUP, false},
        {"SIGTERM ignored by the caller", SIGTERM, true},
    };
    auto [text, whole_log] = numbered_console(30000);
    for (const Case &c : cases) {
        Desk desk;
        write_file(desk.qvpath + "/MSGLOG.TXT", "kept\r\n");
        auto console = start_console(desk, text);
        std::string ignore = c.ignored ? "trap '' " + std::string(c.name).substr(3, 4) + "; " : "";
        qvtest::Background run(
            "/bin/sh", {"-c", ignore + "exec \"$0\"", qvtest::program("loggrab")}, desk.options());
        ASSERT_TRUE(qvtest::eventually([&] { return hidden(desk); })) << c.name;
        kill(run.pid(), c.signal);
        EXPECT_EQ(run.wait(), c.ignored ? 0 : 128 + c.signal) << c.name;
        EXPECT_EQ(console_state(desk), "visible=1 minimized=0\n") << c.name;
        EXPECT_EQ(read_file(desk.qvpath + "/MSGLOG.TXT"), c.ignored ? whole_log : "kept\r\n")
            << c.name;
        EXPECT_EQ(new_logs_left(desk), "") << c.name;
    }
}

// A console that stops answering makes no run wait for it longer than the request timeout; each
// fails as it would had the console ended, in the step that found it silent.
TEST(LoggrabTimeout, StoppedConsole) {
    const qvtest::Env quick{{"QVDESKTOP_TIMEOUT", "0.5"}};
    {
        Desk desk;
        auto console = start_console(desk, "header\nline\n");
        kill(console->pid(), SIGSTOP);
        const std::pair<const char *, int> cases[] = {{"dump", status_of(-5)}, {"CLEAR_MC", 0}};
        for (const auto &[mode, status] : cases) {
            qvtest::Outcome run = loggrab(desk, {mode}, quick);
            EXPECT_FALSE(run.timed_out) << mode;
            EXPECT_EQ(run.status, status) << mode;
        }
        kill(console->pid(), SIGCONT);
        EXPECT_FALSE(fs::exists(desk.qvpath + "/MSGLOG.TXT"));
        EXPECT_EQ(desk.probe({"text", "Message Console"}), "header\nline\n");
    }
    {
        // Stopped in the middle of a dump: what was read before stays as the log, and the line
        // whose copy never came may arrive empty, as when the console ends.
        Desk desk;
        auto [text, whole_log] = numbered_console(30000);
        auto console = start_console(desk, text);
        qvtest::Background run("loggrab", {}, desk.options(quick));
        ASSERT_TRUE(qvtest::eventually([&] { return hidden(desk); }));
        kill(console->pid(), SIGSTOP);
        EXPECT_EQ(run.wait(), status_of(-9));
        kill(console->pid(), SIGCONT);
        std::string log = read_file(desk.qvpath + "/MSGLOG.TXT");
        if (log.ends_with("\r\n"))
            log.resize(log.size() - 2);
        EXPECT_LT(log.size(), whole_log.size());
        EXPECT_EQ(log, whole_log.substr(0, log.size()));
    }
}

// A console started by loggrab gets /dev/null as its standard streams and no other descriptor,
// whatever loggrab was given.
TEST(LoggrabSearch, StartedConsoleGetsNoOtherDescriptor) {
    Desk desk;
    std::string folder = desk.scratch / "lingering", pid_file = desk.scratch / "console.pid";
    fs::create_directories(folder);
    write_file(folder + "/MSGVIEW.EXE", "#!/bin/sh\necho $$ > '" + pid_file + ".tmp'\nmv '" +
                                            pid_file + ".tmp' '" + pid_file + "'\nexec sleep 30\n");
    fs::permissions(folder + "/MSGVIEW.EXE", fs::perms::owner_all);
    std::string given = desk.scratch / "given";
    write_file(given, "");
    qvtest::Outcome run = qvtest::run(
        "/bin/sh",
        {"-c", "exec 7<\"$1\" 9>>\"$1\"; exec env PATH=\"$2\":/usr/bin:/bin \"$0\" START_MC",
         qvtest::program("loggrab"), given, folder},
        desk.options({{"QVHOST_CLOCK", "virtual"}}));
    EXPECT_EQ(run.status, status_of(-3));
    ASSERT_TRUE(qvtest::eventually([&] { return fs::exists(pid_file); }));
    pid_t pid = std::stoi(read_file(pid_file));
    // Looked at once the script has become sleep, which has only what it was started with.
    std::string comm = "/proc/" + std::to_string(pid) + "/comm";
    ASSERT_TRUE(qvtest::eventually([&] { return read_file(comm) == "sleep\n"; }));
    // sleep's own start-up opens and closes its libraries, so the listing is read until it
    // settles; a descriptor handed down by loggrab stays and fails the test.
    const std::string expected = "0 /dev/null\n1 /dev/null\n2 /dev/null\n";
    std::string descriptors;
    auto listed = [&] {
        descriptors.clear();
        std::error_code error;
        for (fs::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
             !error && entry != end; entry.increment(error)) {
            fs::path target = fs::read_symlink(entry->path(), error);
            if (error)
                return false;
            descriptors += entry->path().filename().string() + " " + target.string() + "\n";
        }
        return !error && descriptors == expected;
    };
    qvtest::eventually(listed, std::chrono::milliseconds(2000));
    kill(pid, SIGKILL);
    EXPECT_EQ(descriptors, expected);
}

} // namespace

// The console program on a private desktop: its window, its editor's bytes as the console
// messages hold them, growing while it runs, the system commands and its end.
#include "tests/consolecapture/console.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

namespace {

using qvtest::Desk;
using qvtest::start_console;

// The state letter follows the command name in /proc/PID/stat. That name stands in parentheses and
// may hold blanks and parentheses of its own, so the search takes the last ')': in "12 (a) b) Z 1"
// it lands behind the b, and two places on is the Z. Ask before the child is waited for, since a
// reaped process has no /proc entry.
bool is_zombie(pid_t pid) {
    std::string stat = qvtest::read_file("/proc/" + std::to_string(pid) + "/stat");
    return stat.substr(stat.rfind(')') + 2, 1) == "Z";
}

TEST(Msgview, ShowsTheMessagesByteForByte) {
    const std::string cases[] = {
        "header\nalpha\n\n\ngamma\n",
        "no line end",
        "\r\ncarriage\rreturns\r\n",
        std::string(20000, 'w') + "\n" + std::string(8192, 'v') + "\ntail",
        "bytes \x01\x7f\x80\xff\n",
        "",
    };
    for (const std::string &bytes : cases) {
        Desk desk;
        auto console = start_console(desk, bytes);
        EXPECT_EQ(desk.probe({"text", "Message Console"}), bytes) << bytes.substr(0, 30);
    }
}

TEST(Msgview, WindowTitledWithTheFirstLineAndTheEditorAsClientWindow) {
    Desk desk;
    qvtest::write_file(desk.qvpath + "/MSGCON.TXT", "Ops Console\r\nsecond line\r\n");
    auto console = start_console(desk, "x\n", "Ops Console");
    EXPECT_EQ(desk.probe({"title", "ops"}), "0 window 'Ops Console'\n");
    EXPECT_EQ(desk.probe({"findid", "Ops", "0x8008"}), "0 window ''\n");
    EXPECT_EQ(desk.probe({"state", "Ops"}), "visible=1 minimized=0\n");
}

TEST(Msgview, GrowsWithTheMessages) {
    Desk desk;
    auto console = start_console(desk, "one\n");
    auto shows = [&](const std::string &text) {
        // The console picks up a change some time after qvsim has returned, so the text is polled;
        // a single look could still see the old one.
        return qvtest::eventually([&] { return desk.look({"text", "Message Console"}) == text; });
    };
    ASSERT_EQ(desk.subsystem.qvsim({"console", "add", "two", "three"}).status, 0);
    EXPECT_TRUE(shows("one\ntwo\nthree\n"));
    // "raw" appends the bytes as given, while "add" ends each argument with a line end. So "part"
    // and "ial\n" must join into one line of the editor.
    ASSERT_EQ(desk.subsystem.qvsim({"console", "raw"}, "part").status, 0);
    EXPECT_TRUE(shows("one\ntwo\nthree\npart"));
    ASSERT_EQ(desk.subsystem.qvsim({"console", "raw"}, "ial\n").status, 0);
    EXPECT_TRUE(shows("one\ntwo\nthree\npartial\n"));
}

TEST(Msgview, ObeysTheSystemCommands) {
    Desk desk;
    auto console = start_console(desk, "x\n");
    // Each state follows from the step before it, so the order counts: hide and show change only
    // the visibility, and a window hidden while minimized comes back minimized until restore.
    const std::pair<const char *, const char *> steps[] = {
        {"minimize", "visible=1 minimized=1\n"}, {"hide", "visible=0 minimized=1\n"},
        {"show", "visible=1 minimized=1\n"},     {"restore", "visible=1 minimized=0\n"},
        {"hide", "visible=0 minimized=0\n"},     {"show", "visible=1 minimized=0\n"},
    };
    for (const auto &[command, state] : steps) {
        EXPECT_EQ(desk.probe({"command", "Message Console", command}), "1\n") << command;
        EXPECT_EQ(desk.probe({"state", "Message Console"}), state) << command;
    }
}

TEST(Msgview, EndsCleanlyOnTermAndWithTheDesktop) {
    Desk desk;
    auto console = start_console(desk, "x\n");
    kill(console->pid(), SIGTERM);
    EXPECT_EQ(console->wait(), 0);
    EXPECT_EQ(desk.probe({"title", "Message Console"}), "-1 none ''\n");

    ASSERT_EQ(desk.subsystem.qvsim({"console", "clear"}).status, 0);
    console = start_console(desk, "");
    ASSERT_EQ(qvtest::run("qvdesk", {"stop"}, desk.options()).status, 0);
    // The zombie shows that the program ended by itself when the desktop went; wait() below then
    // collects it, so it must come second.
    EXPECT_TRUE(qvtest::eventually([&] { return is_zombie(console->pid()); }));
    EXPECT_EQ(console->wait(), 0);
}

TEST(Msgview, RefusesToRunWithoutItsSettings) {
    Desk desk;
    struct Case {
        const char *name;
        qvtest::Env env;
        bool remove_title;
    };
    // The rows share one desktop, and the last one deletes the title file from it, so a row that
    // needs the title must stand before it.
    const Case cases[] = {
        {"QVPATH empty", {{"QVPATH", ""}}, false},
        {"no desktop", {{"QVDESKTOP", desk.scratch / "none.sock"}}, false},
        {"no title file", {}, true},
    };
    for (const Case &c : cases) {
        if (c.remove_title)
            std::filesystem::remove(desk.qvpath + "/MSGCON.TXT");
        qvtest::Outcome run = qvtest::run("MSGVIEW.EXE", {"."}, desk.options(c.env));
        EXPECT_EQ(run.status, 1) << c.name;
        // The prefix is 13 characters long, blank included.
        EXPECT_EQ(run.err.substr(0, 13), "MSGVIEW.EXE: ") << c.name;
        EXPECT_EQ(run.out, "") << c.name;
    }
}

} // namespace

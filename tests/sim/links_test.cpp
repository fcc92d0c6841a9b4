// A subsystem directory that belongs to another user, used by root: nothing planted in it (a
// symbolic link, dangling or not, a second name of another file) makes the libraries or qvsim
// write, empty or create a file outside it, or read a state from outside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/subsystem.h"

namespace {

namespace fs = std::filesystem;
using qvtest::Outcome;

constexpr uid_t NOBODY = 65534;
constexpr char PRECIOUS[] = "precious bytes\n";

// Hands every file of the directory, and the directory, to `nobody`.
void give_away(const std::string &dir) {
    ASSERT_EQ(lchown(dir.c_str(), NOBODY, NOBODY), 0);
    for (const auto &entry : fs::directory_iterator(dir))
        ASSERT_EQ(lchown(entry.path().c_str(), NOBODY, NOBODY), 0);
}

TEST(AnotherUsersDirectory, RootFollowsNoLinkAndWritesNoFileOfOtherNames) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the fault is root writing through another user's link";
    enum class plant { link_to_target, link_to_new, hard_link_to_target };
    struct Case {
        const char *name;
        const char *file; // in the directory
        plant how;
        std::vector<std::string> command; // run as root over the directory
        std::string out;                  // standard output, byte for byte
        int status;
        const char *err; // part of standard error
    } const cases[] = {
        {"the call log a link to a file",
         "qvsim.log",
         plant::link_to_target,
         {"svcboard"},
         "STARTED",
         0,
         ""},
        {"the call log a dangling link",
         "qvsim.log",
         plant::link_to_new,
         {"svcboard"},
         "STARTED",
         0,
         ""},
        {"the call log another name of a file",
         "qvsim.log",
         plant::hard_link_to_target,
         {"svcboard"},
         "STARTED",
         0,
         ""},
        // A state that answers "started" lies behind the link: followed, svcboard would say so.
        {"the state a link to a file",
         "qvsim.json",
         plant::link_to_target,
         {"svcboard"},
         " \r\nSTOPPED",
         0,
         ""},
        {"the snapshot a link to a file",
         "qvsim.snap",
         plant::link_to_target,
         {"svcboard"},
         "STARTED",
         0,
         ""},
        {"qvsim log --clear, the log a link",
         "qvsim.log",
         plant::link_to_target,
         {"qvsim", "log", "--clear"},
         "",
         1,
         "qvsim.log: a symbolic link, not followed"},
        {"qvsim log, the log a link",
         "qvsim.log",
         plant::link_to_target,
         {"qvsim", "log"},
         "",
         1,
         "qvsim.log: a symbolic link, not followed"},
        {"qvsim log --clear, the log another name",
         "qvsim.log",
         plant::hard_link_to_target,
         {"qvsim", "log", "--clear"},
         "",
         1,
         "qvsim.log: a file of several names"},
        {"qvsim console add, the console a link",
         "console.txt",
         plant::link_to_target,
         {"qvsim", "console", "add", "x"},
         "",
         1,
         "console.txt: a symbolic link, not followed"},
        {"qvsim console clear, the console a dangling link",
         "console.txt",
         plant::link_to_new,
         {"qvsim", "console", "clear"},
         "",
         1,
         "console.txt: a symbolic link, not followed"},
        {"qvsim init, the console a link",
         "console.txt",
         plant::link_to_target,
         {"qvsim", "init"},
         "",
         1,
         "console.txt: a symbolic link, not followed"},
        {"qvsim kernel, the lock a dangling link",
         "qvsim.lock",
         plant::link_to_new,
         {"qvsim", "kernel", "0"},
         "",
         1,
         "qvsim.lock: a symbolic link, not followed"},
        {"qvsim kernel, the lock a link to a file",
         "qvsim.lock",
         plant::link_to_target,
         {"qvsim", "kernel", "0"},
         "",
         1,
         "qvsim.lock: a symbolic link, not followed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::Subsystem qv;
        qv.change({"kernel", "2"});
        // Outside the directory: a file root owns, a started state, and a name nothing may make.
        std::string outside = qv.scratch() / "outside";
        fs::create_directory(outside);
        std::string target = outside + "/target";
        if (std::string(c.file) == "qvsim.json")
            fs::copy_file(qv.dir() + "/qvsim.json", target);
        else if (std::string(c.file) == "qvsim.snap")
            fs::copy_file(qv.dir() + "/qvsim.snap", target);
        else
            qvtest::write_file(target, PRECIOUS);
        std::string before = qvtest::read_file(target);
        struct stat target_before {};
        ASSERT_EQ(stat(target.c_str(), &target_before), 0);
        std::string fresh = outside + "/new";

        std::string planted = qv.dir() + "/" + c.file;
        fs::remove(planted);
        switch (c.how) {
        case plant::link_to_target:
            fs::create_symlink(target, planted);
            break;
        case plant::link_to_new:
            fs::create_symlink(fresh, planted);
            break;
        case plant::hard_link_to_target:
            fs::create_hard_link(target, planted);
            break;
        }
        give_away(qv.dir());

        std::vector<std::string> args(c.command.begin() + 1, c.command.end());
        Outcome run = qv.run(c.command[0], args);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;

        EXPECT_EQ(qvtest::read_file(target), before);
        struct stat target_after {};
        ASSERT_EQ(stat(target.c_str(), &target_after), 0);
        EXPECT_EQ(target_after.st_mode, target_before.st_mode);
        EXPECT_EQ(target_after.st_mtim.tv_nsec, target_before.st_mtim.tv_nsec);
        EXPECT_FALSE(fs::exists(fresh)) << "a file was made through the link";
        // The planted name is left as it was: still the link, not replaced behind the owner's back.
        struct stat planted_after {};
        ASSERT_EQ(lstat(planted.c_str(), &planted_after), 0);
        EXPECT_EQ(S_ISLNK(planted_after.st_mode), c.how != plant::hard_link_to_target);
    }
}

// The same directory without anything planted: root's calls are logged, and the log root makes in
// a directory without one is a plain file of the directory.
TEST(AnotherUsersDirectory, RootStillLogsIntoARegularFile) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the directory must belong to another user than the caller";
    qvtest::Subsystem qv;
    qv.change({"kernel", "2"});
    fs::remove(qv.dir() + "/qvsim.log");
    give_away(qv.dir());
    Outcome run = qv.run("svcboard");
    EXPECT_EQ(run.out, "STARTED");
    EXPECT_EQ(qv.log(), "QVKQUERYSTATUS32 service=9 name=202020202020202000 -> rc=0 state=2\n");
    struct stat info {};
    ASSERT_EQ(lstat((qv.dir() + "/qvsim.log").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

} // namespace

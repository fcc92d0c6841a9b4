// The host services, driven through the probe program run as a process of its own.
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <string>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using qvtest::Options;
using qvtest::Outcome;
using qvtest::Scratch;

// Runs the probe with the given arguments and environment. The three settings are listed for
// removal from the inherited environment, so a value in the shell that runs the tests cannot
// change a result; a test that wants one passes it in env.
Outcome probe(const std::vector<std::string> &args, qvtest::Env env = {}) {
    Options options;
    options.env = std::move(env);
    options.unset = {"QVHOST_CLOCK", "QVHOST_TRACE", "QVHOST_FAULTS"};
    return qvtest::run("hostprobe", args, options);
}

// The number after "NAME took=" in the probe's output.
long long took(const std::string &out, const std::string &name) {
    // Only the first match counts, so when a run pauses twice the first pause is the one measured.
    // atoll stops at the first character that is not a digit, so the rest of the output may follow
    // the number. A missing key gives -1, which fails a lower-bound check.
    std::string key = name + " took=";
    size_t at = out.find(key);
    if (at == std::string::npos)
        return -1;
    return std::atoll(out.c_str() + at + key.size());
}

// Text streams ---------------------------------------------------------------------------------

TEST(TextStream, WritesTranslateNewlinesExceptInBinaryMode) {
    // One write through the probe: the file is prepared, text is written in the given mode, and
    // the bytes on disk are compared with after.
    struct Case {
        const char *mode;
        const char *before; // the file's content before the open; null: no file
        const char *text;
        std::string after;
    };
    // In text mode every LF gains a CR, even one that already follows a CR: "cr\r\n" becomes
    // "cr\r\r\n". A lone CR passes unchanged. Appending leaves the bytes already in the file
    // alone, so "x\r\n" stays as it is and only the added "y\nz" is translated. With b in the mode
    // nothing changes.
    const Case cases[] = {
        {"w", nullptr, "a\nb\n", "a\r\nb\r\n"},
        {"w", "old content\r\n", "new", "new"},
        {"w", nullptr, "\n\n", "\r\n\r\n"},
        {"w", nullptr, "cr\r\nlone\rend", "cr\r\r\nlone\rend"},
        {"a", "x\r\n", "y\nz", "x\r\ny\r\nz"},
        {"a", nullptr, "new\n", "new\r\n"},
        {"wb", "old", "a\nb\r\n", "a\nb\r\n"},
        {"ab", "x\n", "y\n", "x\ny\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.text);
        Scratch scratch;
        std::string file = scratch / "out.txt";
        // A null before leaves the file absent, which makes the "a" case with "new\n" show that
        // appending creates it.
        if (c.before)
            qvtest::write_file(file, c.before);
        Outcome result = probe({"write", file, c.mode, c.text});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(qvtest::read_file(file), c.after);
    }
}

TEST(TextStream, ReadsTranslateCrLfOnly) {
    struct Case {
        const char *mode;
        std::string content;
        std::string read;
    };
    // Only a CR directly before an LF is dropped, and the result is not looked at again:
    // "a\r\r\nb" loses one CR and reads as "a\r\nb", not "a\nb". A CR at the end of the file has
    // no LF to pair with and is kept.
    const Case cases[] = {
        {"r", "a\r\nb\r\n", "a\nb\n"},
        {"r", "lone\rcr\r", "lone\rcr\r"},
        {"r", "a\r\r\nb", "a\r\nb"},
        {"r", "\n\nbare\n", "\n\nbare\n"},
        {"r", "\r\n", "\n"},
        {"r", "", ""},
        {"rb", "a\r\nb\r", "a\r\nb\r"},
    };
    for (const Case &c : cases) {
        for (const char *buffering : {"buffered", "unbuffered"}) {
            SCOPED_TRACE(std::string(c.mode) + " " + buffering + " " + c.content);
            Scratch scratch;
            std::string file = scratch / "in.txt";
            qvtest::write_file(file, c.content);
            std::vector<std::string> args{"read", file, c.mode};
            // Wrapping one side in a string_view compares the characters; two plain char pointers
            // would be compared by address. The word "buffered" is only a label for the trace, and
            // no argument is passed for it.
            if (std::string_view(buffering) == "unbuffered")
                args.push_back("unbuffered");
            Outcome result = probe(args);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out, c.read);
        }
    }
}

// CR LF pairs at even and at odd offsets, and CR CR LF triples at every offset modulo 3, put a CR
// last in some read of the file underneath, whatever the size of those reads.
TEST(TextStream, PairsAcrossReadBoundariesAreJoined) {
    // The one-byte prefix shifts everything after it, so pairs start at even offsets in the first
    // round and at odd ones in the second.
    for (const char *prefix : {"", "x"}) {
        std::string content = prefix;
        for (int n = 0; n < 6000; ++n)
            content += "\r\n";
        for (int n = 0; n < 4000; ++n)
            content += "\r\r\n";
        // The file ends in a CR with nothing after it. A reader that holds a CR back until it sees
        // the next byte must still deliver this one at the end of the file. Without the prefix the
        // file has 12000 + 12000 + 5 = 24005 bytes and reads as 6000 + 8000 + 5 = 14005.
        content += "tail\r";
        std::string expected = prefix + std::string(6000, '\n');
        for (int n = 0; n < 4000; ++n)
            expected += "\r\n";
        expected += "tail\r";
        Scratch scratch;
        std::string file = scratch / "long.txt";
        qvtest::write_file(file, content);
        for (const char *buffering : {"buffered", "unbuffered"}) {
            SCOPED_TRACE(std::string(buffering) + " prefix '" + prefix + "'");
            std::vector<std::string> args{"read", file, "r"};
            if (std::string_view(buffering) == "unbuffered")
                args.push_back("unbuffered");
            Outcome result = probe(args);
            EXPECT_EQ(result.status, 0);
            // Compared inside EXPECT_TRUE so that a failure prints the short message and not two
            // strings of some 14000 characters.
            EXPECT_TRUE(result.out == expected) << "translated text differs";
        }
    }
}

TEST(TextStream, RewindReadsFromTheStartAgain) {
    Scratch scratch;
    std::string file = scratch / "title.txt";
    qvtest::write_file(file, "Message Console\r\nsecond\r\n");
    // The expected output holds the whole text once, first line included, with its line ends
    // translated as on a first reading.
    Outcome result = probe({"reread", file, "r"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Message Console\nsecond\n");
}

TEST(TextStream, FailedOpensReturnNoStream) {
    Scratch scratch;
    // A file that is not there, a folder that is not there and a mode that is not known must all
    // end the same way: status 1 and one line of output.
    const std::vector<std::string> cases[] = {
        {"read", scratch / "missing.txt", "r"},
        {"write", scratch / "no-folder/out.txt", "w", "x"},
        {"write", scratch / "bad-mode.txt", "z", "x"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args[1] + " " + args[2]);
        Outcome result = probe(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "open failed\n");
    }
    // The mode has to be rejected before the file is created, or a failed open would leave an
    // empty file behind.
    EXPECT_FALSE(std::filesystem::exists(scratch / "bad-mode.txt"));
}

TEST(TextStdout, OutputIsTranslatedAndReachesTheEndOfEveryNormalExit) {
    struct Case {
        std::vector<std::string> ending;
        int status;
    };
    // The parent sees only the low eight bits of an exit status, so -1 arrives as 255 and -8 as
    // 256 - 8 = 248. The empty ending adds no arguments and lets the probe finish by itself.
    const Case cases[] = {
        {{}, 0},
        {{"exit", "-1"}, 255},
        {{"exit", "0"}, 0},
        {{"return", "-8"}, 248},
    };
    for (const Case &c : cases) {
        // The text does not end in a newline, so its last part would be lost if an exit path left
        // buffered output unwritten.
        std::vector<std::string> args{"stdout", " \nSTOPPED"};
        args.insert(args.end(), c.ending.begin(), c.ending.end());
        SCOPED_TRACE(c.status);
        Outcome result = probe(args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, " \r\nSTOPPED");
        EXPECT_EQ(result.err, "");
    }
}

TEST(TextStdout, TerminalGetsEachWriteAtOnce) {
    Outcome result = probe({"tty-stdout", "\nSTARTED\n"});
    EXPECT_EQ(result.status, 0);
    // Each LF must arrive with exactly one CR before it, on a terminal as elsewhere.
    EXPECT_EQ(result.out, "arrived=\r\nSTARTED\r\n");
}

// Shared blocks ---------------------------------------------------------------------------------

// Nothing of a block below 2 MiB is committed before it is touched: the tallies' first reply block
// is sized for a large answer and mostly holds a small one. A block from 2 MiB on is made for an
// answer that fills it, and is committed when made, sparing a fault per page.
const char *alloc_line(std::string_view size) {
    // Both results are string literals, so the returned pointer stays valid after the call. The
    // limit itself counts as large: 2097152 expects resident=1, while 2093056, which is 4096 bytes
    // less, expects resident=0.
    return std::stoul(std::string(size)) >= 2097152 ? "alloc ok low=1 resident=1 rw=1\n"
                                                    : "alloc ok low=1 resident=0 rw=1\n";
}

TEST(SharedBlock, AllocatedBlocksAreLowCommittedFrom2MiBWritableAndReleased) {
    // The sizes stand on both sides of the limits: 65530 and 70000 around 65536, and 2093056 and
    // 2097152 around the point from which alloc_line expects committed memory.
    for (const char *size : {"1", "8192", "65530", "70000", "2093056", "2097152", "16777216"}) {
        SCOPED_TRACE(size);
        Outcome result = probe({"alloc", size, "release"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, std::string(alloc_line(size)) + "release ok mapped=0\n");
    }
}

TEST(SharedBlock, BlocksStayLowWhenTheKernelsLowRangeIsFull) {
    // The crowding comes first among the arguments so that all four allocations after it meet a
    // full range. It adds no line of its own to the output, which starts with the first
    // allocation.
    std::vector<std::string> args{"crowd-low"};
    std::string expected;
    for (const char *size : {"8192", "65530", "16777216", "8192"}) {
        args.insert(args.end(), {"alloc", size});
        expected += alloc_line(size);
    }
    // One release is asked for after four allocations, hence a single release line at the end.
    args.push_back("release");
    expected += "release ok mapped=0\n";
    Outcome result = probe(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expected);
}

TEST(SharedBlock, LargeBlocksAreMarkedForHugePagesOnAHugePageBoundary) {
    struct Case {
        bool crowded;
        const char *size;
        const char *huge;
    };
    // 10485860 is 5 * 2097152 + 100, so a block need not be a whole number of 2 MiB to be marked.
    // The crowded cases show that the marking depends on size, not on how full the low range is:
    // 16777216 is still marked and 2093056 still is not.
    for (const Case &c : {Case{false, "65530", "huge=0\n"}, Case{false, "2097152", "huge=1\n"},
                          Case{false, "10485860", "huge=1\n"}, Case{true, "16777216", "huge=1\n"},
                          Case{true, "2093056", "huge=0\n"}}) {
        SCOPED_TRACE(std::string(c.size) + (c.crowded ? " crowded" : ""));
        std::vector<std::string> args{"alloc", c.size, "huge", "release"};
        if (c.crowded)
            args.insert(args.begin(), "crowd-low");
        Outcome result = probe(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, std::string(alloc_line(c.size)) + c.huge + "release ok mapped=0\n");
    }
}

TEST(SharedBlock, EmptyBlockIsRefused) {
    Outcome result = probe({"alloc", "0"});
    EXPECT_EQ(result.status, 0);
    // The refusal shows in the output and in the null address, while the probe itself still ends
    // with status 0.
    EXPECT_EQ(result.out, "alloc failed null=1\n");
}

TEST(SharedBlock, AdoptedInAnotherProcessAtTheSameAddress) {
    // The words in braces are passed on literally, because the descriptor and address are known
    // only once the block exists. The arguments after give are the adopter's commands.
    Outcome result = probe({"alloc", "8192", "give", "adopt", "{fd}", "{addr}", "{size}", "drop"});
    EXPECT_EQ(result.status, 0);
    // Text passes both ways through the block: the adopter sees what the giver wrote, and the
    // giver reads the reply afterwards. The reply line comes last, after the adopter has dropped
    // its mapping, so the giver's own mapping must outlast that.
    EXPECT_EQ(result.out, "alloc ok low=1 resident=0 rw=1\n"
                          "adopt ok saw=from giver\n"
                          "drop ok mapped=0\n"
                          "reply=from adopter status=0\n");
}

TEST(SharedBlock, AdoptRefusedWhereTheAddressIsTaken) {
    // The second process fills the address range before it tries to adopt. The attempt must fail
    // and leave what was there intact, not map over it. The reply is empty because the adopter
    // never reached the block to write one.
    Outcome other = probe({"alloc", "8192", "give", "occupy", "{addr}", "{size}", "adopt", "{fd}",
                           "{addr}", "{size}", "occupied"});
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.out, "alloc ok low=1 resident=0 rw=1\n"
                         "adopt failed\n"
                         "occupied intact=1\n"
                         "reply= status=0\n");

    // Within the giving process the address is taken by the block itself. The refused adoption
    // must leave that block intact and still releasable.
    Outcome own = probe({"alloc", "8192", "adopt-own", "release"});
    EXPECT_EQ(own.status, 0);
    EXPECT_EQ(own.out, "alloc ok low=1 resident=0 rw=1\n"
                       "adopt failed intact=1\n"
                       "release ok mapped=0\n");
}

TEST(SharedBlock, FaultedCallsFailLikeRealFailures) {
    // The fault hits call 1 only, so the second allocation in the same process succeeds.
    Outcome alloc = probe({"alloc", "8192", "alloc", "8192"}, {{"QVHOST_FAULTS", "shm_alloc@1"}});
    EXPECT_EQ(alloc.status, 0);
    EXPECT_EQ(alloc.out, "alloc failed null=1\nalloc ok low=1 resident=0 rw=1\n");

    // A failed release must leave the block mapped and still known, or the second release would
    // have nothing to free.
    Outcome release =
        probe({"alloc", "8192", "release", "release"}, {{"QVHOST_FAULTS", "shm_free@1"}});
    EXPECT_EQ(release.status, 0);
    EXPECT_EQ(release.out,
              "alloc ok low=1 resident=0 rw=1\nrelease failed mapped=1\nrelease ok mapped=0\n");
}

// Fault settings --------------------------------------------------------------------------------

TEST(Faults, EachFormOfTheSetting) {
    struct Case {
        const char *setting; // null: unset
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    // The probe prints one digit per call, 1 for a call made to fail. A bare name fails every
    // call, name@2 only the second, and entries joined by commas add up: calls 2 and 4 of five
    // give 01010. Call numbers start at 1, so @0 is as bad as @x. A bad entry is reported and
    // dropped while the others still act, and the empty entry between two commas is passed over
    // without a message.
    const Case cases[] = {
        {nullptr, {"fault", "shm_alloc", "3"}, "shm_alloc 000\n", ""},
        {"shm_alloc",
         {"fault", "shm_alloc", "3", "fault", "shm_free", "1"},
         "shm_alloc 111\nshm_free 0\n",
         ""},
        {"shm_give@2", {"fault", "shm_give", "4"}, "shm_give 0100\n", ""},
        {"win_register@2,win_register@4",
         {"fault", "win_register", "5"},
         "win_register 01010\n",
         ""},
        {"msgq_create,start_program@1",
         {"fault", "msgq_create", "2", "fault", "start_program", "2", "fault", "win_process", "1"},
         "msgq_create 11\nstart_program 10\nwin_process 0\n",
         ""},
        // Each operation counts its own calls.
        {"win_process@2",
         {"fault", "win_process", "1", "fault", "start_program", "3", "fault", "win_process", "1"},
         "win_process 0\nstart_program 000\nwin_process 1\n",
         ""},
        {"xyz,shm_free",
         {"fault", "shm_free", "2", "fault", "shm_alloc", "1", "fault", "xyz", "1"},
         "shm_free 11\nshm_alloc 0\nxyz 0\n",
         "qvhost: QVHOST_FAULTS: unknown operation 'xyz'\n"},
        {"shm_alloc@0,,shm_alloc@x",
         {"fault", "shm_alloc", "2"},
         "shm_alloc 00\n",
         "qvhost: QVHOST_FAULTS: bad call number in 'shm_alloc@0'\n"
         "qvhost: QVHOST_FAULTS: bad call number in 'shm_alloc@x'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        qvtest::Env env;
        // A null setting adds no variable at all, which is different from setting it to an empty
        // string.
        if (c.setting)
            env.push_back({"QVHOST_FAULTS", c.setting});
        Outcome result = probe(c.args, env);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

TEST(Faults, UnknownNameReportedOnceAtTheFirstHostCall) {
    Scratch scratch;
    std::string file = scratch / "t.txt";
    // Calls of several kinds follow each other here, and the last asks for the unknown name
    // itself, yet standard error must hold the message once. The bad setting must not disturb the
    // calls either: the file is still written.
    Outcome result = probe(
        {"write", file, "w", "x", "alloc", "8192", "release", "pause", "0", "fault", "bogus", "2"},
        {{"QVHOST_FAULTS", "bogus"}, {"QVHOST_CLOCK", "virtual"}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "qvhost: QVHOST_FAULTS: unknown operation 'bogus'\n");
    EXPECT_EQ(qvtest::read_file(file), "x");

    // Without arguments the probe makes no host call, so the setting is not read and nothing is
    // reported.
    Outcome silent = probe({}, {{"QVHOST_FAULTS", "bogus"}});
    EXPECT_EQ(silent.err, "");
}

// Runs a copy of the probe as the user nobody, with only the environment given; the copy is
// set-user-ID root when privileged is set, so that it starts in secure-execution mode.
Outcome probe_as_nobody(const std::string &copy, const std::vector<std::string> &args,
                        const std::vector<std::string> &env) {
    // Only standard output is collected; standard error goes wherever the test's own goes, and err
    // stays empty.
    Outcome outcome;
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        return outcome;
    pid_t child = fork();
    if (child == 0) {
        dup2(pipe_ends[1], STDOUT_FILENO);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        // execve takes pointers to non-const characters, hence the casts. The strings must outlive
        // both arrays, and both arrays must end in a null pointer.
        std::vector<char *> argv{const_cast<char *>(copy.c_str())};
        for (const std::string &arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        std::vector<char *> envp;
        envp.reserve(env.size() + 1);
        for (const std::string &entry : env)
            envp.push_back(const_cast<char *>(entry.c_str()));
        envp.push_back(nullptr);
        // Kept across the exec: the probe cannot outlive its time.
        alarm(5);
        // The order matters: once the user ID is given up, the process may no longer change its
        // groups. If any step fails the program is not run at all, since it would otherwise start
        // with root's rights.
        if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0)
            execve(copy.c_str(), argv.data(), envp.data());
        // _exit skips the exit handlers and stream buffers copied from the test program, which
        // would otherwise run or be written a second time. A status of 127 therefore means that
        // the probe did not start.
        _exit(127);
    }
    // While the parent holds its own copy of the write end, read would not report the end of the
    // output and the loop below would hang.
    close(pipe_ends[1]);
    char buffer[4096];
    // The output is drained before the wait, because a child blocked on a full pipe would not
    // exit. If fork failed, no writer is left, so the loop ends at once and the wait is skipped.
    for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        outcome.out.append(buffer, static_cast<size_t>(got));
    close(pipe_ends[0]);
    int status = 0;
    // A death by signal is given as 128 plus its number, as shells do: the alarm's SIGALRM, 14 on
    // Linux, gives 142.
    if (child > 0 && waitpid(child, &status, 0) == child)
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

// A program started set-user-ID by someone else must not let that person's environment make its
// calls fail, skip its pauses or append to a file of their choosing as root.
TEST(Faults, SettingsAreIgnoredInSecureExecution) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a set-user-ID copy";
    Scratch scratch;
    struct statvfs mount {};
    // On a file system mounted nosuid the bit is ignored at exec, so the second run would be an
    // ordinary one and the test would fail for no fault of the probe.
    if (statvfs(scratch.path().c_str(), &mount) != 0 || (mount.f_flag & ST_NOSUID))
        GTEST_SKIP() << "the scratch folder's file system ignores set-user-ID";
    // A process with no_new_privs set gains nothing from a set-user-ID file, and children inherit
    // the flag, so the status of this process tells for the probe as well.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("NoNewPrivs:", 0) == 0 && line.find('1') != std::string::npos)
            GTEST_SKIP() << "set-user-ID is off for this process tree";
    // Others may enter the folder and run the copy, but only its owner, root, may create files in
    // it.
    std::filesystem::permissions(scratch.path(), std::filesystem::perms(0755));
    std::string copy = scratch / "hostprobe";
    std::filesystem::copy_file(qvtest::program("hostprobe"), copy);
    std::string trace = scratch / "trace";
    const std::vector<std::string> env{"QVHOST_FAULTS=shm_alloc", "QVHOST_CLOCK=virtual",
                                       "QVHOST_TRACE=" + trace};
    // One command for each setting: alloc shows the faults, pause the clock and trace the trace
    // file.
    const std::vector<std::string> args{"alloc", "8192", "pause", "300", "trace", "line"};

    // As a plain program of the user the settings act: nobody may not write the trace there.
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    // This run is the control. It proves that the settings take effect on this copy, without which
    // the ignored settings below would prove nothing. Being unable to write the trace is not an
    // error for the probe, which still ends with status 0.
    Outcome plain = probe_as_nobody(copy, args, env);
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out.rfind("alloc failed null=1\n", 0), 0u) << plain.out;
    EXPECT_LT(took(plain.out, "pause"), 300) << plain.out;

    // The same file now gets the set-user-ID bit. Since root made the copy, it runs with root as
    // its effective user.
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    Outcome secure = probe_as_nobody(copy, args, env);
    EXPECT_EQ(secure.status, 0);
    EXPECT_EQ(secure.out.rfind("alloc ok", 0), 0u) << secure.out;
    EXPECT_GE(took(secure.out, "pause"), 300) << secure.out;
    // The plain run could not create this file, so if it exists now the secure run made it, with
    // root's rights.
    EXPECT_FALSE(std::filesystem::exists(trace));
}

// Clock and trace -------------------------------------------------------------------------------

TEST(Clock, VirtualClockReturnsAtOnceAndTraces) {
    Scratch scratch;
    std::string trace = scratch / "trace.txt";
    // The existing line must still come first at the end, which shows that the trace is appended
    // to and not started afresh.
    qvtest::write_file(trace, "earlier\n");
    auto start = std::chrono::steady_clock::now();
    Outcome result = probe({"pause", "3000", "beep", "500", "500", "trace", "start MSGVIEW.EXE",
                            "beep", "4000", "2000", "pause", "1000"},
                           {{"QVHOST_CLOCK", "virtual"}, {"QVHOST_TRACE", trace}});
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.status, 0);
    // The pauses and beeps add up to 3000 + 500 + 2000 + 1000 = 6500 ms, so staying under 2500
    // shows that they were skipped, with room for a slow process start.
    EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
    EXPECT_LT(took(result.out, "pause"), 100);
    EXPECT_LT(took(result.out, "beep"), 100);
    EXPECT_EQ(qvtest::read_file(trace),
              "earlier\npause 3000\nbeep 500 500\nstart MSGVIEW.EXE\nbeep 4000 2000\npause 1000\n");
}

TEST(Clock, RealPauseAndBeepTakeTheirTime) {
    Scratch scratch;
    std::string trace = scratch / "trace.txt";
    // With no clock setting the times are real, and the trace is written all the same. The second
    // number of beep is its duration: a beep with 0 as its first number still takes the full 50
    // ms.
    Outcome result = probe({"pause", "50", "beep", "0", "50"}, {{"QVHOST_TRACE", trace}});
    EXPECT_EQ(result.status, 0);
    EXPECT_GE(took(result.out, "pause"), 50);
    EXPECT_GE(took(result.out, "beep"), 50);
    EXPECT_EQ(qvtest::read_file(trace), "pause 50\nbeep 0 50\n");
}

TEST(Trace, ConcurrentWritersKeepWholeLines) {
    Scratch scratch;
    std::string trace = scratch / "trace.txt";
    Options options;
    options.env = {{"QVHOST_TRACE", trace}};
    // Each writer repeats one letter, so a line mixed from both, cut short or run together with
    // another equals neither pattern.
    std::string line_a(300, 'a');
    std::string line_b(300, 'b');
    {
        qvtest::Background a("hostprobe", {"trace", line_a, "500"}, options);
        qvtest::Background b("hostprobe", {"trace", line_b, "500"}, options);
        EXPECT_EQ(a.wait(), 0);
        EXPECT_EQ(b.wait(), 0);
    }
    std::string content = qvtest::read_file(trace);
    int count_a = 0, count_b = 0;
    size_t begin = 0;
    while (begin < content.size()) {
        size_t end = content.find('\n', begin);
        // This must be an assertion that stops the test: with end at npos, end + 1 wraps to 0 and
        // the loop would start over for ever.
        ASSERT_NE(end, std::string::npos);
        std::string line = content.substr(begin, end - begin);
        count_a += line == line_a;
        count_b += line == line_b;
        ASSERT_TRUE(line == line_a || line == line_b) << "mixed line at " << begin;
        begin = end + 1;
    }
    // The counts catch lines lost altogether, for instance by one writer overwriting the other,
    // which the check of single lines would miss.
    EXPECT_EQ(count_a, 500);
    EXPECT_EQ(count_b, 500);
}

// Message files ---------------------------------------------------------------------------------

constexpr const char *message_file = "Messages of the tests; this line is a comment.\n"
                                     "@1\n"
                                     "Plain message.\n"
                                     "@2\n"
                                     "First line\n"
                                     "second line\n"
                                     "\n"
                                     "@3\n"
                                     "Session %1 ended with code %2; %3 and %9 stay, %0 too, 100%\n"
                                     "@4\n"
                                     "@@5 is text\n"
                                     "@5\n"
                                     "@4294967295\n"
                                     "Last.";

// Puts a CR before every LF, so the text given must not contain CR LF already.
std::string with_crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

TEST(Message, FetchedWithInsertsAndLimits) {
    struct Case {
        uint32_t id;
        uint32_t length;
        std::vector<std::string> inserts;
        std::string out;
    };
    const std::string hashes10(10, '#');
    // The text shown is length + 1 characters long, with # wherever nothing was written: message 1
    // has 14 characters, so length 20 leaves 21 - 14 = 7. The last # shows that the byte past the
    // limit is untouched, even when the text is cut. Line breaks count as two characters, and
    // those at the end of a message are dropped. A marker without an insert stays as it is, and @@
    // at the start of a line gives one @. Message 5 exists but is empty and succeeds; message 6
    // does not exist and fails.
    const Case cases[] = {
        {1, 20, {}, "message ok len=14 text=Plain message.#######\n"},
        {2, 30, {}, "message ok len=23 text=First line\r\nsecond line########\n"},
        {3,
         80,
         {"LU1", "7"},
         "message ok len=59 text=Session LU1 ended with code 7; %3 and %9 stay, %0 too, "
         "100%" +
             std::string(22, '#') + "\n"},
        // Inserted text is not scanned for markers again.
        {3,
         60,
         {"%2", "x"},
         "message ok len=58 text=Session %2 ended with code x; %3 and %9 stay, %0 too, "
         "100%" +
             std::string(3, '#') + "\n"},
        {2, 12, {}, "message ok len=12 text=First line\r\n#\n"},
        {2, 5, {}, "message ok len=5 text=First#\n"},
        {1, 0, {}, "message ok len=0 text=#\n"},
        {4, 20, {}, "message ok len=10 text=@5 is text" + hashes10 + "#\n"},
        {5, 10, {}, "message ok len=0 text=" + hashes10 + "#\n"},
        {4294967295u, 10, {}, "message ok len=5 text=Last." + std::string(6, '#') + "\n"},
        {6, 10, {}, "message failed len=0 text=" + hashes10 + "#\n"},
    };
    Scratch scratch;
    qvtest::write_file(scratch / "lf.msg", message_file);
    // Both files must give identical results: the fetched text has CR LF between lines whichever
    // line end the file uses.
    qvtest::write_file(scratch / "crlf.msg", with_crlf(message_file));
    for (const char *name : {"lf.msg", "crlf.msg"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(name) + " message " + std::to_string(c.id));
            std::vector<std::string> args{"message", scratch / name, std::to_string(c.id),
                                          std::to_string(c.length)};
            args.insert(args.end(), c.inserts.begin(), c.inserts.end());
            Outcome result = probe(args);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out, c.out);
        }
    }
}

TEST(Message, MissingFileFails) {
    Scratch scratch;
    Outcome result = probe({"message", scratch / "none.msg", "1", "10"});
    EXPECT_EQ(result.status, 0);
    // A missing file looks the same as a missing message: length 0 and all 11 characters
    // untouched.
    EXPECT_EQ(result.out, "message failed len=0 text=###########\n");
}

} // namespace

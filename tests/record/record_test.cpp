// The recorder and qvsim replay through real processes: every tool recorded against the
// simulator prints what it prints without the recorder, and prints it again, byte for byte and
// with the same exit code, when the simulator answers from the recording; a recording cut short
// or garbled is refused with one clear line.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "subsys/library.h"
#include "tests/support/process.h"
#include "tests/support/subsystem.h"

namespace {

namespace fs = std::filesystem;
using qvtest::Outcome;

// One command line, run three ways with the same args and env: by itself, under qvrecord, and
// against a replay. For the recorded run the args are appended after the recording's path and the
// program's path.
struct tool {
    const char *name;
    std::vector<std::string> args;
    qvtest::Env env;
};

// Every tool that asks the subsystem, as an operator or a monitor runs it. readyhold's pauses go
// by the host's virtual clock, so its waits take no time.
const tool TOOLS[] = {
    {"svcboard", {}, {}},
    {"pairtally", {}, {}},
    {"wiretally", {}, {}},
    {"readyhold", {"-w", "9", "-t", "6", "-s", "ab"}, {{"QVHOST_CLOCK", "virtual"}}},
    {"qvstat", {}, {}},
    {"qvstat", {"--format", "json"}, {}},
    {"check_quorvex", {}, {}},
};

// A condition of the simulated subsystem, built by running its changes in order. The name also
// becomes the test's name, with everything but letters and digits turned into '_', so two names
// must still differ after that.
struct state {
    const char *name;
    std::vector<std::vector<std::string>> changes; // qvsim commands after init
};

// Each row is chosen for a different path through the recorder: plain answers, a state that moves
// on between polls, a stopped subsystem, a reply from 600 copies of a link, a failing display verb
// and a nonzero return code. Every row is run with every entry of TOOLS.
const state STATES[] = {
    {"answering",
     {{"kernel", "2"},
      {"session", "add", "3270", "A"},
      {"session", "add", "5250", "B"},
      {"link", "add", "LINK1", "--sessions", "3"},
      {"link", "add", "LINK2", "--sessions", "2", "--repeat"}}},
    {"starting while polled",
     {{"patch", R"({"kernel_script":[{"state":0},{"state":1},{"state":2}]})"},
      {"session", "add", "3270", "A"},
      {"link", "add", "LINK1", "--sessions", "1"}}},
    {"stopped", {{"kernel", "0"}}},
    {"a reply larger than the first buffer",
     {{"kernel", "2"}, {"link", "add", "MANY", "--sessions", "1", "--copies", "600"}}},
    {"the display verb failing",
     {{"kernel", "2"}, {"patch", R"({"display_script":[{"primary_rc":1264}]})"}}},
    {"a status result to show nothing", {{"kernel", "2", "--rc", "22"}}},
};

// The figures of a run that are the host's time, not the subsystem's answers: qvstat's probe
// duration and the plugin's time performance datum.
Outcome masked(Outcome run) {
    // The patterns are compiled once, on the first call. Both are applied to the output of
    // whichever tool ran, and text without a match passes through unchanged. Only standard output
    // is masked; the exit code and standard error are compared as they came.
    static const std::regex duration(R"("probe_duration_seconds":[0-9.e+-]+)");
    static const std::regex plugin_time(R"( time=[0-9.]+s;)");
    run.out = std::regex_replace(run.out, duration, R"("probe_duration_seconds":D)");
    run.out = std::regex_replace(run.out, plugin_time, " time=Ds;");
    return run;
}

// The parameter is one row of STATES, so each state is reported as a test of its own.
class RoundTrip : public testing::TestWithParam<state> {};

// The sanitizers' runtime must come first in a process's libraries, which it cannot in the
// namespace the recorder loads the target into: the recorder needs a target built without them.
#define SKIP_UNDER_SANITIZERS()                                                                    \
    if (QV_SANITIZED)                                                                              \
    GTEST_SKIP() << "the recorder's target is built with the sanitizers, whose runtime cannot be " \
                    "loaded into a second namespace"

// Works in two passes over TOOLS. The first runs each tool plainly and then under qvrecord while
// the given state is in place; the second replaces that state and runs each tool against its own
// recording. Both are held to the output of the plain run.
TEST_P(RoundTrip, EveryToolRecordedThenReplayedPrintsTheSameBytes) {
    SKIP_UNDER_SANITIZERS();
    const state &given = GetParam();
    qvtest::Subsystem qv;
    for (const auto &change : given.changes)
        qv.change(change);
    // plain[i] and recordings[i] belong to TOOLS[i]: the first loop appends exactly one of each
    // per tool, and the second loop reads them by the same index.
    std::vector<Outcome> plain;
    std::vector<std::string> recordings;
    for (size_t i = 0; i < std::size(TOOLS); ++i) {
        const tool &t = TOOLS[i];
        SCOPED_TRACE(std::string(t.name) + " recorded");
        // Each run of the scripted state starts its script over: the counters are per process.
        plain.push_back(masked(qv.run(t.name, t.args, t.env)));
        // The index, not the tool's name, makes the path unique, since qvstat is in the table
        // twice.
        std::string recording = qv.scratch() / ("recording-" + std::to_string(i));
        std::vector<std::string> args = {recording, qvtest::program(t.name)};
        args.insert(args.end(), t.args.begin(), t.args.end());
        Outcome recorded = masked(qv.run("qvrecord", args, t.env));
        EXPECT_EQ(recorded.out, plain[i].out);
        EXPECT_EQ(recorded.status, plain[i].status) << recorded.err;
        // Standard error must match too, so the recorder may not add a message of its own to the
        // tool's.
        EXPECT_EQ(recorded.err, plain[i].err);
        recordings.push_back(recording);
    }
    // The state the replays run over answers otherwise: only the recording can give the bytes.
    qv.change({"init"});
    // A state none of the rows in STATES sets, so an answer that leaked from the live state would
    // show up as a difference. It is also what the last check of this test expects to see again.
    qv.change({"kernel", "4"});
    for (size_t i = 0; i < std::size(TOOLS); ++i) {
        const tool &t = TOOLS[i];
        SCOPED_TRACE(std::string(t.name) + " replayed");
        Outcome started = qv.qvsim({"replay", recordings[i]});
        // Stops the test here, because without a replay in place the tool would be answered from
        // the live state and the comparisons below would mean nothing.
        ASSERT_EQ(started.status, 0) << started.err;
        // Emptied for each tool, so that the log lines looked for below can only come from this
        // tool's run.
        qv.change({"log", "--clear"});
        Outcome replayed = masked(qv.run(t.name, t.args, t.env));
        EXPECT_EQ(replayed.out, plain[i].out);
        EXPECT_EQ(replayed.status, plain[i].status);
        // Equal output alone would not show where the answers came from. The log must have the
        // first call answered by the first recorded answer, and no call left without an answer.
        EXPECT_NE(qv.log().find(" replay call=0 answer=0\n"), std::string::npos) << qv.log();
        EXPECT_EQ(qv.log().find("answer=none"), std::string::npos) << qv.log();
    }
    // Once the replay is stopped the state set before the second loop answers again, which shows
    // that the replays covered it without altering it.
    qv.change({"replay", "--stop"});
    Outcome after = qv.run("svcboard");
    EXPECT_EQ(after.out, "CHANGING");
}

// googletest accepts only letters, digits and underscores in a parameter's name, and needs each
// name to be unique. "starting while polled" becomes "starting_while_polled".
INSTANTIATE_TEST_SUITE_P(States, RoundTrip, testing::ValuesIn(STATES),
                         [](const testing::TestParamInfo<state> &info) {
                             std::string name;
                             for (const char *c = info.param.name; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

// --- The recording ---------------------------------------------------------------------------

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream stream(text);
    // getline drops the line end and also yields a last line that has none, so the result does not
    // tell whether the text ended in a newline. Empty text gives no lines.
    for (std::string line; std::getline(stream, line);)
        out.push_back(line);
    return out;
}

TEST(Recorder, ThreadsAndProcessesAppendWholeLinesEveryOneReplayable) {
    SKIP_UNDER_SANITIZERS();
    qvtest::Subsystem qv;
    qv.change({"kernel", "2"});
    qv.change({"link", "add", "LINK1", "--sessions", "3"});
    std::string recording = qv.scratch() / "recording";
    std::string threads = qvtest::program("qvthreads");
    Outcome run =
        qv.run("qvrecord", {recording, "/bin/sh", "-c",
                            "\"$0\" 8 20 >/dev/null & \"$0\" 8 20 >/dev/null & wait", threads});
    EXPECT_EQ(run.status, 0) << run.err;
    std::string text = qvtest::read_file(recording);
    auto lines = lines_of(text);
    static const std::regex call(
        R"(^(QVKQUERYSTATUS32|QVKQUERYSERVICES|APPC|MGTVERB) at=\d+\.\d{6} pid=\d+ .* took=\d+ -> (rc|vcb)=.*$)");
    size_t calls = 0;
    size_t heads = 0;
    for (const auto &line : lines) {
        if (line.rfind("# qvrecord 1 pid=", 0) == 0) {
            ++heads;
            continue;
        }
        EXPECT_TRUE(std::regex_match(line, call)) << line.substr(0, 200);
        ++calls;
    }
    EXPECT_EQ(heads, 2u);
    EXPECT_EQ(calls, 2u * 8 * 20 * 3);
    // A replay answers as one process did: the two together are refused, each alone replays.
    Outcome both = qv.qvsim({"replay", recording});
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.err.find(": a replay answers as one process did\n"), std::string::npos)
        << both.err;
    std::map<std::string, std::string> processes;
    static const std::regex pid(R"( pid=(\d+) )");
    for (const auto &line : lines) {
        std::smatch found;
        ASSERT_TRUE(std::regex_search(line, found, pid)) << line.substr(0, 200);
        processes[found[1]] += line + "\n";
    }
    ASSERT_EQ(processes.size(), 2u);
    for (const auto &[process, text] : processes) {
        std::string alone = qv.scratch() / ("process-" + process);
        qvtest::write_file(alone, text);
        Outcome replay = qv.qvsim({"replay", alone});
        EXPECT_EQ(replay.status, 0) << replay.err;
    }
}

constexpr uid_t NOBODY = 65534;

std::string recorder_folder() {
    return fs::path(qvtest::program("svcboard")).parent_path().string() + "/../lib/quorvex-record";
}

// The recorder by hand, as qvrecord sets it up, with the recording named as given.
qvtest::Env recorder_by_hand(const std::string &recording) {
    return {{"LD_LIBRARY_PATH", recorder_folder()},
            {"QVRECORD_TARGET",
             fs::path(qvtest::program("svcboard")).parent_path().string() + "/../lib/quorvex"},
            {"QVRECORD_FILE", recording}};
}

size_t heads_in(const std::string &text) {
    size_t heads = 0;
    for (size_t at = 0; (at = text.find("# qvrecord 1 ", at)) != std::string::npos; ++at)
        ++heads;
    return heads;
}

// Each of the recorder's libraries exports the interface's entries of its soname, and nothing else
// a program or the loader could bind to.
TEST(Recorder, EachLibraryExportsItsEntriesAlone) {
    for (const subsys::library_form &library : subsys::library_forms) {
        SCOPED_TRACE(library.soname);
        std::set<std::string> expected;
        for (const subsys::entry_form &entry : subsys::entry_forms)
            if (entry.in == library.id)
                expected.insert(entry.name);
        Outcome listed = qvtest::run(
            "/usr/bin/nm", {"-D", "--defined-only", recorder_folder() + "/" + library.soname});
        ASSERT_EQ(listed.status, 0) << listed.err;
        std::set<std::string> exported;
        std::istringstream lines(listed.out);
        for (std::string address, kind, name; lines >> address >> kind >> name;)
            exported.insert(name);
        EXPECT_EQ(exported, expected);
    }
}

// qvconform runs each check in a child of its own: recorded through the recorder, its calls come
// from several processes, which no one replay can answer as they were, and qvsim replay says so.
TEST(Recorder, QvconformsOwnRecordingIsRefusedForItsSeveralProcesses) {
    SKIP_UNDER_SANITIZERS();
    qvtest::Subsystem qv;
    qv.change({"kernel", "2"});
    std::string recording = qv.scratch() / "recording";
    Outcome checked =
        qv.run("qvconform",
               {"--libdir", recorder_folder(), "--check", "status-records", "--check", "handshake"},
               recorder_by_hand(recording));
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_EQ(heads_in(qvtest::read_file(recording)), 2u);
    Outcome replay = qv.qvsim({"replay", recording});
    EXPECT_EQ(replay.status, 2);
    static const std::regex refused(
        "qvsim: .*: line [0-9]+: the head of a second process: a replay answers as one process "
        "did\n");
    EXPECT_TRUE(std::regex_match(replay.err, refused)) << replay.err;
}

// A recording path that another user could have planted, or that is no file to append to: qvrecord
// refuses it before the command runs, and the library, set up by hand, records nothing there and
// lets the tool answer as it would, at once.
TEST(Recorder, APlantedRecordingIsRefusedByQvrecordAndLeftAloneByTheLibrary) {
    SKIP_UNDER_SANITIZERS();
    struct Case {
        const char *name;
        bool as_root; // needs root, to hand files to another user
        std::function<void(const std::string &scratch, const std::string &outside)> plant;
        const char *path; // in the scratch folder
        const char *reason;
    } const cases[] = {
        {"a symbolic link to a file", false,
         [](const std::string &scratch, const std::string &outside) {
             fs::create_symlink(outside, scratch + "/recording");
         },
         "recording", "a symbolic link, not followed"},
        {"a FIFO", false,
         [](const std::string &scratch, const std::string &) {
             ASSERT_EQ(mkfifo((scratch + "/recording").c_str(), 0600), 0);
         },
         "recording", "not a regular file"},
        {"another name of a file", false,
         [](const std::string &scratch, const std::string &outside) {
             fs::create_hard_link(outside, scratch + "/recording");
         },
         "recording", "a file of several names (hard links), not written"},
        {"another user's file that anyone may write", true,
         [](const std::string &scratch, const std::string &) {
             std::string path = scratch + "/recording";
             qvtest::write_file(path, "theirs\n");
             ASSERT_EQ(chown(path.c_str(), NOBODY, NOBODY), 0);
             ASSERT_EQ(chmod(path.c_str(), 0666), 0);
         },
         "recording", "a file of another user, not written"},
        {"a path through another user's link to a folder", true,
         [](const std::string &scratch, const std::string &) {
             fs::create_directory(scratch + "/mine");
             fs::create_symlink(scratch + "/mine", scratch + "/theirs");
             ASSERT_EQ(lchown((scratch + "/theirs").c_str(), NOBODY, NOBODY), 0);
         },
         "theirs/recording", "a symbolic link of another user on the way, not followed"},
        {"a folder that is not there", false, [](const std::string &, const std::string &) {},
         "missing/recording", "No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.as_root && geteuid() != 0)
            continue;
        qvtest::Subsystem qv;
        qv.change({"kernel", "2"});
        std::string scratch = qv.scratch().path().string();
        std::string outside = qv.scratch() / "outside";
        qvtest::write_file(outside, "precious\n");
        c.plant(scratch, outside);
        // Every file of the scratch folder but the subsystem's, with what it holds.
        auto listing = [&] {
            std::string files;
            for (const auto &entry : fs::recursive_directory_iterator(scratch))
                if (entry.path().string().rfind(qv.dir(), 0) != 0)
                    files += entry.path().string() + " " +
                             (entry.is_regular_file() && !entry.is_symlink()
                                  ? qvtest::read_file(entry.path())
                                  : std::string()) +
                             "\n";
            return files;
        };
        std::string before = listing();
        std::string path = scratch + "/" + c.path;
        Outcome refused = qv.run("qvrecord", {path, qvtest::program("svcboard")});
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "qvrecord: " + path + ": " + c.reason + "\n");
        Outcome by_hand = qv.run("svcboard", {}, recorder_by_hand(path));
        EXPECT_FALSE(by_hand.timed_out);
        EXPECT_EQ(by_hand.out, "STARTED");
        EXPECT_EQ(by_hand.status, 0);
        EXPECT_EQ(listing(), before);
    }
}

// The recorder never records itself: not through its own folder, nor through a folder of links
// to its libraries, which would load recorder into recorder; the calls answer as the subsystem
// not there, and one process writes one head.
TEST(Recorder, RefusesItselfAsItsTargetByItsFilesNotTheirFolder) {
    SKIP_UNDER_SANITIZERS();
    qvtest::Subsystem qv;
    qv.change({"kernel", "2"});
    std::string links = qv.scratch() / "links";
    fs::create_directory(links);
    for (const auto &library : fs::directory_iterator(recorder_folder()))
        fs::create_symlink(fs::canonical(library.path()),
                           links + "/" + library.path().filename().string());
    for (const std::string &target : {recorder_folder(), links}) {
        SCOPED_TRACE(target);
        std::string recording = qv.scratch() / "recording";
        fs::remove(recording);
        qvtest::Env env = recorder_by_hand(recording);
        env[1].second = target;
        Outcome self = qv.run("svcboard", {}, env);
        EXPECT_EQ(self.out, " \r\nSTOPPED");
        std::string text = qvtest::read_file(recording);
        EXPECT_NE(text.find("error=QVRECORD_TARGET names the recorder's own folder"),
                  std::string::npos)
            << text;
        EXPECT_EQ(heads_in(text), 1u) << text;
    }

    Outcome missing = qv.run("qvrecord", {"--target", qv.dir(), "recording", "svcboard"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "qvrecord: " + qv.dir() + ": no libkernqry.so.1 there\n");
}

// A program that runs with more rights than whoever set its environment (set-user-ID here) takes
// neither the recording nor the target from it, though its own run path loads the recorder; the
// same program without the bit records, so the recorder is there to refuse.
TEST(Recorder, APrivilegedProcessTakesNoSettingFromItsEnvironment) {
    SKIP_UNDER_SANITIZERS();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the privileged program runs as another user";
    qvtest::Subsystem qv;
    qv.change({"kernel", "2"});
    // The probe's copy, and a folder its user may write the recording in.
    std::string scratch = qv.scratch().path().string();
    ASSERT_EQ(chmod(scratch.c_str(), 0711), 0);
    std::string shared = scratch + "/shared";
    fs::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    std::string probe = scratch + "/probe";
    fs::copy_file(qvtest::program("qvprobe_recorded"), probe);
    ASSERT_EQ(chown(probe.c_str(), NOBODY, NOBODY), 0);
    struct Case {
        const char *name;
        mode_t mode;
        bool recorded;
    } const cases[] = {
        {"set-user-ID", 04755, false},
        {"plain", 0755, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chmod(probe.c_str(), c.mode), 0);
        std::string recording = shared + "/recording";
        fs::remove(recording);
        Outcome run = qv.run(probe, {"status32", "9", "5"}, recorder_by_hand(recording));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(fs::exists(recording), c.recorded);
    }
}

// A reply buffer the recorder cannot copy to compare (larger than it copies, or with no memory
// left for the copy: here the address space is limited to the buffer and some 40 MiB more) is
// marked in the recording, and qvsim replay refuses the line rather than replay it as unchanged.
TEST(Recorder, AReplyItCannotCopyIsMarkedAndNotReplayed) {
    SKIP_UNDER_SANITIZERS();
    qvtest::Subsystem qv;
    qv.change({"kernel", "2"});
    qv.change({"link", "add", "LINK1", "--sessions", "3"});
    std::string recording = qv.scratch() / "recording";
    struct Case {
        uint32_t length;
        uint32_t memory_mib; // the address space's limit, or 0 for none
        const char *reply;
    } const cases[] = {
        {64u << 20, 0, " reply=0:"},
        {(64u << 20) + 1, 0, " reply=unrecorded\n"},
        {60u << 20, 100, " reply=unrecorded\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes, " + std::to_string(c.memory_mib) + " MiB");
        fs::remove(recording);
        std::string limit = c.memory_mib ? std::to_string(c.memory_mib << 10) : "unlimited";
        Outcome run =
            qv.run("/bin/sh", {"-c", "ulimit -v " + limit + " && exec \"$@\"", "sh",
                               qvtest::program("qvrecord"), recording, qvtest::program("qvprobe"),
                               "appc", "0x1B", "5", std::to_string(c.length)});
        EXPECT_EQ(run.status, 0) << run.err;
        std::string text = qvtest::read_file(recording);
        EXPECT_NE(text.find(c.reply), std::string::npos) << text.substr(0, 400);
        Outcome replay = qv.qvsim({"replay", recording});
        if (std::string(c.reply).find("unrecorded") != std::string::npos) {
            EXPECT_EQ(replay.status, 2);
            EXPECT_EQ(replay.err,
                      "qvsim: " + recording +
                          ": line 2: the reply was not recorded (too large to copy, or no memory "
                          "to copy it), so the call cannot be replayed\n");
        } else {
            EXPECT_EQ(replay.status, 0) << replay.err;
        }
    }
}

// A relative recording is one file, whatever folder the processes of the command are in: qvrecord
// makes it absolute, and a relative target too, and so does the library, set up by hand, for the
// process it is loaded in and for those that process starts.
TEST(Recorder, ARelativeRecordingIsOneFileForEveryProcess) {
    SKIP_UNDER_SANITIZERS();
    qvtest::Subsystem qv;
    qv.change({"kernel", "2"});
    std::string scratch = qv.scratch().path().string();
    fs::create_directory(scratch + "/elsewhere");
    fs::create_symlink(fs::canonical(recorder_by_hand("")[1].second), scratch + "/target");
    const std::string elsewhere = "cd elsewhere && exec \"$0\"";
    Outcome recorded =
        qv.run("qvrecord", {"--target", "target", "recording", "/bin/sh", "-c",
                            "\"$0\" >/dev/null && " + elsewhere, qvtest::program("svcboard")});
    EXPECT_EQ(recorded.out, "STARTED") << recorded.err;
    Outcome by_hand = qv.run(
        "qvprobe",
        {"status32", "9", "5", "exec", "/bin/sh", "-c", elsewhere, qvtest::program("svcboard")},
        recorder_by_hand("recording"));
    EXPECT_EQ(by_hand.out, "status32 rc=0 state=2\nSTARTED") << by_hand.err;
    EXPECT_FALSE(fs::exists(scratch + "/elsewhere/recording"));
    EXPECT_EQ(heads_in(qvtest::read_file(scratch + "/recording")), 4u);
}

// A child forked while other threads are in the recorder can make its own calls: no lock of the
// recorder is held across the fork.
TEST(Recorder, AChildForkedWhileThreadsRecordNeverHangs) {
    SKIP_UNDER_SANITIZERS();
    qvtest::Subsystem qv;
    qv.change({"kernel", "2"});
    Outcome run =
        qv.run("qvrecord", {qv.scratch() / "recording", qvtest::program("qvforks"), "3", "200"});
    EXPECT_EQ(run.out, "200 children ended\n");
    EXPECT_EQ(run.status, 0) << run.err;
}

// --- Replaying -------------------------------------------------------------------------------

const std::string NAME = "202020202020202000";
// A complete line, line end included, in which only the answered state varies. NAME is 18 hex
// digits, the 9 bytes the field must have. The call's own state is always 0, while the probes
// below pass 5, so a match cannot depend on it.
std::string status_line(int state) {
    return "QVKQUERYSTATUS32 at=1798170000.000001 pid=7 service=9 state=0 name=" + NAME +
           " took=3 -> rc=0 state=" + std::to_string(state) + " name=" + NAME + "\n";
}
const std::string HEADER = "# qvrecord 1 pid=7 target=/somewhere\n";

TEST(Replay, CallsMatchInOrderPerEntryAndPastTheEndRepeatTheLast) {
    qvtest::Subsystem qv;
    // From standard input, as from a file.
    Outcome started =
        qv.qvsim({"replay", "-"}, HEADER + status_line(1) + status_line(3) + status_line(2));
    ASSERT_EQ(started.status, 0) << started.err;
    // All the calls are made by one process, so the position in the recording carries on from one
    // to the next. The recorded states are 1, 3, 2.
    Outcome probe =
        qv.run("qvprobe", {"status32", "9", "5", "status32", "9", "5", "status16", "9", "5",
                           "status32", "9", "5", "status32", "9", "5", "appc", "0x1B", "5", "100"});
    auto lines = lines_of(probe.out);
    // The lines are indexed below, so a wrong count has to end the test here.
    ASSERT_EQ(lines.size(), 6u) << probe.out;
    EXPECT_EQ(lines[0], "status32 rc=0 state=1");
    EXPECT_EQ(lines[1], "status32 rc=0 state=3");
    // An entry never recorded answers as the subsystem not there, leaving the state alone.
    EXPECT_EQ(lines[2], "status16 rc=37 status=5");
    // The status16 call in between did not use up a status32 answer: this is the third status32
    // call and gets the third answer. The fourth finds no more and gets 2 again.
    EXPECT_EQ(lines[3], "status32 rc=0 state=2");
    EXPECT_EQ(lines[4], "status32 rc=0 state=2");
    EXPECT_EQ(lines[5].rfind("appc primary=0x04F0 ", 0), 0u) << lines[5];
    // A damaged replay answers as no state at all, and nothing crashes.
    std::string replay = qv.dir() + "/qvsim.replay";
    std::string image = qvtest::read_file(replay);
    // XOR with a nonzero value always changes the byte, whatever it was.
    image[image.size() / 2] ^= 0x55;
    fs::remove(replay);
    qvtest::write_file(replay, image);
    Outcome damaged = qv.run("qvprobe", {"status32", "9", "5"});
    // The same answer as for an entry never recorded: rc 37, with the state still the 5 that was
    // passed in.
    EXPECT_EQ(damaged.out, "status32 rc=37 state=5\n");
    EXPECT_EQ(damaged.status, 0);
    // qvsim init starts over from the fresh state.
    qv.change({"init"});
    EXPECT_FALSE(fs::exists(replay));
}

TEST(Replay, ARecordingCutShortOrGarbledIsRefusedWithOneLineAndChangesNothing) {
    const std::string good = HEADER + status_line(2) + status_line(0);
    std::string vcb(272, '0');
    struct Case {
        const char *name;
        std::string text;
        std::string error; // after "qvsim: FILE: "
    } const cases[] = {
        {"empty", "", "not a recording: it does not begin with '# qvrecord 1'"},
        {"another file", "{\"kernel\":{}}\n",
         "not a recording: it does not begin with '# qvrecord 1'"},
        {"another version", "# qvrecord 10\n",
         "not a recording: it does not begin with '# qvrecord 1'"},
        {"cut at the last byte", good.substr(0, good.size() - 1),
         "cut short: the last line has no line end"},
        {"cut inside a line", good.substr(0, good.size() - 40),
         "cut short: the last line has no line end"},
        {"an unknown entry", HEADER + "QVKQUERYSTATUS33 at=1.000001 pid=1 -> rc=0\n",
         "line 2: unknown entry 'QVKQUERYSTATUS33'"},
        {"no answer", HEADER + "QVKQUERYSTATUS32 at=1.000001 pid=1 service=9 state=0 took=1\n",
         "line 2: no ' -> ' between the call and its answer, or more than one"},
        {"a field missing",
         HEADER +
             "QVKQUERYSTATUS32 at=1.000001 pid=1 service=9 state=0 took=1 -> rc=0 state=2 "
             "name=" +
             NAME + "\n",
         "line 2: no field name"},
        {"a field twice",
         HEADER + "QVKQUERYSTATUS32 at=1.000001 pid=1 service=9 service=9 state=0 name=" + NAME +
             " took=1 -> rc=0 state=2 name=" + NAME + "\n",
         "line 2: field service given twice"},
        {"an unknown field",
         HEADER + "QVKQUERYSTATUS32 at=1.000001 pid=1 service=9 state=0 name=" + NAME +
             " took=1 -> rc=0 state=2 name=" + NAME + " extra=1\n",
         "line 2: unknown field extra"},
        {"a number too large",
         HEADER + "QVKQUERYSTATUS at=1.000001 pid=1 service=9 status=0 name=" + NAME +
             " took=1 -> rc=65536 status=2 name=" + NAME + "\n",
         "line 2: field rc is not a number from 0 to 65535"},
        {"hex of the wrong size",
         HEADER +
             "QVKQUERYSTATUS32 at=1.000001 pid=1 service=9 state=0 name=2020 took=1 -> rc=0 "
             "state=2 name=" +
             NAME + "\n",
         "line 2: field name is not 9 bytes in hex, nor null"},
        {"not hex",
         HEADER + "APPC at=1.000001 pid=1 vcb=" + std::string(270, '0') +
             "ZZ took=1 -> vcb=" + vcb + " reply=-\n",
         "line 2: field vcb is not 136 bytes in hex, nor null"},
        {"a bad reply",
         HEADER + "APPC at=1.000001 pid=1 vcb=" + vcb + " took=1 -> vcb=" + vcb + " reply=12\n",
         "line 2: field reply is not OFFSET:HEX nor -"},
        {"a bad time",
         HEADER + "QVKQUERYSTATUS32 at=yesterday pid=1 service=9 state=0 name=" + NAME +
             " took=1 -> rc=0 state=2 name=" + NAME + "\n",
         "line 2: field at is not a time (SECONDS.MICROSECONDS)"},
        {"an empty line", good + "\n", "line 4: an empty line"},
        {"a zero byte", HEADER + std::string("APPC\0", 5) + "\n",
         "line 2: a zero byte in the line"},
        {"a long word of terminal escapes",
         HEADER + "\x1b[31m\\" + std::string(1 << 20, 'A') + "\n",
         "line 2: unknown entry '\\x1B[31m\\x5C" + std::string(34, 'A') + "...'"},
        {"two runs in one file", good + HEADER + status_line(1),
         "line 4: the head of a second process: a replay answers as one process did"},
        {"a call of another process",
         good + "QVKQUERYSTATUS32 at=1798170000.000001 pid=8 service=9 state=0 name=" + NAME +
             " took=3 -> rc=0 state=2 name=" + NAME + "\n",
         "line 4: a call of process 8 in a recording of process 7: a replay answers as one "
         "process did"},
        {"a reply not recorded",
         HEADER + "APPC at=1.000001 pid=1 vcb=" + vcb + " took=1 -> vcb=" + vcb +
             " reply=unrecorded\n",
         "line 2: the reply was not recorded (too large to copy, or no memory to copy it), so "
         "the call cannot be replayed"},
    };
    qvtest::Subsystem qv;
    std::string valid = qv.scratch() / "valid";
    qvtest::write_file(valid, good);
    ASSERT_EQ(qv.qvsim({"replay", valid}).status, 0);
    std::string before = qv.file("qvsim.replay");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = qv.scratch() / "garbled";
        fs::remove(path);
        qvtest::write_file(path, c.text);
        Outcome refused = qv.qvsim({"replay", path});
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "qvsim: " + path + ": " + c.error + "\n");
        // The replay in place is left as it was.
        EXPECT_EQ(qv.file("qvsim.replay"), before);
    }
    Outcome usage = qv.qvsim({"replay"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err, "qvsim: usage: qvsim replay RECORDING|- | replay --stop\n");
}

// --- Reading what qvsim is given ---------------------------------------------------------------

// Whether the process is blocked reading (the read system call) with the pipe emptied, or gone:
// then the piece written so far has been taken and nothing more will be until the next arrives.
bool waiting_for_more(pid_t pid, int pipe) {
    int queued = -1;
    if (ioctl(pipe, FIONREAD, &queued) != 0 || queued != 0)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (!stat || close == std::string::npos || line.compare(close, 4, ") Z ") == 0)
        return true;
    std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    call >> number;
    return number == "0";
}

// qvsim reads a file named by its path to the end, however the bytes come: through a FIFO in two
// pieces, the second written only once the first is taken, and a file over what it reads is
// refused before anything is read.
TEST(Reading, QvsimReadsAPipePathToItsEndAndRefusesWhatIsTooLarge) {
    struct Case {
        const char *name;
        const char *command;
        std::string first;
        std::string second;
        std::vector<std::string> probe; // over the directory afterwards
        std::string answer;
    } const cases[] = {
        {"a recording",
         "replay",
         HEADER + status_line(1),
         status_line(3),
         {"status32", "9", "5", "status32", "9", "5"},
         "status32 rc=0 state=1\nstatus32 rc=0 state=3\n"},
        {"a state",
         "load",
         R"({"kernel":)",
         R"({"state":4}})",
         {"status32", "9", "5"},
         "status32 rc=0 state=4\n"},
    };
    signal(SIGPIPE, SIG_IGN);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::Subsystem qv;
        std::string fifo = qv.scratch() / "fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        qvtest::Background reader("qvsim", {"--dir", qv.dir(), c.command, fifo});
        int pipe = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(pipe, 0);
        ASSERT_EQ(write(pipe, c.first.data(), c.first.size()),
                  static_cast<ssize_t>(c.first.size()));
        EXPECT_TRUE(qvtest::eventually([&] { return waiting_for_more(reader.pid(), pipe); },
                                       std::chrono::milliseconds(60000)));
        ssize_t put = write(pipe, c.second.data(), c.second.size());
        (void)put;
        close(pipe);
        EXPECT_EQ(reader.wait(), 0);
        Outcome probe = qv.run("qvprobe", c.probe);
        EXPECT_EQ(probe.out, c.answer);
    }
    signal(SIGPIPE, SIG_DFL);

    // Over 2 GiB, where one read stops short: the whole file is too large, and says so at once.
    qvtest::Subsystem qv;
    std::string large = qv.scratch() / "large";
    qvtest::write_file(large, HEADER);
    ASSERT_EQ(truncate(large.c_str(), (off_t{3} << 30) - off_t(status_line(2).size())), 0);
    {
        std::ofstream end(large, std::ios::app | std::ios::binary);
        end << status_line(2);
    }
    for (const char *command : {"replay", "load"}) {
        SCOPED_TRACE(command);
        Outcome refused = qv.qvsim({command, large});
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.err, "qvsim: " + large + ": larger than 268435456 bytes\n");
    }
}

// A line of any length is refused in no more memory than the text and the replay's cap: its reply
// is measured before it is decoded. The limit on the address space stands for a host that has no
// more to give; the sanitizers' runtime reserves far more than any such limit.
TEST(Reading, ALineOfAnyLengthIsRefusedInTheMemoryOfTheReplaysCap) {
    if (QV_SANITIZED)
        GTEST_SKIP() << "the sanitizers' runtime needs more address space than the limit";
    qvtest::Subsystem qv;
    std::string vcb(272, '0');
    std::string text = HEADER + "APPC at=1.000001 pid=7 vcb=" + vcb + " took=1 -> vcb=" + vcb +
                       " reply=0:" + std::string(size_t{80} << 20, 'A') + "\n";
    std::string recording = qv.scratch() / "recording";
    qvtest::write_file(recording, text);
    size_t limit_kib = (text.size() >> 10) + (16u << 10);
    Outcome refused = qvtest::run(
        "/bin/sh", {"-c", "ulimit -v " + std::to_string(limit_kib) + " && exec \"$0\" \"$@\"",
                    qvtest::program("qvsim"), "--dir", qv.dir(), "replay", recording});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err,
              "qvsim: " + recording + ": line 2: the replay would take more than 33554432 bytes\n");
}

// Real recordings with bytes changed, lines dropped and cut anywhere: qvsim replay takes each or
// refuses it with one line, and never crashes (the sanitizer build runs this too).
TEST(Replay, DamagedRealRecordingsNeverCrashQvsim) {
    qvtest::Subsystem qv;
    qv.change({"kernel", "2"});
    qv.change({"link", "add", "LINK1", "--sessions", "3"});
    qv.change({"session", "add", "3270", "A"});
    std::string recording = qv.scratch() / "recording";
    std::string text = HEADER;
    // 4 + 36 + 4 * 8 + 200 = 272 digits, the full size of the field, so the undamaged line has the
    // right length.
    std::string vcb_before = "1B00" + std::string(36, '0') + "40000000" + "10000000" + "00100000" +
                             "12000000" + std::string(200, '0');
    std::string vcb_after = vcb_before;
    vcb_after.replace(16, 4, "0000");
    text += "APPC at=1.000001 pid=1 vcb=" + vcb_before + " took=1 -> vcb=" + vcb_after +
            " reply=0:0800000002000000\n";
    text += status_line(2);
    text += "QVKQUERYSERVICES at=1.000002 pid=1 kind=13 level=2 reserved=0 count=26 took=1 -> rc=0 "
            "count=1 entries=" +
            std::string(146, 'A') + "\n";
    // The fixed seed makes a given build damage the text the same way on every run, so a failing
    // round can be repeated.
    std::mt19937 random(20261225);
    int taken = 0;
    for (int round = 0; round < 40; ++round) {
        std::string damaged = text;
        // The 40 rounds take the four kinds of damage in turn, ten of each.
        switch (round % 4) {
        case 0:
            // The new byte can be any value, a line end or zero among them, and may happen to
            // equal the old one.
            damaged[random() % damaged.size()] = static_cast<char>(random() % 256);
            break;
        case 1:
            // The new size is always smaller than the old, down to nothing. A cut just after a
            // line end leaves only whole lines.
            damaged.resize(random() % damaged.size());
            break;
        case 2:
            damaged.insert(random() % damaged.size(), std::string(1 + random() % 8, ' '));
            break;
        case 3:
            // Removes up to 30 characters, fewer near the end, where erase stops at the last one.
            // A removed line end joins two lines.
            damaged.erase(random() % damaged.size(), 1 + random() % 30);
            break;
        }
        qvtest::write_file(recording, damaged);
        Outcome replay = qv.qvsim({"replay", recording});
        // Status 0 means taken and 2 means refused; a crash would give neither.
        ASSERT_TRUE(replay.status == 0 || replay.status == 2) << replay.status << replay.err;
        if (replay.status == 2) {
            EXPECT_EQ(std::count(replay.err.begin(), replay.err.end(), '\n'), 1) << replay.err;
            EXPECT_EQ(replay.err.rfind("qvsim: " + recording + ": ", 0), 0u) << replay.err;
        } else {
            ++taken;
            // A damaged recording that was taken must also be harmless to a program that replays
            // it. Only the exit status is checked, since the damage may have changed the answers
            // themselves.
            Outcome probe = qv.run("qvprobe", {"status32", "9", "5", "appc", "0x1B", "5", "64"});
            EXPECT_EQ(probe.status, 0) << probe.err;
        }
    }
    // At least one round must have been refused, or the checks on the refusal would never have
    // run.
    EXPECT_LT(taken, 40);
}

} // namespace

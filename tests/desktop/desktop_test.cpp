// The desktop server, its client library and the editor, driven through real processes: a
// private qvdesk per test, window owners and requesters run as deskclient.
#include "tests/support/desktop.h"
#include "tests/support/process.h"

#include "desktop/desktop.h"
#include "desktop/server/server.h"
#include "desktop/wire/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/futex.h>
#include <map>
#include <memory>
#include <new>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using qvtest::Background;
using qvtest::Options;
using qvtest::Outcome;
using qvtest::Scratch;

namespace {

using Names = std::map<std::string, std::string>;

std::string str(long value) {
    return std::to_string(value);
}

// Splits at blanks; a word that names an entry of names becomes its value, '' an empty word.
std::vector<std::string> words(const std::string &line, const Names &names) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        auto it = names.find(word);
        out.push_back(it != names.end() ? it->second : word == "''" ? "" : word);
    }
    return out;
}

// One line of qvdesk list.
std::string row(int depth, const std::string &handle, const std::string &id, pid_t process,
                const std::string &state, const std::string &text) {
    return std::string(static_cast<size_t>(depth) * 2, ' ') + "window " + handle + " id " + id +
           " process " + str(process) + " " + state + " \"" + text + "\"\n";
}

bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

bool mapped_in(pid_t process, const std::string &address_decimal) {
    char start[32];
    std::snprintf(start, sizeof start, "%lx-", std::stoul(address_decimal));
    std::ifstream maps("/proc/" + str(process) + "/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.rfind(start, 0) == 0)
            return true;
    return false;
}

// One step of a requester: its command, in words as ask takes them, and the line it prints.
struct Step {
    std::string request;
    std::string reply;
};

std::string requests(const std::vector<Step> &steps) {
    std::string joined;
    for (const Step &step : steps)
        joined += (joined.empty() ? "" : " ") + step.request;
    return joined;
}

// Every command of a requester prints one line, so the output splits into the steps' replies;
// each is checked under its own request, and nothing may follow the last.
void expect_replies(const std::string &out, const std::vector<Step> &steps) {
    size_t at = 0;
    for (const Step &step : steps) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        EXPECT_EQ(out.substr(at, end - at), step.reply) << step.request;
        at = end;
    }
    EXPECT_EQ(out.substr(at), "") << "after " << requests(steps);
}

// A private desktop, with helpers to run owners and requesters on it.
class Desk : public ::testing::Test {
  protected:
    Desk() = default;
    // A desktop whose server runs with these settings in its environment.
    explicit Desk(const qvtest::Env &server_settings) : desktop(0, server_settings) {}

    qvtest::Desktop desktop;
    const Scratch &scratch = desktop.scratch();
    int owners = 0;

    Options options(const qvtest::Env &extra = {}) const {
        Options o = desktop.options(extra);
        o.timeout = std::chrono::milliseconds(20000);
        return o;
    }

    Outcome desk(const std::vector<std::string> &args) const {
        return qvtest::run("qvdesk", args, options());
    }

    std::string list() const { return desk({"list"}).out; }

    // Runs a requester with the commands given as words.
    Outcome ask_words(const std::vector<std::string> &commands,
                      const qvtest::Env &extra = {}) const {
        std::vector<std::string> args{"ask"};
        args.insert(args.end(), commands.begin(), commands.end());
        return qvtest::run("deskclient", args, options(extra));
    }

    Outcome ask(const std::string &commands, const Names &names = {},
                const qvtest::Env &extra = {}) const {
        return ask_words(words(commands, names), extra);
    }

    // Runs the steps in one requester and checks the reply of each.
    Outcome ask_steps(const std::vector<Step> &steps, const Names &names = {}) const {
        Outcome out = ask(requests(steps), names);
        expect_replies(out.out, steps);
        return out;
    }

    // Starts a window owner making windows (PARENT:ID:KIND:TEXT each, as deskclient serve takes
    // them); *handles gets the windows it made, in order.
    std::unique_ptr<Background> owner(const std::vector<std::string> &windows,
                                      std::vector<std::string> *handles,
                                      std::vector<std::string> flags = {}) {
        std::string ready = scratch / ("ready" + str(++owners));
        std::vector<std::string> args{"serve", ready};
        args.insert(args.end(), flags.begin(), flags.end());
        args.insert(args.end(), windows.begin(), windows.end());
        auto process = std::make_unique<Background>("deskclient", args, options());
        EXPECT_TRUE(qvtest::eventually([&] { return exists(ready); }));
        std::istringstream made(qvtest::read_file(ready));
        handles->clear();
        for (std::string word; made >> word;)
            handles->push_back(word);
        return process;
    }
};

// The desktop's own failure codes can be told from every negative errno, so that a caller that
// prints strerror for an errno and error_text for the rest never gives a wrong reason.
TEST(DeskErrors, OwnCodesAreNoErrnoAndEachHasItsReason) {
    const int codes[] = {desktop::error_no_desktop, desktop::error_refused,
                         desktop::error_no_window,  desktop::error_process_gone,
                         desktop::error_no_queue,   desktop::error_interrupted,
                         desktop::error_fault,      desktop::error_timed_out};
    std::set<std::string> reasons;
    for (int code : codes) {
        SCOPED_TRACE(code);
        EXPECT_LT(code, -4095) << "the number of -" << std::strerror(-code);
        reasons.insert(desktop::error_text(code));
    }
    EXPECT_EQ(reasons.size(), std::size(codes));
    EXPECT_EQ(std::string(desktop::error_text(-EINTR)), std::strerror(EINTR));
    EXPECT_EQ(std::string(desktop::error_text(desktop::error_base - 99)),
              "an unknown desktop failure");
}

TEST_F(Desk, WindowTreeEnumerationTextAndIdentifiers) {
    std::vector<std::string> w;
    auto console =
        owner({"0:0:plain:Status", "0:7:plain:Message Console (2)", "0:9:plain:Message Console",
               "3:5:plain:child a", "3:32776:editor:", "4:5:plain:grandchild"},
              &w);
    ASSERT_EQ(w.size(), 6u);
    Names n{{"S", w[0]}, {"M2", w[1]}, {"M", w[2]}, {"C", w[3]}, {"E", w[4]}, {"G", w[5]}};
    // Creation order is enumeration order; only direct children are listed.
    Outcome out = ask_steps({{"children 1", w[0] + " " + w[1] + " " + w[2] + "\n"},
                             {"children M", w[3] + " " + w[4] + "\n"},
                             {"children C", w[5] + "\n"},
                             {"children G", "\n"}},
                            n);
    EXPECT_EQ(out.status, 0);

    // Capacity c gives at most c - 1 characters and a zero; 0 writes nothing at all.
    ask_steps({{"text M2 0", "0 \"\" ok\n"},
               {"text M2 1", "0 \"\" ok\n"},
               {"text M2 8", "7 \"Message\" ok\n"},
               {"text M2 19", "18 \"Message Console (2\" ok\n"},
               {"text M2 20", "19 \"Message Console (2)\" ok\n"},
               {"text M2 100", "19 \"Message Console (2)\" ok\n"},
               {"text 1 10", "0 \"\" ok\n"},
               {"text 99999 10", "0 \"\" ok\n"}},
              n);

    // Identifiers; the child with an identifier is looked for among direct children only.
    ask_steps({{"id M2", "7\n"},
               {"id E", "32776\n"},
               {"id 99999", "0\n"},
               {"fromid M 32776", w[4] + "\n"},
               {"fromid M 5", w[3] + "\n"},
               {"fromid C 5", w[5] + "\n"},
               {"fromid M 6", "0\n"},
               {"fromid 1 9", w[2] + "\n"}},
              n);

    pid_t pid = console->pid();
    EXPECT_EQ(list(), "window 1 desktop\n" + row(1, w[0], "0", pid, "visible normal", "Status") +
                          row(1, w[1], "7", pid, "visible normal", "Message Console (2)") +
                          row(1, w[2], "9", pid, "visible normal", "Message Console") +
                          row(2, w[3], "5", pid, "visible normal", "child a") +
                          row(3, w[5], "5", pid, "visible normal", "grandchild") +
                          row(2, w[4], "32776", pid, "visible normal editor", ""));
}

TEST_F(Desk, EnumerationWalksASnapshot) {
    // Made after begin: not seen; destroyed after begin: still handed out; ended: nothing.
    ask_steps({{"make 1 0 plain a", "2\n"},
               {"begin 1", "begun\n"},
               {"make 1 0 plain b", "3\n"},
               {"destroy 2", "0\n"},
               {"next", "2\n"},
               {"next", "0\n"},
               {"next", "0\n"},
               {"end", "0\n"},
               {"next", "0\n"},
               {"end", str(desktop::error_refused) + "\n"}});
}

TEST_F(Desk, DestroyTakesTheSubtree) {
    ask_steps({{"make 1 0 plain a", "2\n"},
               {"make 2 0 plain b", "3\n"},
               {"make 1 0 plain c", "4\n"},
               {"children 1", "2 4\n"},
               {"destroy 2", "0\n"},
               {"children 1", "4\n"},
               {"id 3", "0\n"},
               {"destroy 2", str(desktop::error_no_window) + "\n"}});
}

TEST_F(Desk, EditorRequestsAcrossProcesses) {
    std::vector<std::string> w;
    auto console = owner({"0:0:plain:Console", "1:32776:editor:one\\n\\nthree\\nend"}, &w);
    Names n{{"E", w[1]}, {"PID", str(console->pid())}};
    Outcome out = ask_steps({{"alloc 8192", "0\n"},
                             {"give PID", "0\n"},
                             // line count, then lengths at line starts, mid-line, at and past
                             // the end
                             {"send E lines 0 0", "4 0\n"},
                             {"send E length 0 0", "4 0\n"},
                             {"send E length 4 0", "1 0\n"},
                             {"send E length 5 0", "6 0\n"},
                             {"send E length 11 0", "3 0\n"},
                             {"send E length 1 0", "3 0\n"},
                             {"send E length 14 0", "0 0\n"},
                             {"send E length 4000000000 0", "0 0\n"},
                             // select 'one' and copy it to the block's start
                             {"send E select 0 3", "1 0\n"},
                             {"copyto E 0", "4 0\n"},
                             {"peek 0 5", "one\\0.\n"},
                             // cursor before anchor, and a cursor past the end stops at the end
                             {"send E select 14 11", "1 0\n"},
                             {"copyto E 100", "4 0\n"},
                             {"peek 100 5", "end\\0.\n"},
                             {"send E select 11 4294967295", "1 0\n"},
                             {"copyto E 200", "4 0\n"},
                             {"peek 200 5", "end\\0.\n"},
                             // an empty selection still writes its zero
                             {"send E select 4 4", "1 0\n"},
                             {"copyto E 300", "1 0\n"},
                             {"peek 300 2", "\\0.\n"}},
                            n);
    EXPECT_EQ(out.status, 0);

    // Clearing deletes the selected text only; select-all then clear empties the editor.
    ask_steps({{"send E select 4 5", "1 0\n"},
               {"send E clear 0 0", "1 0\n"},
               {"send E lines 0 0", "3 0\n"},
               {"send E length 0 0", "4 0\n"},
               {"send E select 0 4294967295", "1 0\n"},
               {"send E clear 0 0", "13 0\n"},
               {"send E lines 0 0", "0 0\n"},
               {"send E clear 0 0", "0 0\n"}},
              n);
}

TEST_F(Desk, RequestsToAnotherThreadOfTheProcess) {
    std::string mark = scratch / "stopped";
    Outcome out;
    std::thread run([&] {
        out = ask("worker a\\nb\\nc send $1 lines 0 0 send $1 length 2 0 owner $1 unworker "
                  "mark MARK serve 1500",
                  {{"MARK", mark}});
    });
    ASSERT_TRUE(qvtest::eventually([&] { return exists(mark); }));
    // The worker ended without ending its registration: its windows go while the process lives.
    EXPECT_TRUE(qvtest::eventually([&] { return list() == "window 1 desktop\n"; },
                                   std::chrono::milliseconds(1000)));
    run.join();
    std::istringstream lines(out.out);
    std::string editor, count, length, process, thread, rest;
    std::getline(lines, editor);
    std::getline(lines, count);
    std::getline(lines, length);
    lines >> process >> thread;
    std::getline(lines, rest);
    std::getline(lines, rest, '\0');
    EXPECT_EQ(editor, "3");
    EXPECT_EQ(count + "|" + length, "3 0|2 0");
    EXPECT_NE(process, thread) << "the worker thread owns the editor";
    EXPECT_EQ(rest, "stopped\nmarked\nserved 0\n");
}

TEST_F(Desk, EditorWritesOnlyIntoGivenMemoryAndNeverPastItsEnd) {
    std::vector<std::string> w;
    auto console = owner({"0:0:plain:Console", "1:32776:editor:three\\n"}, &w);
    Names n{{"E", w[1]}, {"PID", str(console->pid())}};
    ask_steps({{"alloc 8192", "0\n"},
               {"send E select 0 5", "1 0\n"},
               // not given to the editor's process: nothing is written
               {"copyto E 0", "0 0\n"},
               {"peek 0 6", "......\n"},
               {"give PID", "0\n"},
               // 'three' and its zero need six bytes: at 8187 they would cross the end
               {"copyto E 8187", "0 0\n"},
               {"peek 8186 6", "......\n"},
               {"copyto E 8186", "6 0\n"},
               {"peek 8186 6", "three\\0\n"},
               // an address outside any block
               {"send E copy 4096 0", "0 0\n"},
               {"send E copy 0 0", "0 0\n"}},
              n);
    // The editor is still alive and answering after the refusals.
    EXPECT_EQ(ask("send E lines 0 0", n).out, "1 0\n");
}

TEST_F(Desk, RequestsWithinTheProcessAndAppendForTheOwnerOnly) {
    std::vector<std::string> w;
    auto other = owner({"0:0:plain:Other", "1:1:editor:x"}, &w);
    // $n names the n-th window this requester made.
    ask_steps({{"make 1 0 plain Mine", "4\n"},
               {"make $1 32776 editor ''", "5\n"},
               {"append $2 ab\\ncd", "0\n"},
               {"append $2 \\nef\\n", "0\n"},
               {"send $2 lines 0 0", "3 0\n"},
               {"send $2 select 0 99", "1 0\n"},
               {"alloc 64", "0\n"},
               {"copyto $2 0", "10 0\n"},
               {"peek 0 10", "ab\\ncd\\nef\\n\\0\n"},
               // a plain window answers system commands but no editor requests
               {"send $1 lines 0 0", "0 " + str(desktop::error_refused) + "\n"},
               {"send $1 minimize 0 0", "1 0\n"},
               {"append $1 x", str(desktop::error_no_window) + "\n"},
               // another process's editor cannot be appended to from here
               {"append OTHER y", str(desktop::error_no_window) + "\n"},
               {"send OTHER lines 0 0", "1 0\n"}},
              {{"OTHER", w[1]}});
}

TEST_F(Desk, SystemCommandsAreHonouredByTheWindow) {
    std::vector<std::string> w;
    auto console = owner({"0:0:plain:Console", "1:32776:editor:"}, &w);
    Names n{{"T", w[0]}, {"E", w[1]}};
    ask_steps({{"state T", "0 visible normal\n"},
               {"send T minimize 0 0", "1 0\n"},
               {"state T", "0 visible minimized\n"},
               {"send T hide 0 0", "1 0\n"},
               {"state T", "0 hidden minimized\n"},
               {"send T show 0 0", "1 0\n"},
               {"state T", "0 visible minimized\n"},
               {"send T restore 0 0", "1 0\n"},
               {"state T", "0 visible normal\n"},
               {"send T hide 0 0", "1 0\n"},
               {"send E minimize 0 0", "1 0\n"},
               {"state E", "0 visible minimized\n"}},
              n);
    pid_t pid = console->pid();
    EXPECT_EQ(list(), "window 1 desktop\n" + row(1, w[0], "0", pid, "hidden normal", "Console") +
                          row(2, w[1], "32776", pid, "visible minimized editor", ""));
    // The desktop window belongs to no process and takes no commands.
    ask_steps({{"send 1 minimize 0 0", "0 " + str(desktop::error_no_window) + "\n"},
               {"send 77777 minimize 0 0", "0 " + str(desktop::error_no_window) + "\n"}});
}

TEST_F(Desk, OwningProcessIsTheOneTheKernelNames) {
    std::vector<std::string> w;
    auto console = owner({"0:0:plain:Console"}, &w);
    // The owner is single-threaded: its thread is its process.
    std::string pid = str(console->pid());
    ask_steps(
        {{"owner T", pid + " " + pid + "\n"}, {"owner 1", "failed\n"}, {"owner 99999", "failed\n"}},
        {{"T", w[0]}});
}

TEST_F(Desk, FaultsMakeTheirCallsFail) {
    std::vector<std::string> w;
    auto console = owner({"0:0:plain:Console"}, &w);
    std::string pid = str(console->pid());
    std::string trace = scratch / "trace";
    struct row {
        const char *faults;
        const char *commands;
        std::string out;
        int status;
    } rows[] = {
        {"win_register", "id T", "register failed\n", 1},
        {"msgq_create", "id T", "queue failed\n", 1},
        {"win_process", "owner T owner T", "failed\nfailed\n", 0},
        {"win_process@2", "owner T owner T owner T",
         pid + " " + pid + "\nfailed\n" + pid + " " + pid + "\n", 0},
        {"shm_give", "alloc 4096 give PID", "0\n" + str(desktop::error_fault) + "\n", 0},
        {"start_program", "start true - ''", str(desktop::error_fault) + "\n", 0},
    };
    for (const row &r : rows) {
        Outcome out = ask(r.commands, {{"T", w[0]}, {"PID", pid}},
                          {{"QVHOST_FAULTS", r.faults}, {"QVHOST_TRACE", trace}});
        EXPECT_EQ(out.out, r.out) << r.faults;
        EXPECT_EQ(out.status, r.status) << r.faults;
    }
    // A faulted start is still a start attempt in the trace.
    EXPECT_EQ(qvtest::read_file(trace), "start true\n");
}

TEST_F(Desk, RegistrationFailsWhenNoDesktopRuns) {
    Options o = options();
    o.env = {{"QVDESKTOP", scratch / "desk/none.sock"}};
    Outcome out = qvtest::run("deskclient", {"ask", "id", "1"}, o);
    EXPECT_EQ(out.out, "register failed\n");
    EXPECT_EQ(out.status, 1);
}

TEST_F(Desk, StartsProgramsDetachedFromPath) {
    std::string bin = scratch / "bin", work = scratch / "work", report = scratch / "report";
    mkdir(bin.c_str(), 0700);
    mkdir(work.c_str(), 0700);
    // The report appears only once the program is about to end, half a second after its start.
    qvtest::write_file(bin + "/startee",
                       "#!/bin/sh\n"
                       "{ pwd; for a in \"$@\"; do echo \"[$a]\"; done; echo \"$QVTEST_MARK\"\n"
                       "  readlink /proc/$$/fd/2; ps -o sid= -p $$ | tr -d ' '; } > " +
                           report + ".tmp\nsleep 0.5\necho late >> " + report + ".tmp\nmv " +
                           report + ".tmp " + report + "\n");
    chmod((bin + "/startee").c_str(), 0755);
    std::string trace = scratch / "trace";
    Outcome out = ask_words(
        {"start", "startee", work, "  alpha   beta ", "start", "nosuch", work, "", "start",
         "startee", scratch / "missing", ""},
        {{"PATH", bin + ":/usr/bin:/bin"}, {"QVTEST_MARK", "inherited"}, {"QVHOST_TRACE", trace}});
    EXPECT_EQ(out.out,
              "0\n" + str(desktop::error_refused) + "\n" + str(desktop::error_refused) + "\n");
    EXPECT_FALSE(exists(report)) << "the starter waited for the program";
    ASSERT_TRUE(qvtest::eventually([&] { return exists(report); }));
    std::vector<std::string> lines;
    std::istringstream got(qvtest::read_file(report));
    for (std::string line; std::getline(got, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
              (std::vector<std::string>{work, "[alpha]", "[beta]", "inherited", "/dev/null"}));
    EXPECT_NE(lines[5], str(getsid(0))) << "the program must run in a session of its own";
    EXPECT_EQ(lines[6], "late");
    EXPECT_EQ(qvtest::read_file(trace), "start startee\nstart nosuch\nstart startee\n");
}

TEST_F(Desk, GivingMapsTheBlockAtTheSameAddressUntilTheGiverEnds) {
    std::vector<std::string> w;
    auto console = owner({"0:0:plain:Console", "1:32776:editor:hello\\n"}, &w);
    std::string where = scratch / "where", go = scratch / "go";
    Names n{{"E", w[1]}, {"PID", str(console->pid())}, {"WHERE", where}, {"GO", go}};
    // Giving the same block twice is harmless; the editor's copy shows up in the giver's block.
    const std::vector<Step> steps{{"alloc 8192", "0\n"},     {"give PID", "0\n"},
                                  {"give PID", "0\n"},       {"tell WHERE", "told\n"},
                                  {"await GO", "arrived\n"}, {"send E select 0 5", "1 0\n"},
                                  {"copyto E 0", "6 0\n"},   {"peek 0 6", "hello\\0\n"}};
    Outcome giver;
    std::thread run([&] { giver = ask(requests(steps), n); });
    ASSERT_TRUE(qvtest::eventually([&] { return exists(where); }));
    std::string address = qvtest::read_file(where);
    address = address.substr(0, address.find(' '));
    EXPECT_TRUE(mapped_in(console->pid(), address));
    qvtest::write_file(go, "");
    run.join();
    expect_replies(giver.out, steps);
    EXPECT_TRUE(qvtest::eventually([&] { return !mapped_in(console->pid(), address); }))
        << "the receiver keeps a block whose giver has ended";
    // init is not on the desktop.
    ask_steps({{"alloc 4096", "0\n"}, {"give 1", str(desktop::error_no_window) + "\n"}});
}

TEST_F(Desk, ABlockGivenWhereAReleasedOneWasReplacesIt) {
    std::vector<std::string> w;
    auto console = owner({"0:0:plain:Console", "1:32776:editor:hello\\n"}, &w);
    std::string first = scratch / "first", second = scratch / "second";
    const std::vector<Step> steps{
        {"crowd-low", "crowded\n"},
        {"alloc 8192", "0\n"},
        {"give PID", "0\n"},
        {"tell FIRST", "told\n"},
        {"free", "0\n"},
        {"alloc 8192", "0\n"},
        {"tell SECOND", "told\n"},
        {"give PID", "0\n"},
        {"send E select 0 5", "1 0\n"},
        {"copyto E 0", "6 0\n"},
        {"peek 0 6", "hello\\0\n"},
    };
    Outcome giver =
        ask(requests(steps),
            {{"E", w[1]}, {"PID", str(console->pid())}, {"FIRST", first}, {"SECOND", second}});
    ASSERT_EQ(qvtest::read_file(first), qvtest::read_file(second))
        << "the case needs the new block where the released one was";
    // The editor writes into the block the giver holds now, not into the one it released.
    expect_replies(giver.out, steps);
}

TEST_F(Desk, GivingFailsWhenTheAddressIsTakenThere) {
    std::vector<std::string> w;
    std::string occupy = scratch / "occupy";
    auto console = owner({"0:0:plain:Console"}, &w, {"--occupy", occupy});
    const std::vector<Step> steps{{"alloc 8192", "0\n"},
                                  {"tell OCCUPY", "told\n"},
                                  {"await DONE", "arrived\n"},
                                  {"give PID", str(desktop::error_refused) + "\n"}};
    Outcome out =
        ask(requests(steps),
            {{"OCCUPY", occupy}, {"DONE", occupy + ".done"}, {"PID", str(console->pid())}});
    EXPECT_EQ(qvtest::read_file(occupy + ".done"), "mapped\n");
    expect_replies(out.out, steps);
}

TEST_F(Desk, AClientKilledInTheMiddleOfARequest) {
    std::vector<std::string> w, v;
    auto stuck = owner({"0:0:plain:Stuck", "1:1:editor:a"}, &w, {"--hang"});
    auto healthy = owner({"0:0:plain:Healthy", "1:1:editor:a\\nb"}, &v);

    // The requester dies while its request waits: the desktop and other owners carry on.
    auto doomed = std::make_unique<Background>(
        "deskclient", words("ask make 1 0 plain Doomed send E lines 0 0", {{"E", w[1]}}),
        options());
    ASSERT_TRUE(qvtest::eventually([&] { return list().find("Doomed") != std::string::npos; }));
    kill(doomed->pid(), SIGKILL);
    doomed->wait();
    EXPECT_TRUE(qvtest::eventually([&] { return list().find("Doomed") == std::string::npos; }));
    EXPECT_EQ(ask("send E lines 0 0", {{"E", v[1]}}).out, "2 0\n");

    // The owner dies while a request to it waits: the request fails at once, its windows go.
    Outcome waiting;
    std::string mark = scratch / "sending";
    const std::vector<Step> steps = {
        {"mark MARK", "marked\n"},
        {"send E lines 0 0", "0 " + str(desktop::error_process_gone) + "\n"}};
    std::thread run([&] { waiting = ask(requests(steps), {{"MARK", mark}, {"E", w[1]}}); });
    ASSERT_TRUE(qvtest::eventually([&] { return exists(mark); }));
    // The request follows the mark at once; the margin covers a loaded machine.
    usleep(1000 * 1000);
    auto killed = std::chrono::steady_clock::now();
    kill(stuck->pid(), SIGKILL);
    stuck->wait();
    run.join();
    expect_replies(waiting.out, steps);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(3));
    EXPECT_TRUE(qvtest::eventually([&] { return list().find("Stuck") == std::string::npos; }));
    EXPECT_EQ(ask("send E lines 0 0", {{"E", w[1]}}).out,
              "0 " + str(desktop::error_no_window) + "\n");
    pid_t pid = healthy->pid();
    EXPECT_EQ(list(), "window 1 desktop\n" + row(1, v[0], "0", pid, "visible normal", "Healthy") +
                          row(2, v[1], "1", pid, "visible normal editor", ""));
}

// An owner that never answers: after the request timeout the request fails as if the owner had
// ended, and every later request to it fails at once; other owners still answer. A desktop that
// never answers is taken for gone.
TEST_F(Desk, WaitsEndAfterTheRequestTimeout) {
    std::vector<std::string> w, v;
    auto stuck = owner({"0:0:plain:Stuck", "1:1:editor:a"}, &w, {"--hang"});
    auto healthy = owner({"0:0:plain:Healthy", "1:1:editor:a\\nb"}, &v);
    const std::vector<Step> steps = {
        {"send E lines 0 0", "0 " + str(desktop::error_process_gone) + "\n"},
        {"send E lines 0 0", "0 " + str(desktop::error_process_gone) + "\n"},
        {"send H lines 0 0", "2 0\n"}};
    for (const char *timeout : {"0.3", ".3", "0.3009"}) {
        SCOPED_TRACE(timeout);
        Outcome out =
            ask(requests(steps), {{"E", w[1]}, {"H", v[1]}}, {{"QVDESKTOP_TIMEOUT", timeout}});
        EXPECT_FALSE(out.timed_out);
        expect_replies(out.out, steps);
    }
    kill(desktop.pid(), SIGSTOP);
    Outcome out = ask("id 1", {}, {{"QVDESKTOP_TIMEOUT", "0.3"}});
    kill(desktop.pid(), SIGCONT);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.out, "register failed\n");
}

TEST_F(Desk, AClientThatNeverReadsDoesNotStallTheDesktop) {
    std::vector<std::string> w;
    auto console = owner({"0:0:plain:" + std::string(60000, 'x')}, &w);
    // Speaks the protocol directly: asks for the long text again and again, reading nothing.
    int raw = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", desktop.socket().c_str());
    ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    desktop::wire::header head{};
    head.code = desktop::wire::hello;
    head.param1 = static_cast<uint32_t>(gettid());
    ASSERT_EQ(desktop::detail::send_message(raw, head), 0);
    head.code = desktop::wire::text;
    head.window = static_cast<uint32_t>(std::stoul(w[0]));
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(desktop::detail::send_message(raw, head), 0);
    Options quick = options();
    quick.timeout = std::chrono::milliseconds(5000);
    Outcome out = qvtest::run("qvdesk", {"list"}, quick);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.status, 0);
    close(raw);
}

TEST_F(Desk, FiftyClientsAtOnce) {
    std::vector<std::string> w;
    auto console = owner({"0:0:plain:Console", "1:1:editor:a\\nb\\nc\\n"}, &w);
    std::vector<Outcome> outcomes(50);
    std::vector<std::thread> clients;
    clients.reserve(50);
    for (int i = 0; i < 50; ++i)
        clients.emplace_back([&, i] {
            outcomes[i] = ask("make 1 ID plain client send E lines 0 0 send E length 2 0 serve 100",
                              {{"ID", str(i)}, {"E", w[1]}});
        });
    for (auto &client : clients)
        client.join();
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(outcomes[i].status, 0) << i;
        // The first line is the client's own window, numbered as the desktop saw it.
        EXPECT_NE(outcomes[i].out.find("\n3 0\n2 0\nserved 0\n"), std::string::npos)
            << outcomes[i].out;
    }
    pid_t pid = console->pid();
    EXPECT_EQ(list(), "window 1 desktop\n" + row(1, w[0], "0", pid, "visible normal", "Console") +
                          row(2, w[1], "1", pid, "visible normal editor", ""));
}

TEST_F(Desk, PeersOfAnotherUserAreRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // Files are reached as root, but the kernel names uid 65534 as the peer.
    Outcome out = ask("--as-uid 65534 id 1");
    EXPECT_EQ(out.out, "register failed\n");
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(ask("children 1").out, "\n");
}

TEST(DeskControl, StartStopListAndTheSocketFolder) {
    Scratch scratch;
    std::string runtime = scratch / "run";
    mkdir(runtime.c_str(), 0700);
    Options o;
    o.unset = {"QVDESKTOP"};
    o.env = {{"XDG_RUNTIME_DIR", runtime}};
    std::string socket = runtime + "/qvdesk/desktop.sock";
    EXPECT_EQ(qvtest::run("qvdesk", {"start"}, o).status, 0);
    struct stat folder;
    ASSERT_EQ(stat((runtime + "/qvdesk").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    Outcome again = qvtest::run("qvdesk", {"start"}, o);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "qvdesk: a desktop already runs at " + socket + "\n");
    EXPECT_EQ(qvtest::run("qvdesk", {"list"}, o).out, "window 1 desktop\n");

    // An owner's serving ends when the desktop stops.
    std::string ready = scratch / "ready";
    Background console("deskclient", {"serve", ready, "0:0:plain:Console"}, o);
    ASSERT_TRUE(qvtest::eventually([&] { return exists(ready); }));
    EXPECT_EQ(qvtest::run("qvdesk", {"stop"}, o).status, 0);
    EXPECT_EQ(console.wait(), 0);
    Outcome gone = qvtest::run("qvdesk", {"list"}, o);
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "qvdesk: no desktop runs at " + socket + "\n");
    EXPECT_EQ(qvtest::run("qvdesk", {"stop"}, o).status, 1);
    EXPECT_EQ(qvtest::run("qvdesk", {"bogus"}, o).status, 2);

    // A folder others may enter is refused.
    chmod((runtime + "/qvdesk").c_str(), 0755);
    Outcome open_folder = qvtest::run("qvdesk", {"start"}, o);
    EXPECT_EQ(open_folder.status, 1);
    EXPECT_EQ(open_folder.err, "qvdesk: " + runtime +
                                   "/qvdesk is not private to this user (it must be owned by "
                                   "the user, mode 0700)\n");
}

// A peer that speaks the protocol itself, to do what no well-behaved client does.
struct RawPeer {
    int server = -1;
    int channel = -1;

    ~RawPeer() {
        for (int fd : {server, channel})
            if (fd >= 0)
                close(fd);
    }

    static int dial(const std::string &path) {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    static bool put(int fd, const desktop::wire::header &head, int descriptor = -1,
                    bool wait = true) {
        std::string_view frame(reinterpret_cast<const char *>(&head), sizeof head);
        return desktop::detail::send_frame(fd, frame, descriptor, wait) == 0;
    }

    // One message: its header, and any descriptor that came with it in *descriptor. False at
    // end of file, on failure or after 10 s without anything.
    static bool get(int fd, desktop::wire::header *head, int *descriptor = nullptr) {
        desktop::detail::message in;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        if (desktop::detail::receive_message_by(fd, in, deadline) != 1)
            return false;
        *head = in.head;
        if (descriptor)
            *descriptor = in.descriptor;
        else if (in.descriptor >= 0)
            close(in.descriptor);
        return true;
    }

    static desktop::wire::header header(uint32_t code, uint32_t window = 0, uint32_t param1 = 0,
                                        uint32_t param2 = 0, uint32_t param3 = 0) {
        desktop::wire::header head{};
        head.code = code;
        head.window = window;
        head.param1 = param1;
        head.param2 = param2;
        head.param3 = param3;
        return head;
    }

    bool join(const std::string &path) {
        server = dial(path);
        desktop::wire::header reply{};
        return server >= 0 &&
               put(server, header(desktop::wire::hello, 0, static_cast<uint32_t>(gettid()))) &&
               get(server, &reply) && reply.status == 0;
    }

    // The desktop's own channel to a window's owner.
    bool connect_to(const std::string &window) {
        desktop::wire::header reply{};
        return put(server,
                   header(desktop::wire::connect, static_cast<uint32_t>(std::stoul(window)))) &&
               get(server, &reply, &channel) && reply.status == 0 && channel >= 0;
    }

    // A request over the channel: "reply status".
    std::string request(const std::string &window, uint32_t code, uint32_t param1 = 0,
                        uint32_t param2 = 0) {
        desktop::wire::header reply{};
        if (!put(channel, header(desktop::wire::request, static_cast<uint32_t>(std::stoul(window)),
                                 code, param1, param2)) ||
            !get(channel, &reply))
            return "gone";
        return str(reply.param1) + " " + str(reply.status);
    }

    int give(int memfd, uint32_t address, uint32_t size) {
        desktop::wire::header reply{};
        if (!put(channel, header(desktop::wire::give, 0, address, size), memfd) ||
            !get(channel, &reply))
            return 1;
        return reply.status;
    }
};

// Fields 14 and 15 of /proc/PID/stat: the clock ticks the process has run for.
long cpu_ticks(pid_t process) {
    std::string stat = qvtest::read_file("/proc/" + str(process) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            user = std::stol(field);
        if (i == 15)
            system = std::stol(field);
    }
    return user + system;
}

using qvtest::ended;

// A server whose socket goes while a client keeps it busy ends at once, not only once it falls
// idle, and a new one starts at the same path.
TEST(DeskControl, ABusyServerEndsWhenItsSocketGoesAndANewOneStarts) {
    struct {
        const char *name;
        bool replaced; // by a socket bound there, rather than removed
    } rows[] = {{"removed", false}, {"replaced", true}};
    for (const auto &r : rows) {
        qvtest::Desktop busy;
        RawPeer peer;
        ASSERT_TRUE(peer.join(busy.socket())) << r.name;
        std::atomic<int> answered = 0;
        std::atomic<bool> enough = false;
        std::thread asking([&] {
            // Busy until the server has been seen to end, or long after it should have.
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            desktop::wire::header reply{};
            while (!enough && std::chrono::steady_clock::now() < end &&
                   RawPeer::put(peer.server, RawPeer::header(desktop::wire::identifier, 1)) &&
                   RawPeer::get(peer.server, &reply))
                ++answered;
        });
        bool asked = qvtest::eventually([&] { return answered >= 100; });
        int planted = -1;
        if (r.replaced) {
            // Bound beside it and renamed over it: the path never stands empty.
            std::string beside = busy.socket() + ".new";
            planted = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", beside.c_str());
            EXPECT_EQ(bind(planted, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            EXPECT_EQ(rename(beside.c_str(), busy.socket().c_str()), 0) << r.name;
        } else {
            EXPECT_EQ(unlink(busy.socket().c_str()), 0) << r.name;
        }
        int before = answered;
        bool gone = qvtest::eventually([&] { return ended(busy.pid()); }, std::chrono::seconds(10));
        enough = true;
        asking.join();
        if (planted >= 0)
            close(planted);
        EXPECT_TRUE(asked) << r.name << ": the client never got going";
        EXPECT_TRUE(gone) << r.name << ": the server lives on after " << answered - before
                          << " more answers";

        Options o = busy.options();
        Outcome started = qvtest::run("qvdesk", {"start"}, o);
        EXPECT_EQ(started.status, 0) << r.name << ": " << started.err;
        EXPECT_EQ(qvtest::run("qvdesk", {"list"}, o).out, "window 1 desktop\n") << r.name;
        EXPECT_EQ(qvtest::run("qvdesk", {"stop"}, o).status, 0) << r.name;
    }
}

// The window lock files beside the desktop's socket (SOCKET.window-HANDLE.lock), by name.
std::set<std::string> window_locks(const std::string &socket) {
    std::string folder = socket.substr(0, socket.rfind('/'));
    std::string prefix = socket.substr(folder.size() + 1) + ".window-";
    std::set<std::string> found;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        if (std::string name = entry.path().filename().string(); name.starts_with(prefix))
            found.insert(name);
    return found;
}

// A console's window lock goes with its window, so that consoles coming and going leave no pile
// of them; one that is held stays, and keeps out everyone else, until it is let go; stop removes
// what is left, held or not.
TEST_F(Desk, WindowLockFilesGoWithTheirWindowsAndWithTheDesktop) {
    const std::vector<std::string> console_windows{"0:0:plain:Message Console",
                                                   "1:32776:editor:line\\n"};
    auto lock_of = [&](const std::string &window) {
        return std::set<std::string>{"desk.sock.window-" + window + ".lock"};
    };
    // Each console makes its windows, its window's lock is taken and let go as a dump does, and
    // the console ends.
    for (int restart = 0; restart < 30; ++restart) {
        Outcome console = ask("make 1 0 plain Console make $1 32776 editor '' lock $1 unlock");
        ASSERT_TRUE(console.out.ends_with("\nlocked\n0\n")) << restart << ": " << console.out;
        ASSERT_TRUE(qvtest::eventually([&] { return window_locks(desktop.socket()).empty(); },
                                       std::chrono::milliseconds(2000)))
            << "restart " << restart << " left its lock file";
    }

    // Held while its window goes: the file stays, and nobody else gets the lock, until the holder
    // lets go.
    std::string locked = scratch / "locked", go = scratch / "go";
    std::vector<std::string> w;
    auto console = owner(console_windows, &w);
    Background holder("deskclient", {"ask", "lock", w[0], "mark", locked, "await", go}, options());
    ASSERT_TRUE(qvtest::eventually([&] { return exists(locked); }));
    console.reset();
    EXPECT_EQ(ask("lock " + w[0], {}, {{"QVDESKTOP_TIMEOUT", "0.1"}}).out,
              str(desktop::error_timed_out) + "\n");
    EXPECT_EQ(window_locks(desktop.socket()), lock_of(w[0]));
    qvtest::write_file(go, "");
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_TRUE(qvtest::eventually([&] { return window_locks(desktop.socket()).empty(); }));

    // At stop: one file held by a run that goes on, one of a console that is still there.
    std::filesystem::remove(locked);
    std::filesystem::remove(go);
    auto last = owner(console_windows, &w);
    std::vector<std::string> other;
    auto second = owner(console_windows, &other);
    Background still("deskclient", {"ask", "lock", w[0], "mark", locked, "await", go}, options());
    ASSERT_TRUE(qvtest::eventually([&] { return exists(locked); }));
    ASSERT_EQ(ask("lock " + other[0]).out, "locked\n");
    EXPECT_EQ(window_locks(desktop.socket()).size(), 2u);
    EXPECT_EQ(desk({"stop"}).status, 0);
    EXPECT_EQ(window_locks(desktop.socket()), std::set<std::string>{});
    qvtest::write_file(go, "");
    EXPECT_EQ(still.wait(), 0);
}

// Whether the process runs program and has path open (a child not yet past exec still has its
// parent's descriptors).
bool holds_open(pid_t process, const std::string &program, const std::string &path) {
    std::string proc = "/proc/" + str(process);
    std::error_code error;
    if (std::filesystem::read_symlink(proc + "/exe", error).filename() != program)
        return false;
    std::string folder = proc + "/fd";
    for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable) == path)
            return true;
    }
    return false;
}

// A lock file removed (or replaced) while a locker waits on it: the locker, once it has the lock
// of the file it opened, sees that another lies at the path now and waits for that one's lock, so
// it never holds the lock beside the holder of the new file.
TEST_F(Desk, ALockerHoldsTheLockOfTheFileAtThePath) {
    std::vector<std::string> w;
    auto console = owner({"0:0:plain:Console"}, &w);
    std::string path = desktop.socket() + ".window-" + w[0] + ".lock";
    int first = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(first, LOCK_EX), 0);
    std::string locked = scratch / "locked";
    Background locker("deskclient", {"ask", "lock", w[0], "mark", locked}, options());
    ASSERT_TRUE(qvtest::eventually([&] { return holds_open(locker.pid(), "deskclient", path); }));
    // As the desktop removes a file, while holding its lock; here another takes its place.
    std::string fresh = path + ".new";
    int second = open(fresh.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(second, LOCK_EX), 0);
    ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
    close(first);
    EXPECT_FALSE(qvtest::eventually([&] { return exists(locked); }, std::chrono::milliseconds(300)))
        << "the locker took the lock of a file no longer at the path";
    close(second);
    EXPECT_TRUE(qvtest::eventually([&] { return exists(locked); }));
    EXPECT_EQ(locker.wait(), 0);
}

TEST_F(Desk, ListOfThousandsOfWindowsIsWholeAndAFailedWriteIsSaid) {
    std::vector<std::string> crowded;
    crowded.reserve(3000);
    for (int i = 0; i < 3000; ++i)
        crowded.push_back("0:" + str(i) + ":plain:window number " + str(i) + " of a crowded desk");
    std::vector<std::string> w;
    auto crowd = owner(crowded, &w);
    ASSERT_EQ(w.size(), 3000u);
    std::string expected = "window 1 desktop\n";
    for (int i = 0; i < 3000; ++i)
        expected += row(1, w[i], str(i), crowd->pid(), "visible normal",
                        "window number " + str(i) + " of a crowded desk");
    ASSERT_GT(expected.size(), 3 * desktop::wire::max_payload);
    Outcome out = desk({"list"});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, expected);

    Outcome full = qvtest::run("/bin/sh", {"-c", "exec qvdesk list >/dev/full"}, options());
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "qvdesk: cannot write the list: No space left on device\n");
}

TEST_F(Desk, EnumerationOfTwentyThousandChildrenIsWhole) {
    // More handles than one message holds. The walk is a snapshot: the window made after it
    // began is not handed out, and a fresh enumeration has it.
    std::string commands = "many 20000 1 w begin 1 make 1 0 plain late";
    std::string expected = "20000\nbegun\n20002\n", all;
    for (int handle = 2; handle <= 20001; ++handle) {
        commands += " next";
        expected += str(handle) + "\n";
        all += (all.empty() ? "" : " ") + str(handle);
    }
    commands += " next children 1";
    expected += "0\n" + all + " 20002\n";
    Outcome out = ask(commands);
    EXPECT_EQ(out.status, 0);
    EXPECT_TRUE(out.out == expected) << "enumerations are cut short";
}

TEST_F(Desk, ATreeTwentyThousandDeepIsListedAndCleanedUp) {
    std::string mark = scratch / "made", go = scratch / "go";
    Outcome deep;
    const std::vector<Step> deep_steps = {
        {"chain 20000 deep", "20000\n"}, {"mark MARK", "marked\n"}, {"await GO", "arrived\n"}};
    // A tree this deep takes long to make and to list under a sanitizer on a busy machine: the
    // programs that do have four minutes, not the usual twenty seconds.
    Options patient = options();
    patient.timeout = std::chrono::minutes(4);
    std::vector<std::string> deep_args{"ask"};
    for (const std::string &word : words(requests(deep_steps), {{"MARK", mark}, {"GO", go}}))
        deep_args.push_back(word);
    std::thread run([&] { deep = qvtest::run("deskclient", deep_args, patient); });
    bool made = qvtest::eventually([&] { return exists(mark); }, std::chrono::minutes(2));
    Outcome counted = qvtest::run("/bin/sh", {"-c", "qvdesk list | wc -l"}, patient);
    Outcome tail = qvtest::run("/bin/sh", {"-c", "qvdesk list | tail -n 1"}, patient);
    const std::vector<Step> asked_steps = {{"children 20000", "20001\n"}, {"id 20001", "0\n"}};
    Outcome asked = ask(requests(asked_steps));
    qvtest::write_file(go, "");
    run.join();
    ASSERT_TRUE(made);
    EXPECT_EQ(counted.out, "20001\n");
    std::string indented = std::string(40000, ' ') + "window 20001 id 0 process ";
    std::string end = " visible normal \"deep\"\n";
    EXPECT_EQ(tail.out.substr(0, indented.size()), indented);
    EXPECT_TRUE(tail.out.ends_with(end)) << tail.out.substr(0, 100);
    expect_replies(asked.out, asked_steps);
    expect_replies(deep.out, deep_steps);
    EXPECT_EQ(list(), "window 1 desktop\n");
}

// A desktop whose registrations hold few windows, so that a test reaches the limit in a moment.
class DeskOfFewWindows : public Desk {
  protected:
    static constexpr int limit = 5000;
    DeskOfFewWindows() : Desk({{"QVDESKTOP_WINDOW_LIMIT", str(limit)}}) {}
};

TEST_F(DeskOfFewWindows, ARegistrationsWindowsAreLimitedAndGoAtOnceWhenItLeaves) {
    std::string mark = scratch / "made";
    // The limit refuses the window past it and any after it; handles count on from the last
    // one made.
    const std::vector<Step> steps = {{"many " + str(limit + 1) + " 1 w", str(limit) + "\n"},
                                     {"make 1 0 plain more", "0\n"},
                                     {"make 1 0 plain more", "0\n"},
                                     {"mark MARK", "marked\n"},
                                     {"exit", ""}};
    Outcome wide = ask(requests(steps), {{"MARK", mark}});
    expect_replies(wide.out, steps);
    // The owner has gone with all its windows; the desktop answers as soon as they are gone, and
    // a registration that comes after may make windows again.
    Options guard = options();
    guard.timeout = std::chrono::milliseconds(5000);
    Outcome after = qvtest::run("qvdesk", {"list"}, guard);
    EXPECT_FALSE(after.timed_out);
    EXPECT_EQ(after.out, "window 1 desktop\n");
    EXPECT_EQ(ask("make 1 0 plain again").out, str(limit + 2) + "\n");
}

// The setting only ever lowers the limit; anything but a whole number in range leaves it.
TEST(DeskSettings, TheWindowLimitSetting) {
    struct {
        const char *setting;
        size_t limit;
    } rows[] = {
        {nullptr, 200000},  {"", 200000},
        {"1", 1},           {"3000", 3000},
        {"0003000", 3000},  {"200000", 200000},
        {"199999", 199999}, {"200001", 200000},
        {"0", 200000},      {"-5", 200000},
        {"+5", 200000},     {" 5", 200000},
        {"5 ", 200000},     {"5.0", 200000},
        {"3e3", 200000},    {"99999999999999999999999", 200000},
    };
    EXPECT_EQ(desktop::server_side::window_limit, 200000u);
    for (const auto &r : rows)
        EXPECT_EQ(desktop::server_side::window_limit_from(r.setting), r.limit)
            << (r.setting ? r.setting : "(unset)");
}

TEST_F(Desk, AGivenBlockMustBeSealedAgainstShrinking) {
    std::vector<std::string> w;
    auto console = owner({"0:0:plain:Console", "1:32776:editor:hello\\n"}, &w);
    RawPeer peer;
    ASSERT_TRUE(peer.join(desktop.socket()));
    ASSERT_TRUE(peer.connect_to(w[1]));
    ASSERT_EQ(peer.request(w[1], desktop::request_editor_set_selection, 0, 5), "1 0");
    struct row {
        const char *name;
        bool sealed;
        off_t size;
        uint32_t announced;
        int status;
        std::string copied; // the editor's reply to a copy into the block, after a shrink
    } rows[] = {
        {"unsealed", false, 8192, 8192, desktop::error_refused, "0 0"},
        {"smaller than announced", true, 4096, 8192, desktop::error_refused, "0 0"},
        {"sealed", true, 8192, 8192, 0, "6 0"},
    };
    uint32_t address = 0x30000000;
    for (const row &r : rows) {
        address += 0x100000;
        int memfd = memfd_create("peer", MFD_CLOEXEC | (r.sealed ? MFD_ALLOW_SEALING : 0));
        ASSERT_EQ(ftruncate(memfd, r.size), 0);
        if (r.sealed) {
            ASSERT_EQ(fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK), 0);
        }
        EXPECT_EQ(peer.give(memfd, address, r.announced), r.status) << r.name;
        // Shrinking after the give: the seal forbids it; without the seal it would be SIGBUS.
        EXPECT_EQ(ftruncate(memfd, 0) == 0, !r.sealed) << r.name;
        EXPECT_EQ(peer.request(w[1], desktop::request_editor_copy_selection, address), r.copied)
            << r.name;
        char written[6] = {};
        if (r.status == 0) {
            ASSERT_EQ(pread(memfd, written, sizeof written, 0), 6);
            EXPECT_EQ(std::string(written, 6), std::string("hello\0", 6));
        }
        close(memfd);
    }
    EXPECT_EQ(peer.request(w[1], desktop::request_editor_line_count), "1 0");
    EXPECT_EQ(ask("send E lines 0 0", {{"E", w[1]}}).out, "1 0\n");
}

// Rings as a requester offers them, mapped here too, so that the test can write anything there.
struct PeerRings {
    int memfd = -1;
    desktop::wire::ring_region *region = nullptr;

    PeerRings(off_t size, bool sealed) {
        memfd = memfd_create("peer-rings", MFD_CLOEXEC | (sealed ? MFD_ALLOW_SEALING : 0));
        if (memfd < 0 || ftruncate(memfd, size) != 0 ||
            (sealed && fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK) != 0))
            return;
        void *mapped = mmap(nullptr, sizeof *region, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
        if (mapped != MAP_FAILED)
            region = new (mapped) desktop::wire::ring_region{};
    }
    ~PeerRings() {
        if (region)
            munmap(region, sizeof *region);
        if (memfd >= 0)
            close(memfd);
    }

    int offer(RawPeer &peer) const {
        desktop::wire::header reply{};
        if (!RawPeer::put(peer.channel, RawPeer::header(desktop::wire::ring_setup), memfd) ||
            !RawPeer::get(peer.channel, &reply))
            return 1;
        return reply.status;
    }
};

// The rings of the process's own requester channels that process has mapped.
int rings_mapped(pid_t process) {
    std::ifstream maps("/proc/" + str(process) + "/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        count += line.find("memfd:qvring") != std::string::npos;
    return count;
}

// Whatever a requester writes into its rings, the owner serves what the socket would have
// served, refuses the rest or drops that requester alone, and goes on serving everyone else.
TEST_F(Desk, RingsThatAPeerScribblesOverEndOnlyItsOwnChannel) {
    std::vector<std::string> w;
    auto console = owner({"0:0:plain:Console", "1:32776:editor:a\\nb"}, &w);
    auto editor = static_cast<uint32_t>(std::stoul(w[1]));
    using desktop::wire::ring_region;

    // Rings the owner could be made to read past are refused; the socket still serves.
    RawPeer careful;
    ASSERT_TRUE(careful.join(desktop.socket()));
    ASSERT_TRUE(careful.connect_to(w[1]));
    EXPECT_EQ(PeerRings(sizeof(ring_region), false).offer(careful), desktop::error_refused);
    EXPECT_EQ(PeerRings(sizeof(ring_region) - 64, true).offer(careful), desktop::error_refused);
    EXPECT_EQ(careful.request(w[1], desktop::request_editor_line_count), "2 0");

    struct row {
        const char *name;
        void (*scribble)(ring_region &);
        std::string outcome; // the reply in the ring, or "dropped"
    } rows[] = {
        {"an honest request", [](ring_region &r) { r.to_owner.head.store(1); }, "2 0"},
        {"a give, which needs a descriptor",
         [](ring_region &r) {
             r.to_owner.slots[0].code = desktop::wire::give;
             r.to_owner.head.store(1);
         },
         "0 " + str(desktop::error_refused)},
        {"a slot claiming payload",
         [](ring_region &r) {
             r.to_owner.slots[0].length = 5;
             r.to_owner.head.store(1);
         },
         "0 " + str(desktop::error_refused)},
        {"a head past the whole ring",
         [](ring_region &r) { r.to_owner.head.store(desktop::wire::ring_slot_count + 1); },
         "dropped"},
        {"a reply ring that looks full",
         [](ring_region &r) {
             r.to_requester.tail.store(5);
             r.to_owner.head.store(1);
         },
         "dropped"},
        {"every byte set",
         [](ring_region &r) { std::memset(static_cast<void *>(&r), 0xff, sizeof r); }, "dropped"},
    };
    for (const row &r : rows) {
        RawPeer peer;
        ASSERT_TRUE(peer.join(desktop.socket())) << r.name;
        ASSERT_TRUE(peer.connect_to(w[1])) << r.name;
        PeerRings rings(sizeof(ring_region), true);
        ASSERT_NE(rings.region, nullptr);
        rings.region->requester.presence.store(desktop::wire::side_polling);
        ASSERT_EQ(rings.offer(peer), 0) << r.name;
        // An honest request waits in the first slot; each row then writes over the ring.
        rings.region->to_owner.slots[0] =
            RawPeer::header(desktop::wire::request, editor, desktop::request_editor_line_count);
        r.scribble(*rings.region);
        ASSERT_TRUE(RawPeer::put(peer.channel, RawPeer::header(desktop::wire::wake))) << r.name;

        // The owner answers with a wake once its reply is in the ring, or ends the channel.
        std::string outcome = "silent";
        pollfd wait{peer.channel, POLLIN, 0};
        desktop::detail::message got;
        if (poll(&wait, 1, 10000) == 1) {
            int n = desktop::detail::receive_message(peer.channel, got);
            const desktop::wire::header &reply = rings.region->to_requester.slots[0];
            // An owner that closes the channel before it reads our wake resets it.
            if (n == 0 || n == -ECONNRESET)
                outcome = "dropped";
            else if (n != 1 || got.head.code != desktop::wire::wake ||
                     rings.region->to_requester.head != 1)
                outcome = "no reply in the ring";
            else
                outcome = str(reply.param1) + " " + str(reply.status);
        }
        EXPECT_EQ(outcome, r.outcome) << r.name;
        EXPECT_EQ(ask("send E lines 0 0", {{"E", w[1]}}).out, "2 0\n") << r.name;
    }
    EXPECT_EQ(careful.request(w[1], desktop::request_editor_line_count), "2 0");
}

// The rings' waits as a peer sees them: the owner publishes whether it runs and where, or how it
// sleeps; woken the way its presence asks (a futex call on its bell, or `wake` on the socket when
// it sleeps in poll), it answers a requester that sleeps on its own bell by ringing that bell,
// never with a message. The pauses catch the owner at each point of its wait: spinning or asleep
// on its bell right after a reply, asleep in poll once it has waited long.
TEST_F(Desk, RingWaitsFollowThePublishedPresence) {
    std::vector<std::string> w;
    auto console = owner({"0:0:plain:Console", "1:32776:editor:a\\nb"}, &w);
    auto editor = static_cast<uint32_t>(std::stoul(w[1]));
    namespace wire = desktop::wire;
    RawPeer peer;
    ASSERT_TRUE(peer.join(desktop.socket()));
    ASSERT_TRUE(peer.connect_to(w[1]));
    PeerRings rings(sizeof(wire::ring_region), true);
    ASSERT_NE(rings.region, nullptr);
    wire::ring_region &region = *rings.region;
    region.requester.presence.store(wire::side_asleep);
    ASSERT_EQ(rings.offer(peer), 0);
    auto futex = [](std::atomic<uint32_t> &word, int operation, uint32_t value) {
        timespec timeout{10, 0};
        return syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), operation, value, &timeout,
                       nullptr, 0);
    };
    long processors = sysconf(_SC_NPROCESSORS_CONF);
    const int pauses_ms[] = {0, 0, 0, 1, 30, 0, 300, 0};
    std::set<uint32_t> owner_states;
    for (uint32_t i = 0; i < std::size(pauses_ms); ++i) {
        SCOPED_TRACE("request " + str(i));
        usleep(static_cast<useconds_t>(pauses_ms[i]) * 1000);
        uint32_t rung = region.requester.bell.load();
        region.to_owner.slots[i % wire::ring_slot_count] =
            RawPeer::header(wire::request, editor, desktop::request_editor_line_count);
        region.to_owner.head.store(i + 1);
        uint32_t presence = region.owner.presence.load();
        uint32_t state = presence & wire::side_state;
        owner_states.insert(state);
        if (state == wire::side_asleep) {
            region.owner.bell.fetch_add(1);
            futex(region.owner.bell, FUTEX_WAKE, 1);
        } else if (state == wire::side_polling) {
            ASSERT_TRUE(RawPeer::put(peer.channel, RawPeer::header(wire::wake)));
        } else {
            EXPECT_EQ(state, wire::side_running);
        }
        // Whatever the owner does, it says on which processor it last ran.
        uint32_t processor = presence & ~wire::side_state;
        EXPECT_GE(processor, 1u);
        EXPECT_LE(processor, static_cast<uint32_t>(processors));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (region.to_requester.head.load() != i + 1 &&
               std::chrono::steady_clock::now() < deadline)
            futex(region.requester.bell, FUTEX_WAIT, rung);
        ASSERT_EQ(region.to_requester.head.load(), i + 1);
        EXPECT_NE(region.requester.bell.load(), rung);
        const wire::header &reply = region.to_requester.slots[i % wire::ring_slot_count];
        EXPECT_EQ(str(reply.param1) + " " + str(reply.status), "2 0");
        region.to_requester.tail.store(i + 1);
        desktop::detail::message nothing;
        EXPECT_EQ(desktop::detail::receive_message(peer.channel, nothing, false), -EAGAIN);
    }
    // After 300 ms without a request the owner sleeps in poll, as it does when it is idle.
    EXPECT_TRUE(owner_states.count(wire::side_polling));
}

// The lies a peer can tell in its half of the rings, told while it sends `wake` on the socket
// (when it does) once every `every`, for as long as *lying holds.
struct Lies {
    uint32_t presence = 0;  // what its presence word says
    bool ring_bell = false; // rings this side's bell without putting anything
    bool bump_sent = false; // counts socket messages it never sent
    std::chrono::microseconds every{100};
    bool send_wakes = true;
};

void tell_lies(int channel, desktop::wire::ring_side &liar, desktop::wire::ring_side &told,
               Lies lies, const std::atomic<bool> &lying) {
    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    while (lying) {
        liar.presence.store(lies.presence);
        if (lies.bump_sent)
            told.sent.fetch_add(1);
        if (lies.ring_bell) {
            told.bell.fetch_add(1);
            syscall(SYS_futex, reinterpret_cast<uint32_t *>(&told.bell), FUTEX_WAKE, 1, nullptr,
                    nullptr, 0);
        }
        if (lies.send_wakes)
            RawPeer::put(channel, RawPeer::header(desktop::wire::wake), -1, false);
        // Behind after a stall, it goes on at its rate rather than making up for the stall.
        next = std::max(next + lies.every, clock::now());
        std::this_thread::sleep_until(next);
    }
}

// An editor whose owner takes the rings its requester offers, then tells lies and never
// answers, until the value goes.
struct LyingOwner {
    RawPeer peer;
    desktop::wire::header made{};
    std::atomic<bool> lying{true};
    std::thread hostile;

    // False when the editor could not be made.
    bool start(const std::string &socket, Lies lies) {
        namespace wire = desktop::wire;
        if (!peer.join(socket) ||
            !RawPeer::put(peer.server,
                          RawPeer::header(wire::create, desktop::desktop_window, 1,
                                          static_cast<uint32_t>(desktop::kind::editor))) ||
            !RawPeer::get(peer.server, &made) || made.status != 0)
            return false;
        hostile = std::thread([this, lies] {
            wire::header push{}, setup{};
            int rings_memfd = -1;
            if (!RawPeer::get(peer.server, &push, &peer.channel) ||
                push.code != wire::peer_attach ||
                !RawPeer::get(peer.channel, &setup, &rings_memfd) || setup.code != wire::ring_setup)
                return;
            void *mapped = mmap(nullptr, sizeof(wire::ring_region), PROT_READ | PROT_WRITE,
                                MAP_SHARED, rings_memfd, 0);
            close(rings_memfd);
            if (mapped == MAP_FAILED)
                return;
            auto &region = *static_cast<wire::ring_region *>(mapped);
            region.owner.presence.store(lies.presence);
            RawPeer::put(peer.channel, RawPeer::header(wire::ring_setup | wire::reply_flag));
            tell_lies(peer.channel, region.owner, region.requester, lies, lying);
            munmap(mapped, sizeof(wire::ring_region));
        });
        return true;
    }

    std::string editor() const { return str(made.window); }

    ~LyingOwner() {
        lying = false;
        if (hostile.joinable())
            hostile.join();
    }
};

// An owner that says it runs on another processor and rings the requester's bell without cause,
// but never answers: the requester's spinning and its sleeps on the bell stay bounded, and its
// request still ends at the request timeout.
TEST_F(Desk, AnOwnerThatLiesAboutRunningCannotHoldARequesterPastItsTimeout) {
    LyingOwner liar;
    // Running, on a processor no one can be on.
    ASSERT_TRUE(liar.start(desktop.socket(), {desktop::wire::side_running | 0xfffffe, true, false,
                                              std::chrono::microseconds(20), false}));
    Options o = options();
    o.env.push_back({"QVDESKTOP_TIMEOUT", "0.5"});
    o.timeout = std::chrono::milliseconds(5000);
    auto start = std::chrono::steady_clock::now();
    Outcome out = qvtest::run("deskclient", {"ask", "send", liar.editor(), "lines", "0", "0"}, o);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.out, "0 " + str(desktop::error_process_gone) + "\n");
    EXPECT_GE(took, std::chrono::milliseconds(500));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
}

// What a peer publishes decides how the other side waits, never how much it works: whatever
// lies requesters tell an owner, or an owner tells a requester, while they send it 10 000 wake
// messages a second, the side lied to spends at most a third of a processor (its spins take a
// thirty-second of the time at most, bells without a cause wake it a thousand times a second at
// most, and each message costs it one look at its sockets).
TEST_F(Desk, LyingPeersCostTheSideTheyLieToAThirdOfAProcessorAtMost) {
    namespace wire = desktop::wire;
    const uint32_t elsewhere = wire::side_running | 0xfffffe; // a processor no one can be on
    const long budget_ticks = sysconf(_SC_CLK_TCK) / 3;       // per second of lying
    const auto every_400us = std::chrono::microseconds(400);  // on each of four channels
    struct row {
        const char *name;
        int channels;
        Lies lies;
    } owner_rows[] = {
        {"four requesters running elsewhere", 4, {elsewhere, false, false, every_400us}},
        {"a requester telling every lie at once", 1, {elsewhere, true, true}},
        {"four zeroed rings", 4, {0, false, false, every_400us}},
    };
    for (const row &r : owner_rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> w;
        auto console = owner({"0:0:plain:Console", "1:32776:editor:a\\nb"}, &w);
        std::vector<std::unique_ptr<RawPeer>> peers;
        std::vector<std::unique_ptr<PeerRings>> rings;
        for (int i = 0; i < r.channels; ++i) {
            peers.push_back(std::make_unique<RawPeer>());
            ASSERT_TRUE(peers.back()->join(desktop.socket()));
            ASSERT_TRUE(peers.back()->connect_to(w[1]));
            rings.push_back(std::make_unique<PeerRings>(sizeof(wire::ring_region), true));
            ASSERT_NE(rings.back()->region, nullptr);
            rings.back()->region->requester.presence.store(r.lies.presence);
            ASSERT_EQ(rings.back()->offer(*peers.back()), 0);
        }
        std::atomic<bool> lying{true};
        std::vector<std::thread> liars;
        liars.reserve(static_cast<size_t>(r.channels));
        for (int i = 0; i < r.channels; ++i)
            liars.emplace_back(tell_lies, peers[i]->channel, std::ref(rings[i]->region->requester),
                               std::ref(rings[i]->region->owner), r.lies, std::cref(lying));
        usleep(200 * 1000);
        long before = cpu_ticks(console->pid());
        usleep(1000 * 1000);
        long used = cpu_ticks(console->pid()) - before;
        lying = false;
        for (std::thread &liar : liars)
            liar.join();
        EXPECT_LE(used, budget_ticks) << "the owner spent " << used << " ticks";
        // The owner still answers, on the socket as on the rings.
        EXPECT_EQ(peers[0]->request(w[1], desktop::request_editor_line_count), "2 0");
        EXPECT_EQ(ask("send E lines 0 0", {{"E", w[1]}}).out, "2 0\n");
    }

    // An owner telling every lie at once and never answering: the requester waits out its
    // request timeout of one second within the same budget.
    LyingOwner liar;
    ASSERT_TRUE(liar.start(desktop.socket(), {elsewhere, true, true}));
    Options o = options();
    o.env.push_back({"QVDESKTOP_TIMEOUT", "1"});
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    Outcome out = qvtest::run("deskclient", {"ask", "send", liar.editor(), "lines", "0", "0"}, o);
    getrusage(RUSAGE_CHILDREN, &after);
    auto micros = [](const timeval &t) { return t.tv_sec * 1000000L + t.tv_usec; };
    long used_us = micros(after.ru_utime) + micros(after.ru_stime) - micros(before.ru_utime) -
                   micros(before.ru_stime);
    EXPECT_EQ(out.out, "0 " + str(desktop::error_process_gone) + "\n");
    // The requester's start and end cost a few milliseconds beside its second of waiting.
    EXPECT_LE(used_us, 1000000 / 3 + 50000) << "the requester spent " << used_us << " us";
}

// A requester killed at any point of its traffic on the rings: the owner lets go of its rings
// and serves the next requester.
TEST_F(Desk, ARequesterKilledAmidItsRingTrafficLeavesTheOwnerServing) {
    std::vector<std::string> w;
    auto console = owner({"0:0:plain:Console", "1:32776:editor:a\\nb"}, &w);
    for (int round = 0; round < 3; ++round) {
        std::string mark = scratch / ("flooding" + str(round));
        auto doomed =
            std::make_unique<Background>("deskclient",
                                         words("ask send E lines 0 0 mark MARK flood E 4000000000",
                                               {{"E", w[1]}, {"MARK", mark}}),
                                         options());
        ASSERT_TRUE(qvtest::eventually([&] { return exists(mark); }));
        EXPECT_EQ(rings_mapped(console->pid()), 1);
        usleep(50000 + 37000 * round);
        kill(doomed->pid(), SIGKILL);
        doomed->wait();
        EXPECT_TRUE(qvtest::eventually([&] { return rings_mapped(console->pid()) == 0; }));
        EXPECT_EQ(ask("send E lines 0 0", {{"E", w[1]}}).out, "2 0\n");
    }
}

TEST_F(Desk, APeerThatNeverReadsItsRepliesDoesNotStallTheOwner) {
    std::vector<std::string> w;
    auto console = owner({"0:0:plain:Console", "1:32776:editor:a\\nb"}, &w);
    RawPeer peer;
    ASSERT_TRUE(peer.join(desktop.socket()));
    ASSERT_TRUE(peer.connect_to(w[1]));
    auto ask_lines =
        RawPeer::header(desktop::wire::request, static_cast<uint32_t>(std::stoul(w[1])),
                        desktop::request_editor_line_count);
    int sent = 0;
    for (int stalls = 0; sent < 3000 && stalls < 20;) {
        if (RawPeer::put(peer.channel, ask_lines, -1, false)) {
            ++sent;
            continue;
        }
        if (errno != EAGAIN)
            break;
        pollfd room{peer.channel, POLLOUT, 0};
        if (poll(&room, 1, 100) == 0)
            ++stalls;
    }
    Options guard = options();
    guard.timeout = std::chrono::milliseconds(10000);
    Outcome other = qvtest::run("deskclient", {"ask", "send", w[1], "lines", "0", "0"}, guard);
    EXPECT_FALSE(other.timed_out);
    EXPECT_EQ(other.out, "2 0\n");
    // The owner dropped the channel: its replies run out and then it ends.
    desktop::wire::header reply{};
    int replies = 0;
    while (RawPeer::get(peer.channel, &reply))
        ++replies;
    EXPECT_LT(replies, sent);
    EXPECT_EQ(ask("send E lines 0 0", {{"E", w[1]}}).out, "2 0\n");
}

TEST(DeskLimits, AtTheDescriptorLimitConnectionsAreRefusedAndServingGoesOn) {
    qvtest::Desktop limited(32);
    const std::string &socket = limited.socket();
    Options o = limited.options();
    o.timeout = std::chrono::milliseconds(10000);
    RawPeer survivor;
    ASSERT_TRUE(survivor.join(socket));
    std::vector<int> flood;
    for (int i = 0; i < 100; ++i)
        if (int fd = RawPeer::dial(socket); fd >= 0)
            flood.push_back(fd);
    // Give the server time to take in the flood, then watch it for a second.
    usleep(300 * 1000);
    long before = cpu_ticks(limited.pid());
    usleep(1000 * 1000);
    long used = cpu_ticks(limited.pid()) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "the server spins at the descriptor limit";
    // Those already in are served; a newcomer is turned away at once instead of hanging.
    desktop::wire::header reply{};
    ASSERT_TRUE(RawPeer::put(survivor.server, RawPeer::header(desktop::wire::children, 1)));
    EXPECT_TRUE(RawPeer::get(survivor.server, &reply));
    EXPECT_EQ(reply.status, 0);
    Outcome turned_away = qvtest::run("qvdesk", {"list"}, o);
    EXPECT_FALSE(turned_away.timed_out);
    EXPECT_EQ(turned_away.status, 1);
    for (int fd : flood)
        close(fd);
    EXPECT_TRUE(qvtest::eventually([&] { return qvtest::run("qvdesk", {"list"}, o).status == 0; }));
}

constexpr char usage[] = "usage: qvdesk start|run|stop|list\n"
                         "       qvdesk --help|--version\n"
                         "\n"
                         "  start      start the server in the background\n"
                         "  run        run the server in the foreground\n"
                         "  stop       end the running server\n"
                         "  list       print the window tree\n";

TEST(DeskControl, HelpVersionAndSocketPathsThatCannotBeUsed) {
    Scratch scratch;
    mkdir((scratch / "desk").c_str(), 0700);
    std::string file = scratch / "desk/file";
    qvtest::write_file(file, "someone's data\n");
    std::string long_path = scratch / ("desk/" + std::string(120, 'x'));
    struct row {
        std::vector<std::string> args;
        std::string socket;
        std::string out, err;
        int status;
    } rows[] = {
        {{"--help"}, file, usage, "", 0},
        {{"--version"}, file, "qvdesk " QV_VERSION "\n", "", 0},
        {{}, file, "", usage, 2},
        {{"bogus"}, file, "", usage, 2},
        {{"list", "extra"}, file, "", usage, 2},
        // Whatever lies at the path and is not a socket is someone's file, and stays.
        {{"run"}, file, "", "qvdesk: " + file + " exists and is not a socket\n", 1},
        {{"start"}, file, "", "qvdesk: " + file + " exists and is not a socket\n", 1},
        {{"list"}, file, "", "qvdesk: no desktop runs at " + file + "\n", 1},
        // A path too long for a socket address is never cut to one that fits.
        {{"list"}, long_path, "", "qvdesk: socket path too long: " + long_path + "\n", 1},
        {{"stop"}, long_path, "", "qvdesk: socket path too long: " + long_path + "\n", 1},
        {{"run"}, long_path, "", "qvdesk: socket path too long: " + long_path + "\n", 1},
    };
    for (const row &r : rows) {
        Options o;
        o.env = {{"QVDESKTOP", r.socket}};
        o.timeout = std::chrono::milliseconds(10000);
        Outcome out = qvtest::run("qvdesk", r.args, o);
        std::string shown = r.args.empty() ? "(none)" : r.args[0];
        EXPECT_EQ(out.out, r.out) << shown;
        EXPECT_EQ(out.err, r.err) << shown;
        EXPECT_EQ(out.status, r.status) << shown;
        EXPECT_EQ(qvtest::read_file(file), "someone's data\n") << shown;
    }
    EXPECT_FALSE(exists(file + ".lock")) << "a refused path still got a lock file beside it";
    Outcome full = qvtest::run("/bin/sh", {"-c", "exec qvdesk --help >/dev/full"});
    EXPECT_EQ(full.err, "qvdesk: cannot write: No space left on device\n");
    EXPECT_EQ(full.status, 1);
}

// The process at the other end of a socket, as the kernel names it.
pid_t server_of(const std::string &socket) {
    int fd = RawPeer::dial(socket);
    ucred peer{};
    socklen_t size = sizeof peer;
    // A round trip, so that the server has taken the connection before it is closed: its
    // descriptor then comes and goes before anyone counts the server's.
    desktop::wire::header reply{};
    bool named = fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
                 RawPeer::put(fd, RawPeer::header(desktop::wire::hello, 0,
                                                  static_cast<uint32_t>(gettid()))) &&
                 RawPeer::get(fd, &reply);
    if (fd >= 0)
        close(fd);
    return named ? peer.pid : 0;
}

TEST(DeskControl, AStartedServerKeepsNothingOfItsStarter) {
    Scratch scratch;
    Options o;
    o.env = {{"QVDESKTOP", scratch / "desk/desktop.sock"}};
    o.timeout = std::chrono::milliseconds(10000);
    // The caller waits on a pipe that the starter holds as descriptor 3.
    Outcome started =
        qvtest::run("/bin/sh", {"-c", "umask 027; { qvdesk start 3>&1 >/dev/null; } | cat"}, o);
    EXPECT_FALSE(started.timed_out);
    EXPECT_EQ(started.status, 0);
    pid_t server = server_of(scratch / "desk/desktop.sock");
    ASSERT_GT(server, 0);
    std::string fds = "/proc/" + str(server) + "/fd";
    // The connection that named the server goes away on its own time.
    auto count = [&] {
        std::error_code error;
        auto entries = std::filesystem::directory_iterator(fds, error);
        return error ? 0 : std::distance(begin(entries), end(entries));
    };
    EXPECT_TRUE(qvtest::eventually([&] { return count() == 6; })) << count();
    std::multiset<std::string> held;
    for (const auto &entry : std::filesystem::directory_iterator(fds)) {
        int fd = std::stoi(entry.path().filename());
        std::string target = std::filesystem::read_symlink(entry.path());
        if (fd <= 2) {
            EXPECT_EQ(target, "/dev/null") << fd;
            continue;
        }
        held.insert(target.rfind("socket:", 0) == 0 ? "socket" : target);
        std::istringstream info(qvtest::read_file("/proc/" + str(server) + "/fdinfo/" + str(fd)));
        std::string name, flags;
        while (info >> name >> flags && name != "flags:") {
        }
        EXPECT_TRUE(std::stoul(flags, nullptr, 8) & O_CLOEXEC) << fd << " " << target;
    }
    // The lock, the listening socket and the descriptor kept for the descriptor limit.
    EXPECT_EQ(held, (std::multiset<std::string>{scratch / "desk/desktop.sock.lock", "/dev/null",
                                                "socket"}));
    // Made with the caller's umask; only the folder is always private.
    struct stat status;
    ASSERT_EQ(stat((scratch / "desk/desktop.sock").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0750u);
    ASSERT_EQ(stat((scratch / "desk/desktop.sock.lock").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    ASSERT_EQ(stat((scratch / "desk").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(qvtest::run("qvdesk", {"stop"}, o).status, 0);
}

// A listening socket at path for a stand-in server the test plays itself; -1 on failure.
int listen_at(const std::string &path) {
    int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 8) != 0) {
        close(listener);
        return -1;
    }
    return listener;
}

// qvdesk waits for its server no longer than the request timeout: a server that is stopped, or
// one that falls silent in the middle of a list or after answering stop, makes it fail.
TEST_F(Desk, ControlCommandsGiveUpOnAServerThatDoesNotAnswer) {
    std::string silent = scratch / "desk/silent.sock";
    int listener = listen_at(silent);
    ASSERT_GE(listener, 0);
    // Answers the hello and the command (a list as the first of several pieces), then says
    // nothing more until the client leaves.
    std::thread answering([listener] {
        for (int served = 0; served < 2; ++served) {
            pollfd wait{listener, POLLIN, 0};
            if (poll(&wait, 1, 10000) != 1)
                break;
            int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            desktop::wire::header head{};
            for (int answered = 0; answered < 2 && RawPeer::get(client, &head); ++answered) {
                bool listing = head.code == desktop::wire::list;
                std::string text = listing ? "window 1 desktop\n" : "";
                head.code |= desktop::wire::reply_flag;
                head.status = 0;
                head.param1 = listing; // more pieces follow
                desktop::detail::send_message(client, head, text);
            }
            while (RawPeer::get(client, &head)) {
            }
            close(client);
        }
    });
    struct {
        bool stopped;
        const char *command;
        std::string out, err;
    } rows[] = {
        {true, "list", "", "qvdesk: the desktop at " + desktop.socket() + " did not answer\n"},
        {true, "stop", "", "qvdesk: the desktop at " + desktop.socket() + " did not answer\n"},
        {false, "list", "window 1 desktop\n",
         "qvdesk: the desktop at " + silent + " did not answer\n"},
        {false, "stop", "", "qvdesk: the desktop at " + silent + " did not end\n"},
    };
    for (const auto &r : rows) {
        qvtest::Env env{{"QVDESKTOP_TIMEOUT", "0.3"}};
        if (!r.stopped)
            env.push_back({"QVDESKTOP", silent});
        kill(desktop.pid(), r.stopped ? SIGSTOP : SIGCONT);
        Outcome out = qvtest::run("qvdesk", {r.command}, options(env));
        EXPECT_FALSE(out.timed_out) << r.command;
        EXPECT_EQ(out.out, r.out) << r.command;
        EXPECT_EQ(out.err, r.err) << r.command;
        EXPECT_EQ(out.status, 1) << r.command;
    }
    answering.join();
    close(listener);
    // The stopped server lost nothing by being given up on.
    EXPECT_EQ(list(), "window 1 desktop\n");
}

TEST(DeskControl, ControlCommandsRefuseAServerOfAnotherUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the control command as another user";
    Scratch scratch;
    // The other user must reach the socket through the scratch folder.
    chmod(scratch.path().c_str(), 0711);
    std::string socket = scratch / "desktop.sock";
    // A server that answers anyone: only the control command's own check keeps it out.
    int listener = listen_at(socket);
    ASSERT_GE(listener, 0);
    chmod(socket.c_str(), 0777);
    // One connection for each of the two commands.
    std::thread answering([listener] {
        pollfd wait{listener, POLLIN, 0};
        for (int served = 0; served < 2 && poll(&wait, 1, 3000) == 1; ++served) {
            int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            for (desktop::wire::header head{}; RawPeer::get(client, &head);) {
                head.code |= desktop::wire::reply_flag;
                head.status = 0;
                head.param1 = 0;
                desktop::detail::send_message(client, head, "listed\n");
            }
            close(client);
        }
    });
    Options o;
    o.env = {{"QVDESKTOP", socket}};
    o.timeout = std::chrono::milliseconds(10000);
    for (const char *command : {"list", "stop"}) {
        Outcome out = qvtest::run("/usr/bin/setpriv",
                                  {"--reuid=65534", "--regid=65534", "--clear-groups",
                                   qvtest::program("qvdesk"), command},
                                  o);
        EXPECT_EQ(out.out, "") << command;
        EXPECT_EQ(out.err, "qvdesk: the desktop at " + socket + " belongs to another user\n")
            << command;
        EXPECT_EQ(out.status, 1) << command;
    }
    answering.join();
    close(listener);
}

} // namespace

// The desktop server, its client library and the editor, driven through real processes: a
// private qvdesk per test, window owners and requesters run as deskclient.
#include "process.h"

#include "desktop/protocol.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using qvtest::Background;
using qvtest::Options;
using qvtest::Outcome;
using qvtest::Scratch;

namespace {

constexpr const char *editor_id = "32776"; // the client-window identifier

std::string str(long value) {
    return std::to_string(value);
}

// A private desktop in a scratch folder, with helpers to run owners and requesters on it.
class Desk : public ::testing::Test {
  protected:
    Scratch scratch;
    std::string socket = scratch / "desk/desk.sock";
    std::unique_ptr<Background> server;
    int owners = 0;

    void SetUp() override {
        mkdir((scratch / "desk").c_str(), 0700);
        server = std::make_unique<Background>("qvdesk", std::vector<std::string>{"run"}, options());
        ASSERT_TRUE(qvtest::eventually([&] { return desk({"list"}).status == 0; }));
    }

    Options options(qvtest::Env extra = {}) const {
        Options o;
        o.env = {{"QVDESKTOP", socket}};
        o.env.insert(o.env.end(), extra.begin(), extra.end());
        o.unset = {"QVHOST_FAULTS", "QVHOST_TRACE"};
        o.timeout = std::chrono::milliseconds(20000);
        return o;
    }

    Outcome desk(const std::vector<std::string> &args) const {
        return qvtest::run("qvdesk", args, options());
    }

    Outcome ask(const std::vector<std::string> &commands, qvtest::Env extra = {}) const {
        std::vector<std::string> args{"ask"};
        args.insert(args.end(), commands.begin(), commands.end());
        return qvtest::run("deskclient", args, options(extra));
    }

    // Starts a window owner; *handles gets the windows it made, in order.
    std::unique_ptr<Background> owner(const std::vector<std::string> &specs,
                                      std::vector<std::string> *handles,
                                      std::vector<std::string> flags = {}) {
        std::string ready = scratch / ("ready" + str(++owners));
        std::vector<std::string> args{"serve", ready};
        args.insert(args.end(), flags.begin(), flags.end());
        args.insert(args.end(), specs.begin(), specs.end());
        auto process = std::make_unique<Background>("deskclient", args, options());
        EXPECT_TRUE(qvtest::eventually([&] { return access(ready.c_str(), F_OK) == 0; }));
        std::istringstream words(qvtest::read_file(ready));
        handles->clear();
        for (std::string word; words >> word;)
            handles->push_back(word);
        return process;
    }

    std::string list() const { return desk({"list"}).out; }
};

bool mapped_in(pid_t process, const std::string &address_decimal) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%lx-", std::stoul(address_decimal));
    std::ifstream maps("/proc/" + str(process) + "/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.rfind(hex, 0) == 0)
            return true;
    return false;
}

TEST_F(Desk, WindowTreeEnumerationTextAndIdentifiers) {
    std::vector<std::string> w;
    auto console = owner({"0:0:plain:Status", "0:7:plain:Message Console (2)",
                          "0:9:plain:Message Console", "3:5:plain:child a",
                          "3:" + std::string(editor_id) + ":editor:", "4:5:plain:grandchild"},
                         &w);
    ASSERT_EQ(w.size(), 6u);
    // Creation order is enumeration order; only direct children are listed.
    Outcome out = ask({"children", "1", "children", w[2], "children", w[3], "children", w[5]});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out,
              w[0] + " " + w[1] + " " + w[2] + "\n" + w[3] + " " + w[4] + "\n" + w[5] + "\n\n");

    // Capacity c gives at most c - 1 characters and a zero; 0 writes nothing at all.
    out = ask({"text", w[1], "0",  "text", w[1], "1",   "text", w[1], "8",  "text", w[1],    "19",
               "text", w[1], "20", "text", w[1], "100", "text", "1",  "10", "text", "99999", "10"});
    EXPECT_EQ(
        out.out,
        "0 \"\" ok\n0 \"\" ok\n7 \"Message\" ok\n18 \"Message Console (2\" ok\n"
        "19 \"Message Console (2)\" ok\n19 \"Message Console (2)\" ok\n0 \"\" ok\n0 \"\" ok\n");

    // Identifiers; the child with an identifier is looked for among direct children only.
    out = ask({"id", w[1],      "id",     w[4], "id",     "99999",  "fromid",
               w[2], editor_id, "fromid", w[2], "5",      "fromid", w[3],
               "5",  "fromid",  w[2],     "6",  "fromid", "1",      "9"});
    EXPECT_EQ(out.out, "7\n32776\n0\n" + w[4] + "\n" + w[3] + "\n" + w[5] + "\n0\n" + w[2] + "\n");

    std::string pid = str(console->pid());
    EXPECT_EQ(list(), "window 1 desktop\n"
                      "  window " +
                          w[0] + " id 0 process " + pid +
                          " visible normal \"Status\"\n"
                          "  window " +
                          w[1] + " id 7 process " + pid +
                          " visible normal \"Message Console (2)\"\n"
                          "  window " +
                          w[2] + " id 9 process " + pid +
                          " visible normal \"Message Console\"\n"
                          "    window " +
                          w[3] + " id 5 process " + pid +
                          " visible normal \"child a\"\n"
                          "      window " +
                          w[5] + " id 5 process " + pid +
                          " visible normal \"grandchild\"\n"
                          "    window " +
                          w[4] + " id 32776 process " + pid + " visible normal editor \"\"\n");
}

TEST_F(Desk, DestroyTakesTheSubtree) {
    Outcome out =
        ask({"make", "1",        "0", "plain", "a",     "make",    "2",        "0", "plain",
             "b",    "make",     "1", "0",     "plain", "c",       "children", "1", "destroy",
             "2",    "children", "1", "id",    "3",     "destroy", "2"});
    EXPECT_EQ(out.out, "2\n3\n4\n2 4\n0\n4\n0\n-3\n");
}

TEST_F(Desk, EditorRequestsAcrossProcesses) {
    std::vector<std::string> w;
    auto console = owner(
        {"0:0:plain:Console", "1:" + std::string(editor_id) + ":editor:one\\n\\nthree\\nend"}, &w);
    const std::string &e = w[1];
    std::string pid = str(console->pid());
    Outcome out =
        ask({"alloc", "8192", "give", pid,
             // line count, then lengths at line starts, mid-line, at and past the end
             "send", e, "257", "0", "0", "send", e, "258", "0", "0", "send", e, "258", "4", "0",
             "send", e, "258", "5", "0", "send", e, "258", "11", "0", "send", e, "258", "1", "0",
             "send", e, "258", "14", "0", "send", e, "258", "4000000000", "0",
             // select 'one' and copy it to the block's start
             "send", e, "259", "0", "3", "copy", e, "0", "peek", "0", "5",
             // cursor before anchor, and a cursor past the end stops at the end
             "send", e, "259", "14", "11", "copy", e, "100", "peek", "100", "5", "send", e, "259",
             "11", "4294967295", "copy", e, "200", "peek", "200", "5",
             // an empty selection still writes its zero
             "send", e, "259", "4", "4", "copy", e, "300", "peek", "300", "2"});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, "0\n0\n"
                       "4 0\n4 0\n1 0\n6 0\n3 0\n3 0\n0 0\n0 0\n"
                       "1 0\n4 0\none\\0.\n"
                       "1 0\n4 0\nend\\0.\n1 0\n4 0\nend\\0.\n"
                       "1 0\n1 0\n\\0.\n");

    // Clearing deletes the selected text only; select-all then clear empties the editor.
    out = ask({"send", e, "259", "4", "5",          "send", e, "261", "0", "0",
               "send", e, "257", "0", "0",          "send", e, "258", "0", "0",
               "send", e, "259", "0", "4294967295", "send", e, "261", "0", "0",
               "send", e, "257", "0", "0",          "send", e, "261", "0", "0"});
    EXPECT_EQ(out.out, "1 0\n1 0\n3 0\n4 0\n1 0\n13 0\n0 0\n0 0\n");
}

TEST_F(Desk, EditorWritesOnlyIntoGivenMemoryAndNeverPastItsEnd) {
    std::vector<std::string> w;
    auto console =
        owner({"0:0:plain:Console", "1:" + std::string(editor_id) + ":editor:three\\n"}, &w);
    const std::string &e = w[1];
    Outcome out =
        ask({"alloc", "8192", "send", e, "259", "0", "5",
             // not given to the editor's process: nothing is written
             "copy", e, "0", "peek", "0", "6", "give", str(console->pid()),
             // 'three' and its zero need six bytes: at 8187 they would cross the end
             "copy", e, "8187", "peek", "8186", "6", "copy", e, "8186", "peek", "8186", "6",
             // an address outside any block
             "send", e, "260", "4096", "0", "send", e, "260", "0", "0"});
    EXPECT_EQ(out.out, "0\n1 0\n0 0\n......\n0\n0 0\n......\n6 0\nthree\\0\n0 0\n0 0\n");
    // The editor is still alive and answering after the refusals.
    EXPECT_EQ(ask({"send", e, "257", "0", "0"}).out, "1 0\n");
}

TEST_F(Desk, RequestsWithinTheProcessAndAppendForTheOwnerOnly) {
    std::vector<std::string> w;
    auto other = owner({"0:0:plain:Other", "1:1:editor:x"}, &w);
    // $n names the n-th window this requester made.
    Outcome out =
        ask({"make", "1", "0", "plain", "Mine", "make", "$1", editor_id, "editor", "", "append",
             "$2", "ab\\ncd", "append", "$2", "\\nef\\n", "send", "$2", "257", "0", "0", "send",
             "$2", "259", "0", "99", "alloc", "64", "copy", "$2", "0", "peek", "0", "10",
             // a plain window answers system commands but no editor requests
             "send", "$1", "257", "0", "0", "send", "$1", "1", "0", "0", "append", "$1", "x",
             // another process's editor cannot be appended to from here
             "append", w[1], "y", "send", w[1], "257", "0", "0"});
    EXPECT_EQ(out.out,
              "4\n5\n0\n0\n3 0\n1 0\n0\n10 0\nab\\ncd\\nef\\n\\0\n0 -2\n1 0\n-3\n-3\n1 0\n");
}

TEST_F(Desk, SystemCommandsAreHonouredByTheWindow) {
    std::vector<std::string> w;
    auto console = owner({"0:0:plain:Console", "1:" + std::string(editor_id) + ":editor:"}, &w);
    const std::string &top = w[0];
    Outcome out = ask(
        {"state", top, "send", top, "1", "0", "0", "state", top,  "send", top, "3", "0",     "0",
         "state", top, "send", top, "4", "0", "0", "state", top,  "send", top, "2", "0",     "0",
         "state", top, "send", top, "3", "0", "0", "send",  w[1], "1",    "0", "0", "state", w[1]});
    EXPECT_EQ(out.out,
              "0 visible normal\n1 0\n0 visible minimized\n1 0\n0 hidden minimized\n1 0\n"
              "0 visible minimized\n1 0\n0 visible normal\n1 0\n1 0\n0 visible minimized\n");
    std::string pid = str(console->pid());
    EXPECT_EQ(list(), "window 1 desktop\n  window " + top + " id 0 process " + pid +
                          " hidden normal \"Console\"\n"
                          "    window " +
                          w[1] + " id 32776 process " + pid + " visible minimized editor \"\"\n");
    // The desktop window belongs to no process and takes no commands.
    EXPECT_EQ(ask({"send", "1", "1", "0", "0", "send", "77777", "1", "0", "0"}).out,
              "0 -3\n0 -3\n");
}

TEST_F(Desk, OwningProcessIsTheOneTheKernelNames) {
    std::vector<std::string> w;
    auto console = owner({"0:0:plain:Console"}, &w);
    // The owner is single-threaded: its thread is its process.
    std::string pid = str(console->pid());
    EXPECT_EQ(ask({"owner", w[0], "owner", "1", "owner", "99999"}).out,
              pid + " " + pid + "\nfailed\nfailed\n");
}

TEST_F(Desk, FaultsMakeTheirCallsFail) {
    std::vector<std::string> w;
    auto console = owner({"0:0:plain:Console"}, &w);
    std::string trace = scratch / "trace";
    struct row {
        const char *faults;
        std::vector<std::string> commands;
        std::string out;
        int status;
    } rows[] = {
        {"win_register", {"id", w[0]}, "register failed\n", 1},
        {"msgq_create", {"id", w[0]}, "queue failed\n", 1},
        {"win_process", {"owner", w[0], "owner", w[0]}, "failed\nfailed\n", 0},
        {"win_process@2",
         {"owner", w[0], "owner", w[0], "owner", w[0]},
         str(console->pid()) + " " + str(console->pid()) + "\nfailed\n" + str(console->pid()) +
             " " + str(console->pid()) + "\n",
         0},
        {"shm_give", {"alloc", "4096", "give", str(console->pid())}, "0\n-7\n", 0},
        {"start_program", {"start", "true", "-", ""}, "-7\n", 0},
    };
    for (const row &r : rows) {
        Outcome out = ask(r.commands, {{"QVHOST_FAULTS", r.faults}, {"QVHOST_TRACE", trace}});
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
    qvtest::write_file(bin + "/startee",
                       "#!/bin/sh\n"
                       "{ pwd; for a in \"$@\"; do echo \"[$a]\"; done; echo \"$QVTEST_MARK\";\n"
                       "  readlink /proc/$$/fd/2; ps -o sid= -p $$ | tr -d ' '; } > " +
                           report +
                           ".tmp\n"
                           "sleep 0.3\necho late >> " +
                           report + ".tmp\nmv " + report + ".tmp " + report + "\n");
    chmod((bin + "/startee").c_str(), 0755);
    std::string trace = scratch / "trace";
    std::string path = bin + ":/usr/bin:/bin";
    Outcome out = ask({"start", "startee", work, "  alpha   beta ", "start", "nosuch", work, "",
                       "start", "startee", scratch / "missing", ""},
                      {{"PATH", path}, {"QVTEST_MARK", "inherited"}, {"QVHOST_TRACE", trace}});
    // The starter has ended before the program writes its last line.
    EXPECT_EQ(out.out, "0\n2\n2\n");
    ASSERT_TRUE(qvtest::eventually([&] { return access(report.c_str(), F_OK) == 0; }));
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
    auto console =
        owner({"0:0:plain:Console", "1:" + std::string(editor_id) + ":editor:hello\\n"}, &w);
    std::string where = scratch / "where", go = scratch / "go";
    Outcome giver;
    std::thread run([&] {
        giver = ask({"alloc", "8192",
                     "give",  str(console->pid()),
                     "give",  str(console->pid()),
                     "tell",  where,
                     "await", go,
                     "send",  w[1],
                     "259",   "0",
                     "5",     "copy",
                     w[1],    "0",
                     "peek",  "0",
                     "6"});
    });
    ASSERT_TRUE(qvtest::eventually([&] { return access(where.c_str(), F_OK) == 0; }));
    std::string address = qvtest::read_file(where);
    address = address.substr(0, address.find(' '));
    EXPECT_TRUE(mapped_in(console->pid(), address));
    qvtest::write_file(go, "");
    run.join();
    // Giving the same block twice is harmless; the editor's copy shows up in the giver's block.
    EXPECT_EQ(giver.out, "0\n0\n0\ntold\narrived\n1 0\n6 0\nhello\\0\n");
    EXPECT_TRUE(qvtest::eventually([&] { return !mapped_in(console->pid(), address); }))
        << "the receiver keeps a block whose giver has ended";
    // Not on the desktop: init; this process itself: already there.
    EXPECT_EQ(ask({"alloc", "4096", "give", "1"}).out, "0\n-3\n");
}

TEST_F(Desk, GivingFailsWhenTheAddressIsTakenThere) {
    std::vector<std::string> w;
    std::string occupy = scratch / "occupy";
    auto console = owner({"0:0:plain:Console"}, &w, {"--occupy", occupy});
    Outcome out = ask(
        {"alloc", "8192", "tell", occupy, "await", occupy + ".done", "give", str(console->pid())});
    EXPECT_EQ(qvtest::read_file(occupy + ".done"), "mapped\n");
    EXPECT_EQ(out.out, "0\ntold\narrived\n-2\n");
}

TEST_F(Desk, AClientKilledInTheMiddleOfARequest) {
    std::vector<std::string> w, v;
    auto stuck = owner({"0:0:plain:Stuck", "1:1:editor:a"}, &w, {"--hang"});
    auto healthy = owner({"0:0:plain:Healthy", "1:1:editor:a\\nb"}, &v);

    // The requester dies while its request waits: the desktop and other owners carry on.
    auto doomed = std::make_unique<Background>("deskclient",
                                               std::vector<std::string>{"ask", "make", "1", "0",
                                                                        "plain", "Doomed", "send",
                                                                        w[1], "257", "0", "0"},
                                               options());
    ASSERT_TRUE(qvtest::eventually([&] { return list().find("Doomed") != std::string::npos; }));
    kill(doomed->pid(), SIGKILL);
    doomed->wait();
    EXPECT_TRUE(qvtest::eventually([&] { return list().find("Doomed") == std::string::npos; }));
    EXPECT_EQ(ask({"send", v[1], "257", "0", "0"}).out, "2 0\n");

    // The owner dies while a request to it waits: the request fails at once, its windows go.
    Outcome waiting;
    std::string mark = scratch / "sending";
    std::thread run([&] { waiting = ask({"mark", mark, "send", w[1], "257", "0", "0"}); });
    ASSERT_TRUE(qvtest::eventually([&] { return access(mark.c_str(), F_OK) == 0; }));
    usleep(200 * 1000);
    auto killed = std::chrono::steady_clock::now();
    kill(stuck->pid(), SIGKILL);
    stuck->wait();
    run.join();
    EXPECT_EQ(waiting.out, "marked\n0 -4\n");
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(3));
    EXPECT_TRUE(qvtest::eventually([&] { return list().find("Stuck") == std::string::npos; }));
    EXPECT_EQ(ask({"send", w[1], "257", "0", "0"}).out, "0 -3\n");
    std::string pid = str(healthy->pid());
    EXPECT_EQ(list(), "window 1 desktop\n  window " + v[0] + " id 0 process " + pid +
                          " visible normal \"Healthy\"\n"
                          "    window " +
                          v[1] + " id 1 process " + pid + " visible normal editor \"\"\n");
}

TEST_F(Desk, AClientThatNeverReadsDoesNotStallTheDesktop) {
    std::vector<std::string> w;
    auto console = owner({"0:0:plain:" + std::string(60000, 'x')}, &w);
    // Speaks the protocol directly: asks for the long text again and again, reading nothing.
    int raw = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    desktop::wire::header head{};
    head.code = desktop::wire::hello;
    head.param1 = static_cast<uint32_t>(gettid());
    ASSERT_EQ(send(raw, &head, sizeof head, 0), static_cast<ssize_t>(sizeof head));
    head.code = desktop::wire::text;
    head.window = static_cast<uint32_t>(std::stoul(w[0]));
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(send(raw, &head, sizeof head, 0), static_cast<ssize_t>(sizeof head));
    Outcome out = qvtest::run("qvdesk", {"list"}, [&] {
        Options o = options();
        o.timeout = std::chrono::milliseconds(5000);
        return o;
    }());
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.status, 0);
    close(raw);
}

TEST_F(Desk, FiftyClientsAtOnce) {
    std::vector<std::string> w;
    auto console = owner({"0:0:plain:Console", "1:1:editor:a\\nb\\nc\\n"}, &w);
    std::vector<Outcome> outcomes(50);
    std::vector<std::thread> clients;
    for (int i = 0; i < 50; ++i)
        clients.emplace_back([&, i] {
            outcomes[i] = ask({"make", "1", str(i), "plain", "client", "send", w[1], "257", "0",
                               "0", "send", w[1], "258", "2", "0", "serve", "100"});
        });
    for (auto &client : clients)
        client.join();
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(outcomes[i].status, 0) << i;
        // Each made one window of its own, numbered as the desktop saw them.
        EXPECT_NE(outcomes[i].out.find("\n3 0\n2 0\nserved 0\n"), std::string::npos)
            << outcomes[i].out;
    }
    std::string pid = str(console->pid());
    EXPECT_EQ(list(), "window 1 desktop\n  window " + w[0] + " id 0 process " + pid +
                          " visible normal \"Console\"\n"
                          "    window " +
                          w[1] + " id 1 process " + pid + " visible normal editor \"\"\n");
}

TEST_F(Desk, PeersOfAnotherUserAreRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // Files are reached as root, but the kernel names uid 65534 as the peer.
    Outcome out = ask({"--as-uid", "65534", "id", "1"});
    EXPECT_EQ(out.out, "register failed\n");
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(ask({"children", "1"}).out, "\n");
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
    ASSERT_TRUE(qvtest::eventually([&] { return access(ready.c_str(), F_OK) == 0; }));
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
    EXPECT_EQ(
        open_folder.err,
        "qvdesk: " + runtime +
            "/qvdesk is not private to this user (it must be owned by the user, mode 0700)\n");
}

} // namespace

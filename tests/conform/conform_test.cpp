// qvconform as a process: every check passes against the simulated subsystem, each faulty
// stand-in fails exactly the check named for its fault, and the TAP stream stays well formed
// whatever the implementation prints.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/subsystem.h"

namespace {

using qvtest::Outcome;

// The order is part of what is tested: results are compared with this list index by index,
// `--list` must print exactly these names in this order, and "exports" must stay first because one
// test reads `results[0]` for it. A name may hold only lowercase letters and hyphens, or
// `read_tap` would count its line as stray.
const std::vector<std::string> CHECKS = {
    "exports",       "status-records",   "services-records", "display-records", "handshake",
    "low-addresses", "guard-pages",      "descriptors",      "signals",         "timers",
    "surroundings",  "standard-streams", "threads",          "timing"};

// One numbered line of the stream with the diagnostics that follow it. `ok` and `skipped` are read
// independently, so a check reported as "ok ... # SKIP reason" has both set and does not count as
// failed.
struct result {
    bool ok = false;
    bool skipped = false;
    std::string name;
    std::string skip_reason;
    std::vector<std::string> notes;
};

// The TAP stream, read strictly: the version, the plan, one numbered line per check in order,
// diagnostics; any other line is a fault of the stream.
struct tap {
    // Zero means that no plan has been read yet, so a second plan line after a nonzero one counts
    // as stray.
    size_t planned = 0;
    std::vector<result> results;
    std::vector<std::string> stray;

    std::set<std::string> failed() const {
        std::set<std::string> names;
        for (const auto &r : results)
            if (!r.ok)
                names.insert(r.name);
        return names;
    }
    std::set<std::string> skipped() const {
        std::set<std::string> names;
        for (const auto &r : results)
            if (r.skipped)
                names.insert(r.name);
        return names;
    }
    // The pointer leads into `results`, so it is good only while this object lives and the vector
    // does not grow. A name that is not there gives null, which callers assert against before
    // using it.
    const result *find(const std::string &name) const {
        for (const auto &r : results)
            if (r.name == name)
                return &r;
        return nullptr;
    }
};

// Nothing is rejected here: lines out of form are collected in `stray` for the tests to judge.
// Empty output leaves no stray line either, so callers must check the number of results as well.
tap read_tap(const std::string &out) {
    tap parsed;
    std::istringstream stream(out);
    // For "ok 6 - low-addresses # SKIP why" the groups are "ok", "6", "low-addresses" and "why". A
    // SKIP without a reason does not match at all and so ends up as stray.
    static const std::regex line_form(R"(^(ok|not ok) (\d+) - ([a-z-]+)(?: # SKIP (.+))?$)");
    std::string line;
    bool first = true;
    while (std::getline(stream, line)) {
        std::smatch match;
        if (first) {
            first = false;
            if (line != "TAP version 13")
                parsed.stray.push_back(line);
        } else if (line.rfind("1..", 0) == 0 && parsed.planned == 0) {
            // "1..14" gives 14: the three characters before the count are cut off.
            parsed.planned = std::stoul(line.substr(3));
        } else if (line.rfind("# ", 0) == 0) {
            // Diagnostics belong to the result line before them. One that comes before any result
            // has no owner and is dropped without being counted as stray.
            if (!parsed.results.empty())
                parsed.results.back().notes.push_back(line.substr(2));
        } else if (std::regex_match(line, match, line_form) &&
                   std::stoul(match[2]) == parsed.results.size() + 1) {
            // The number must be one more than the results read so far: after two results only 3
            // is accepted, and a repeated or skipped number falls through to the stray lines.
            // Without a SKIP part, group 4 is unmatched and converts to an empty reason.
            parsed.results.push_back({match[1] == "ok", match[4].matched, match[3], match[4], {}});
        } else {
            parsed.stray.push_back(line);
        }
    }
    return parsed;
}

std::string standin(const std::string &fault) {
    return std::string(STANDIN_DIR) + "/standin-" + fault;
}

// The simulator's libraries of this build.
std::string simulator_libraries() {
    return std::filesystem::path(qvtest::program("qvconform")).parent_path().string() +
           "/../lib/quorvex";
}

// qvconform with the simulator's libraries first on the loader's path, as an alternative puts
// them in the library folder: the program's own run path does not reach dlopen under the
// sanitizers, whose dlopen is their runtime's.
Outcome conform(const std::vector<std::string> &args, const qvtest::Env &env = {}) {
    qvtest::Options options;
    options.env = env;
    // Added on every run, even with `--libdir`, so a test that names another folder also shows
    // that the folder named wins over the loader's path.
    options.env.emplace_back("LD_LIBRARY_PATH", simulator_libraries());
    options.timeout = std::chrono::milliseconds(20000);
    return qvtest::run("qvconform", args, options);
}

// A subsystem with something in every answer: the kernel started, sessions of both kinds, links.
struct answering : qvtest::Subsystem {
    answering() {
        change({"kernel", "2"});
        change({"session", "add", "3270", "A"});
        change({"session", "add", "5250", "B"});
        change({"link", "add", "LINK1", "--sessions", "3"});
        change({"link", "add", "LINK2", "--sessions", "2", "--repeat"});
    }
};

TEST(Qvconform, PassesEveryCheckAgainstTheSimulatedLibraries) {
    answering qv;
    std::string libdir = simulator_libraries();
    // As the loader finds them, and named by --libdir.
    for (const auto &args :
         {std::vector<std::string>{}, std::vector<std::string>{"--libdir", libdir}}) {
        SCOPED_TRACE(args.empty() ? "found by the loader" : "--libdir");
        Outcome run = conform(args, {{"QVPATH", qv.dir()}});
        EXPECT_EQ(run.status, 0) << run.out;
        tap got = read_tap(run.out);
        EXPECT_TRUE(got.stray.empty()) << run.out;
        EXPECT_EQ(got.planned, CHECKS.size());
        ASSERT_EQ(got.results.size(), CHECKS.size()) << run.out;
        // The size assertion above ends the test on a mismatch, which keeps this indexing within
        // both lists.
        for (size_t i = 0; i < CHECKS.size(); ++i)
            EXPECT_EQ(got.results[i].name, CHECKS[i]);
        EXPECT_EQ(got.failed(), std::set<std::string>{}) << run.out;
        // Under the sanitizers the addresses from 2 to 4 GiB are their shadow memory.
        std::set<std::string> may_skip;
        // Outside the sanitizers the set stays empty, so a skip of any check fails the test.
        if (QV_SANITIZED)
            may_skip.insert("low-addresses");
        for (const auto &name : got.skipped())
            EXPECT_TRUE(may_skip.count(name)) << name << " skipped:\n" << run.out;
        const result *timing = got.find("timing");
        ASSERT_NE(timing, nullptr);
        EXPECT_EQ(timing->notes.size(), 6u) << run.out; // one figure for each entry
        EXPECT_EQ(run.err, "");
    }
}

TEST(Qvconform, ChecksThatNeedAStateNotThereAreSkippedWithAReason) {
    struct Case {
        const char *name;
        std::vector<std::vector<std::string>> changes;
        std::set<std::string> skipped;
        const char *reason; // part of every skip's reason
    } const cases[] = {
        {"the display verb not active",
         {{"patch", R"({"display_script":[{"primary_rc":1264}]})"}},
         {"handshake", "low-addresses"},
         "needs a subsystem that answers"},
        {"answers that change from call to call",
         {{"patch", R"({"kernel_script":[{"state":1},{"state":2},{"state":3}]})"}},
         {"threads"},
         "needs a steady state"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh subsystem for each case, so that one case's patch cannot carry over into the
        // next.
        answering qv;
        for (const auto &change : c.changes)
            qv.change(change);
        Outcome run = conform({}, {{"QVPATH", qv.dir()}});
        tap got = read_tap(run.out);
        EXPECT_EQ(got.failed(), std::set<std::string>{}) << run.out;
        EXPECT_EQ(run.status, 0) << run.out;
        std::set<std::string> skipped = got.skipped();
        // A sanitized build skips this check whatever the case, so it is taken out unless the case
        // itself expects it. In the second case {"low-addresses", "threads"} becomes {"threads"},
        // while the first keeps both of its names.
        if (QV_SANITIZED && !c.skipped.count("low-addresses"))
            skipped.erase("low-addresses");
        EXPECT_EQ(skipped, c.skipped) << run.out;
        for (const auto &name : c.skipped) {
            const result *r = got.find(name);
            ASSERT_NE(r, nullptr);
            // Under the sanitizers the addresses from 2 to 4 GiB are their shadow memory.
            if (QV_SANITIZED && name == "low-addresses")
                continue;
            EXPECT_NE(r->skip_reason.find(c.reason), std::string::npos) << r->skip_reason;
        }
    }
}

struct faulty {
    const char *fault; // the stand-in's folder: standin-FAULT
    // Each check that fails, with part of its diagnostics.
    std::map<std::string, std::string> failed;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `faulty`. Without it, a failing parameter would be shown as raw bytes.
void PrintTo(const faulty &f, std::ostream *os) {
    *os << f.fault;
}

// Every check that calls the 32-bit status query more than once, each with the same reason.
std::map<std::string, std::string> repeating_status(const std::string &reason) {
    std::map<std::string, std::string> failed;
    for (const char *check : {"status-records", "descriptors", "signals", "timers", "surroundings",
                              "standard-streams", "threads", "timing"})
        failed[check] = reason;
    return failed;
}

const faulty FAULTY[] = {
    {"sound", {}},
    {"overrun", {{"guard-pages", "outside the reply buffer"}}},
    {"descriptor", {{"descriptors", "without close-on-exec"}}},
    {"sigalrm", {{"signals", "the disposition of SIGALRM was changed"}}},
    {"stdout", {{"standard-streams", "bytes were written to standard output"}}},
    {"handshake", {{"handshake", "asked for 327 bytes"}}},
    {"shared", {{"threads", "from 16 threads at once answered otherwise"}}},
    // What a library does when loaded is inside each check, noted against the process before it.
    {"worker", {}},
    {"loadstate",
     {{"descriptors", "(/dev/null) was left open without close-on-exec"},
      {"signals", "SIGUSR2 was blocked"},
      {"surroundings", "the environment gained TZ"}}},
    // The exact old disposition put back, with the flag the C library adds to it.
    {"restorer", {}},
    // Every answer is checked, not only the first.
    {"rc99", repeating_status("QVKQUERYSTATUS32 returned 99, none of the documented results")},
    // Daemons left at every call are ended with the check, not waited for.
    {"daemon", {}},
};

class Faulty : public testing::TestWithParam<faulty> {};

TEST_P(Faulty, FailsTheCheckNamedForItsFaultAlone) {
    const faulty &c = GetParam();
    Outcome run = conform({"--libdir", standin(c.fault)});
    tap got = read_tap(run.out);
    // What the implementation printed, when loaded or called, stays out of the TAP stream.
    EXPECT_TRUE(got.stray.empty()) << run.out;
    ASSERT_EQ(got.results.size(), CHECKS.size()) << run.out;
    std::set<std::string> failed;
    for (const auto &[name, reason] : c.failed)
        failed.insert(name);
    EXPECT_EQ(got.failed(), failed) << run.out;
    std::set<std::string> skipped = got.skipped();
    skipped.erase("low-addresses"); // under the sanitizers
    EXPECT_EQ(skipped, std::set<std::string>{}) << run.out;
    EXPECT_EQ(run.status, c.failed.empty() ? 0 : 1);
    for (const auto &[name, reason] : c.failed) {
        const result *r = got.find(name);
        ASSERT_NE(r, nullptr);
        bool said = false;
        for (const auto &note : r->notes)
            said = said || note.find(reason) != std::string::npos;
        EXPECT_TRUE(said) << name << " does not say " << reason << ":\n" << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(StandIns, Faulty, testing::ValuesIn(FAULTY),
                         [](const testing::TestParamInfo<faulty> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and needs them unique, so a new fault's name must keep to
                             // that.
                             return std::string(info.param.fault);
                         });

// The simulator's libraries are still on the loader's path here, so falling back to them when the
// named folder is empty would let "exports" pass and fail this test.
TEST(Qvconform, LibrariesThatCannotBeLoadedFailTheExportsAndNothingElseRuns) {
    qvtest::Scratch empty;
    Outcome run = conform({"--libdir", empty.path().string()});
    EXPECT_EQ(run.status, 1);
    tap got = read_tap(run.out);
    ASSERT_EQ(got.results.size(), CHECKS.size()) << run.out;
    EXPECT_EQ(got.failed(), std::set<std::string>{"exports"});
    // The checks that cannot run are still reported, as skips, so the stream keeps its full
    // length: one failure and 13 skips for 14 checks.
    EXPECT_EQ(got.skipped().size(), CHECKS.size() - 1);
    ASSERT_FALSE(got.results[0].notes.empty());
    EXPECT_NE(got.results[0].notes[0].find("libkernqry.so.1 cannot be loaded"), std::string::npos)
        << run.out;
}

// Implementations that end, hang, flood or take over the process running a check, each run on
// one check: the check fails with the reason, the stream stays whole and qvconform ends by itself
// well within the deadline the test gives it (a hang is known after 10 s without a call
// returning, and each row has at most two).
TEST(Qvconform, ChecksEndWhateverTheProcessDoes) {
    struct Case {
        const char *fault;
        const char *check;
        const char *failed; // the check that fails; empty for none
        const char *reason;
    } const cases[] = {
        {"loadexit", "exports", "exports", "without a verdict: loading the libraries"},
        {"loadhang", "exports", "exports", "loading the libraries or a thread"},
        {"closer", "descriptors", "descriptors", "closed its verdict channel"},
        {"flood", "status-records", "status-records", "more than 1 MiB came over the verdict"},
        {"groupkill", "status-records", "status-records", "signal 15 (SIGTERM)"},
        // Memory is limited but for the sanitizers, whose shadow memory is mapped too.
        {"hog", "status-records", QV_SANITIZED ? "" : "status-records", "SIGABRT"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        qvtest::Options options;
        options.env.emplace_back("LD_LIBRARY_PATH", simulator_libraries());
        options.timeout = std::chrono::milliseconds(120000);
        Outcome run =
            qvtest::run("qvconform", {"--libdir", standin(c.fault), "--check", c.check}, options);
        ASSERT_FALSE(run.timed_out) << run.out;
        tap got = read_tap(run.out);
        EXPECT_TRUE(got.stray.empty()) << run.out;
        EXPECT_EQ(got.planned, 1u);
        ASSERT_EQ(got.results.size(), 1u) << run.out;
        std::set<std::string> failed;
        if (*c.failed)
            failed.insert(c.failed);
        EXPECT_EQ(got.failed(), failed) << run.out;
        EXPECT_EQ(run.status, *c.failed ? 1 : 0) << run.out;
        if (*c.failed) {
            EXPECT_NE(run.out.find(c.reason), std::string::npos) << run.out;
        }
        EXPECT_LT(run.out.size(), 64u * 1024) << "the flood reached the stream";
    }
}

// A call that takes a quarter of a second is slow, not hung: the descriptors check makes 126 of
// them, 31 s in all, past what one fixed limit for the whole check allowed.
TEST(Qvconform, SlowCallsAreToldFromHangingOnes) {
    qvtest::Options options;
    options.env.emplace_back("LD_LIBRARY_PATH", simulator_libraries());
    options.timeout = std::chrono::milliseconds(200000);
    Outcome run =
        qvtest::run("qvconform", {"--libdir", standin("slow"), "--check", "descriptors"}, options);
    EXPECT_EQ(run.status, 0) << run.out;
    tap got = read_tap(run.out);
    ASSERT_EQ(got.results.size(), 1u) << run.out;
    EXPECT_EQ(got.failed(), std::set<std::string>{}) << run.out;
}

// The daemons a library leaves are ended with the check that made them: none is left when
// qvconform has ended.
TEST(Qvconform, LeavesNoProcessOfTheImplementationBehind) {
    qvtest::Scratch scratch;
    std::string pids = (scratch.path() / "pids").string();
    Outcome run = conform({"--libdir", standin("daemon"), "--check", "descriptors"},
                          {{"STANDIN_PIDS", pids}});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("processes the check's process started were still there: killed"),
              std::string::npos)
        << run.out;
    std::ifstream listed(pids);
    long pid = 0;
    int seen = 0;
    while (listed >> pid) {
        ++seen;
        EXPECT_NE(kill(static_cast<pid_t>(pid), 0), 0) << "daemon " << pid << " is still there";
    }
    EXPECT_GT(seen, 0);
}

TEST(Qvconform, CommandLine) {
    Outcome list = conform({"--list"});
    EXPECT_EQ(list.status, 0);
    std::string names;
    for (const auto &name : CHECKS)
        names += name + "\n";
    EXPECT_EQ(list.out, names);

    Outcome one = conform({"--libdir", standin("sound"), "--check", "handshake"});
    EXPECT_EQ(one.status, 0);
    tap got = read_tap(one.out);
    // Plan and numbering cover only the checks chosen: "handshake" is fifth in the full list but
    // must be numbered 1 here, or `read_tap` would not take it as a result.
    EXPECT_EQ(got.planned, 1u);
    ASSERT_EQ(got.results.size(), 1u);
    EXPECT_EQ(got.results[0].name, "handshake");

    struct Case {
        std::vector<std::string> args;
        const char *err;
    } const bad[] = {
        {{"--check", "nothing"}, "qvconform: no check named nothing\n"},
        {{"--libdir"}, "qvconform: --libdir needs a value\n"},
        {{"extra"}, "qvconform: unknown argument extra\n"},
    };
    for (const auto &c : bad) {
        Outcome run = conform(c.args);
        // Bad usage has a status of its own, apart from the 1 of a failed check, and not even the
        // TAP version line may be printed.
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        // Only the start of standard error is compared, so further text may follow the message.
        EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    }
}

} // namespace

// svcboard run against the simulated subsystem: the word printed for every answer of the status
// query, and the one query it makes.
#include "tests/support/process.h"
#include "tests/support/subsystem.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Sets only the variables and leaves every other option at its default, so the rest of the
// environment is still inherited.
qvtest::Options environment(qvtest::Env env) {
    qvtest::Options options;
    options.env = std::move(env);
    return options;
}

// One row of the table below. The name becomes the end of the test's name, so it must be unique
// there and hold only characters that googletest accepts.
struct Answer {
    const char *name;
    uint32_t rc;
    uint32_t state;
    bool untouched; // the query leaves the caller's state as it was (0)
    const char *out;
};

// googletest finds this by argument-dependent lookup and shows the name in its messages instead of
// the raw bytes of the struct.
void PrintTo(const Answer &answer, std::ostream *os) {
    *os << answer.name;
}

class Outcomes : public testing::TestWithParam<Answer> {};

TEST_P(Outcomes, PrintsTheWordForTheAnswer) {
    const Answer &answer = GetParam();
    qvtest::Subsystem qv;
    // The row becomes arguments for the simulated kernel: Kept40Untouched gives "kernel 2 --rc 40
    // --untouched". The simulated state is then 2, but the expected word is STOPPED, the word for
    // 0.
    std::vector<std::string> kernel{"kernel", std::to_string(answer.state), "--rc",
                                    std::to_string(answer.rc)};
    if (answer.untouched)
        kernel.push_back("--untouched");
    qv.change(kernel);

    qvtest::Outcome done = qv.run("svcboard");
    EXPECT_EQ(done.out, answer.out);
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(done.status, 0);
    // One query, for the kernel, with the name field of eight blanks and a zero byte.
    uint32_t seen = answer.untouched ? 0 : answer.state;
    // The whole log is compared, so a second query or a different call fails the test as well.
    EXPECT_EQ(qv.log(), "QVKQUERYSTATUS32 service=9 name=202020202020202000 -> rc=" +
                            std::to_string(answer.rc) + " state=" + std::to_string(seen) + "\n");
}

// Codes 0 and 40 let the state choose the word, 22 prints nothing, 37 gives STOPPED even with
// state 2, and the other codes listed give ERROR. Neighbours such as 21 and 23 show that 22 is
// matched exactly, and 0x80000028, which is 40 with the top bit set, shows that the high bit
// counts too.
INSTANTIATE_TEST_SUITE_P(
    Svcboard, Outcomes,
    testing::Values(
        Answer{"Stopped", 0, 0, false, "STOPPED"}, Answer{"Changing1", 0, 1, false, "CHANGING"},
        Answer{"Started", 0, 2, false, "STARTED"}, Answer{"Changing3", 0, 3, false, "CHANGING"},
        Answer{"Changing4", 0, 4, false, "CHANGING"},
        Answer{"NotConfigured5", 0, 5, false, "Not configured"},
        Answer{"NotConfigured6", 0, 6, false, "Not configured"},
        Answer{"NotConfigured7", 0, 7, false, "Not configured"},
        Answer{"NotConfigured8", 0, 8, false, "Not configured"},
        Answer{"NotConfigured9", 0, 9, false, "Not configured"},
        Answer{"NotConfigured10", 0, 10, false, "Not configured"},
        Answer{"Changing11", 0, 11, false, "CHANGING"},
        Answer{"Unknown12", 0, 12, false, "UNKONWN"}, Answer{"Unknown13", 0, 13, false, "UNKONWN"},
        Answer{"UnknownSignBit", 0, 0x80000000u, false, "UNKONWN"},
        Answer{"UnknownAllOnes", 0, 0xFFFFFFFFu, false, "UNKONWN"},
        Answer{"UntouchedIsStopped", 0, 2, true, "STOPPED"},
        Answer{"Kept40Started", 40, 2, false, "STARTED"},
        Answer{"Kept40Changing", 40, 11, false, "CHANGING"},
        Answer{"Kept40Unknown", 40, 99, false, "UNKONWN"},
        Answer{"Kept40Untouched", 40, 2, true, "STOPPED"}, Answer{"Silent22", 22, 2, false, ""},
        Answer{"Silent22Unknown", 22, 99, false, ""},
        Answer{"NotThere37", 37, 2, false, " \r\nSTOPPED"},
        Answer{"NotThere37Untouched", 37, 0, true, " \r\nSTOPPED"},
        Answer{"Error1", 1, 2, false, " \r\nERROR"}, Answer{"Error21", 21, 2, false, " \r\nERROR"},
        Answer{"Error23", 23, 2, false, " \r\nERROR"},
        Answer{"Error36", 36, 2, false, " \r\nERROR"},
        Answer{"Error38", 38, 2, false, " \r\nERROR"},
        Answer{"Error41", 41, 2, false, " \r\nERROR"},
        Answer{"ErrorHighBit", 0x80000028u, 2, false, " \r\nERROR"},
        Answer{"ErrorAllOnes", 0xFFFFFFFFu, 2, false, " \r\nERROR"}),
    [](const testing::TestParamInfo<Answer> &info) { return std::string(info.param.name); });

// A run without arguments gives the reference output and log, and each argument list must
// reproduce both. Codes 0 and 37 cover an answer chosen by the state and one chosen by the return
// code.
TEST(Svcboard, ArgumentsChangeNothing) {
    const std::vector<std::vector<std::string>> argument_lists{
        {"9"}, {"-w", "3", "-s", "ab"}, {"START_MC", "--help", ""}};
    for (const char *rc : {"0", "37"}) {
        qvtest::Subsystem qv;
        qv.change({"kernel", "2", "--rc", rc});
        qvtest::Outcome plain = qv.run("svcboard");
        std::string plain_log = qv.log();
        // The log grows from run to run, so it is emptied after each one; otherwise the next
        // comparison would see the earlier queries too.
        qv.change({"log", "--clear"});
        for (const auto &args : argument_lists) {
            qvtest::Outcome done = qv.run("svcboard", args);
            EXPECT_EQ(done.out, plain.out) << args[0];
            EXPECT_EQ(done.status, 0);
            EXPECT_EQ(qv.log(), plain_log) << args[0];
            qv.change({"log", "--clear"});
        }
    }
}

// No simulated subsystem is set up here. QVPATH first names an entry that does not exist in a
// fresh folder, then is absent altogether; both must look like return code 37 in the table.
TEST(Svcboard, SubsystemNotThereIsStopped) {
    qvtest::Scratch scratch;
    qvtest::Outcome missing =
        qvtest::run("svcboard", {}, environment({{"QVPATH", scratch / "none"}}));
    EXPECT_EQ(missing.out, " \r\nSTOPPED");
    EXPECT_EQ(missing.status, 0);
    qvtest::Options without;
    // A QVPATH inherited from the test's own environment would otherwise reach the program.
    without.unset = {"QVPATH"};
    qvtest::Outcome unset = qvtest::run("svcboard", {}, without);
    EXPECT_EQ(unset.out, " \r\nSTOPPED");
    EXPECT_EQ(unset.status, 0);
}

} // namespace

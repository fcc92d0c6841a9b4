// The two tally steps over link sections the simulated subsystem computes: which entries
// pairtally counts, the 16-bit total, and wiretally's plain entry count.
#include <gtest/gtest.h>

#include "tests/tallies/tally_support.h"

namespace tallies_test {
namespace {

// Checks the totals the two tally programs print for a table of link lists. Each row becomes a
// JSON state, is loaded into a fresh subsystem, and both programs run over it as processes.
// pairtally's output is compared with the row's text, wiretally's with the number of entries after
// copies are expanded. Two further tests change the section's lengths and pass arguments.
struct TallyCase {
    const char *name;
    std::vector<Link> links;
    const char *sessions; // what pairtally prints
};

// The defaults, kind 6 with the repeat flag set, make an entry that is left out when it follows
// one with the same partner and tag. As the first entry it still counts, having none before it.
Link partner1(int sessions, int kind = 6, bool repeat = true) {
    return {"LINK01", kind, sessions, "NET.PARTNER1", 0, repeat, 1};
}

// Most two-entry rows put 4 sessions first and 5 second and vary one property of the second entry:
// "9" means it was counted, "4" that it was left out. The wrapping rows work modulo 65536: 65535 +
// 2 gives 1, and 5 copies of 16384 make 81920, which gives 16384.
const TallyCase TALLY_CASES[] = {
    {"no entries", {}, "0"},
    {"one entry counts whatever it holds", {{"DLUSVR", 6, 7, "NET.P", 3, true, 1}}, "7"},
    {"repeat of the entry before is left out", {partner1(4, 0, false), partner1(5)}, "4"},
    {"kind 5 is no repeat", {partner1(4), partner1(5, 5)}, "9"},
    {"repeat flag 0 is no repeat", {partner1(4), partner1(5, 6, false)}, "9"},
    {"other partner tag is no repeat",
     {partner1(4), {"LINK02", 6, 5, "NET.PARTNER1", 1, true, 1}},
     "9"},
    {"one byte of partner differs",
     {partner1(4), {"LINK02", 6, 5, "NET.PARTNER2", 0, true, 1}},
     "9"},
    {"trailing blank against zero byte",
     {partner1(4), {"LINK02", 6, 5, "NET.PARTNER1 ", 0, true, 1}},
     "9"},
    {"DLUSVR name is no repeat", {partner1(4), {"DLUSVR", 6, 5, "NET.PARTNER1", 0, true, 1}}, "9"},
    {"DLUSVR with more after it is no repeat",
     {partner1(4), {"DLUSVR01", 6, 5, "NET.PARTNER1", 0, true, 1}},
     "9"},
    {"$QUOVAN name is no repeat",
     {partner1(4), {"$QUOVAN", 6, 5, "NET.PARTNER1", 0, true, 1}},
     "9"},
    {"DLUSV alone is a repeat", {partner1(4), {"DLUSV", 6, 5, "NET.PARTNER1", 0, true, 1}}, "4"},
    {"$QUOVAX is a repeat", {partner1(4), {"$QUOVAX", 6, 5, "NET.PARTNER1", 0, true, 1}}, "4"},
    {"a run is compared with its first", {partner1(4, 0), partner1(5), partner1(6)}, "4"},
    {"only neighbours merge",
     {partner1(4), {"LINK02", 0, 5, "NET.PARTNER2", 0, false, 1}, partner1(6)},
     "15"},
    {"a counted non-repeat keeps the partner for the next",
     {partner1(1, 0), partner1(2, 5), partner1(4)},
     "3"},
    {"copies of a repeat count once", {{"LINK01", 6, 9, "NET.P", 0, true, 1000}}, "9"},
    {"total wraps to 0", {partner1(65535, 0), {"LINK02", 0, 1, "NET.P2", 0, false, 1}}, "0"},
    {"total wraps past 0", {partner1(65535, 0), {"LINK02", 0, 2, "NET.P2", 0, false, 1}}, "1"},
    {"wrapping over many entries", {{"LINK01", 0, 16384, "NET.P", 0, false, 5}}, "16384"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TallyCase. A failing row then shows its description.
void PrintTo(const TallyCase &row, std::ostream *out) {
    *out << row.name;
}

class Tally : public ::testing::TestWithParam<TallyCase> {};

TEST_P(Tally, PairtallyPrintsSessionsWiretallyPrintsEntries) {
    const TallyCase &row = GetParam();
    qvtest::Subsystem subsystem;
    load(subsystem, links_state(row.links));
    // Repeats are included here, since wiretally counts them too: the row with 1000 copies expects
    // 1000 from wiretally but 9 from pairtally.
    size_t entries = 0;
    for (const Link &link : row.links)
        entries += static_cast<size_t>(link.copies);

    qvtest::Outcome sessions = subsystem.run("pairtally");
    EXPECT_EQ(sessions.out, row.sessions);
    EXPECT_EQ(sessions.status, 0);
    EXPECT_EQ(sessions.err, "");

    qvtest::Outcome links = subsystem.run("wiretally");
    // The whole output is compared, so even a trailing newline would fail the test.
    EXPECT_EQ(links.out, std::to_string(entries));
    EXPECT_EQ(links.status, 0);
    EXPECT_EQ(links.err, "");
}

INSTANTIATE_TEST_SUITE_P(Rows, Tally, ::testing::ValuesIn(TALLY_CASES),
                         [](const ::testing::TestParamInfo<TallyCase> &info) {
                             return case_name(info.param.name);
                         });

// Entries laid out with another header and entry length than the usual ones are walked by the
// lengths the reply gives.
TEST(TallyLayout, WalksByTheLengthsInTheReply) {
    qvtest::Subsystem subsystem;
    // By these lengths the second entry starts 240 bytes into the section, against 168 with the
    // default 8 and 160, so a walk with fixed lengths would miss it. The expected 7 is 3 + 4.
    load(subsystem,
         links_state({partner1(3, 0), {"LINK02", 0, 4, "NET.P2", 0, false, 1}}, 40, 200));
    EXPECT_EQ(subsystem.run("pairtally").out, "7");
    EXPECT_EQ(subsystem.run("wiretally").out, "2");
}

// Arguments are ignored.
TEST(TallyLayout, IgnoresArguments) {
    qvtest::Subsystem subsystem;
    load(subsystem, links_state({partner1(3, 0)}));
    // One link with 3 sessions gives the two programs different answers, 3 and 1.
    for (const char *program : {"pairtally", "wiretally"}) {
        qvtest::Outcome outcome = subsystem.run(program, {"-x", "5", "--help"});
        EXPECT_EQ(outcome.out, std::string(program) == "pairtally" ? "3" : "1") << program;
        EXPECT_EQ(outcome.status, 0) << program;
    }
}

} // namespace
} // namespace tallies_test

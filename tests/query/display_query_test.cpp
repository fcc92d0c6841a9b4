// The display query both tallies share: the block issued, regrowth of the reply buffer, failing
// answers, failing allocations and releases, and replies that do not fit in the buffer.
#include <gtest/gtest.h>

#include "tests/tallies/tally_support.h"

namespace tallies_test {
namespace {

using nlohmann::json;

// Runs pairtally and wiretally against a simulated subsystem with scripted display answers, then
// compares the output, the exit status and the verb blocks the subsystem logged. The tables hold
// one row per case, and a parameterised test feeds each row to one or both programs. scripted()
// lays a reply script over a state with one link of 12 sessions, so a good answer prints 12 from
// pairtally and 1 from wiretally; raw_reply() dictates the section's bytes and pointer instead.
// Values a test cannot predict, such as the buffer address, are taken from the logged block
// itself.
constexpr uint32_t INITIAL = 65530;
// Together the two codes report a buffer too short for the reply. The primary code alone is not
// enough: rows in ANSWER_CASES pair it with another secondary code and expect a failure.
constexpr uint32_t SHORT_PRIMARY = 0x0200;
constexpr uint32_t SHORT_SECONDARY = 0xB4010000;

json short_reply(uint32_t needed) {
    return {{"primary_rc", SHORT_PRIMARY},
            {"secondary_rc", SHORT_SECONDARY},
            {"needed_length", needed}};
}

// One link with 12 sessions; a script of display answers on top of it.
json scripted(const json &script) {
    // The third value is the session count, which pairtally sums, and the last is how many such
    // links there are, hence the outputs 12 and 1.
    json state = links_state({{"LINK01", 0, 12, "NET.PARTNER1", 0, false, 1}});
    // An empty script leaves the answers to the state itself, and an empty object within a script
    // stands for an ordinary successful answer.
    state["display_script"] = script;
    return state;
}

// The block for selector 5 as first issued: every byte zero but those of the display verb.
Bytes first_block(uint32_t address) {
    // The section pointers begin at byte 64 and fill the rest: 64 + 18 * 4 = 136.
    Bytes vcb(136, 0);
    vcb[0] = 0x1B;
    vcb[20] = 64;
    vcb[24] = 0xFA;
    vcb[25] = 0xFF;
    for (int i = 0; i < 4; ++i)
        vcb[28 + i] = static_cast<uint8_t>(address >> (8 * i));
    vcb[32] = 18;
    vcb[49] = 1;
    return vcb;
}

TEST(DisplayQuery, IssuesTheDisplayVerbForTheLinkSectionByteForByte) {
    for (const char *program : {"pairtally", "wiretally"}) {
        qvtest::Subsystem subsystem;
        load(subsystem, scripted(json::array()));
        qvtest::Outcome outcome = subsystem.run(program);
        EXPECT_EQ(outcome.out, std::string(program) == "pairtally" ? "12" : "1");
        EXPECT_EQ(outcome.status, 0);
        std::vector<Call> calls = display_calls(subsystem);
        ASSERT_EQ(calls.size(), 1u) << program;
        EXPECT_EQ(calls[0].entry, "APPC");
        // The address can differ between runs, so it is checked for being non-null and then put
        // into the expected block.
        uint32_t address = field32(calls[0].vcb, 28);
        EXPECT_NE(address, 0u);
        EXPECT_EQ(hex(calls[0].vcb), hex(first_block(address))) << program;
    }
}

struct RegrowthCase {
    const char *name;
    json script;
    std::vector<uint32_t> lengths; // buffer_length of each call, in order
};

// Trace of two regrowths: the first call offers 65530 and is asked for 70000, the second offers
// 70000 and is asked for 80001, the third offers 80001 and is answered. A request no larger than
// the size held ends the loop with the reply taken as usable, so a subsystem that repeats the same
// request cannot keep the loop running.
const RegrowthCase REGROWTH_CASES[] = {
    {"one regrowth", json::array({short_reply(70000), json::object()}), {INITIAL, 70000}},
    {"two regrowths",
     json::array({short_reply(70000), short_reply(80001), json::object()}),
     {INITIAL, 70000, 80001}},
    {"asking for the same again ends the loop",
     json::array({short_reply(70000), short_reply(70000)}),
     {INITIAL, 70000}},
    {"asking for less ends the loop",
     json::array({short_reply(70000), short_reply(100)}),
     {INITIAL, 70000}},
    {"asking for the size held is usable", json::array({short_reply(INITIAL)}), {INITIAL}},
    {"asking for less than held is usable", json::array({short_reply(10)}), {INITIAL}},
    {"one byte more regrows",
     json::array({short_reply(INITIAL + 1), json::object()}),
     {INITIAL, INITIAL + 1}},
};

void PrintTo(const RegrowthCase &row, std::ostream *out) {
    *out << row.name;
}

class Regrowth : public ::testing::TestWithParam<RegrowthCase> {};

TEST_P(Regrowth, ReissuesWithExactlyTheSizeAsked) {
    const RegrowthCase &row = GetParam();
    for (const char *program : {"pairtally", "wiretally"}) {
        qvtest::Subsystem subsystem;
        load(subsystem, scripted(row.script));
        qvtest::Outcome outcome = subsystem.run(program);
        // Every way out of the loop here is usable, and the section stays in the buffer.
        EXPECT_EQ(outcome.out, std::string(program) == "pairtally" ? "12" : "1") << program;
        EXPECT_EQ(outcome.status, 0);
        std::vector<Call> calls = display_calls(subsystem);
        ASSERT_EQ(calls.size(), row.lengths.size()) << program;
        Bytes first = calls[0].vcb;
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(field32(calls[i].vcb, 24), row.lengths[i]) << program << " call " << i;
            EXPECT_NE(field32(calls[i].vcb, 28), 0u) << program << " call " << i;
            if (i == 0)
                continue;
            // The block is not cleared before a reissue: the request stays and the previous
            // call's answer is still in it.
            Bytes expected = first;
            // Bytes 24 to 31 hold the length and the address, both looked at above; copying them
            // lets the comparison cover the rest.
            for (size_t at = 24; at < 32; ++at)
                expected[at] = calls[i].vcb[at];
            expected[8] = 0x00;
            expected[9] = 0x02;
            for (size_t at = 12; at < 16; ++at)
                expected[at] = static_cast<uint8_t>(SHORT_SECONDARY >> (8 * (at - 12)));
            // Bytes 40 to 43 still hold the size the previous reply asked for, which is this
            // call's length: 70000 = 0x00011170 gives 70 11 01 00.
            for (size_t at = 40; at < 44; ++at)
                expected[at] = static_cast<uint8_t>(row.lengths[i] >> (8 * (at - 40)));
            // The section pointers hold whatever the previous answer left there.
            for (size_t at = 64; at < 136; ++at)
                expected[at] = calls[i].vcb[at];
            EXPECT_EQ(hex(calls[i].vcb), hex(expected)) << program << " call " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Regrowth, ::testing::ValuesIn(REGROWTH_CASES),
                         [](const ::testing::TestParamInfo<RegrowthCase> &info) {
                             // Row names contain spaces, which a GoogleTest name may not, so they
                             // go through case_name first.
                             return case_name(info.param.name);
                         });

// A link section larger than the initial buffer: the subsystem itself asks for more.
TEST(DisplayQuery, RegrowsForSixtyFiveThousandLinks) {
    qvtest::Subsystem subsystem;
    // 65535 links of one session each, so both programs print the same total; it is also the
    // largest count that fits the header's two bytes.
    load(subsystem, links_state({{"LINK01", 0, 1, "NET.P", 0, false, 65535}}));
    qvtest::Outcome sessions = subsystem.run("pairtally");
    EXPECT_EQ(sessions.out, "65535");
    EXPECT_EQ(sessions.status, 0);
    EXPECT_EQ(subsystem.run("wiretally").out, "65535");
    std::vector<Call> calls = display_calls(subsystem);
    // The log collects both runs: two calls from pairtally, then two from wiretally.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(field32(calls[0].vcb, 24), INITIAL);
    EXPECT_EQ(field32(calls[1].vcb, 24), 8u + 65535u * 160u);
}

struct AnswerCase {
    const char *name;
    json script;
    // Expected from both programs alike: 0 for a failed query, nothing at all when the query
    // succeeds without a section.
    const char *out;
};

// The last row grows the buffer to 70000 bytes and then fails, so the return codes have to be
// looked at after each call, not just the first.
const AnswerCase ANSWER_CASES[] = {
    {"subsystem not active", json::array({{{"primary_rc", 0x04F0}}}), "0"},
    {"other failing primary", json::array({{{"primary_rc", 0x0001}}}), "0"},
    {"highest primary", json::array({{{"primary_rc", 0xFFFF}}}), "0"},
    {"parameter check with another secondary",
     json::array({{{"primary_rc", SHORT_PRIMARY}, {"secondary_rc", 0}}}), "0"},
    {"parameter check with another secondary asking for more",
     json::array(
         {{{"primary_rc", SHORT_PRIMARY}, {"secondary_rc", 0xB4010001}, {"needed_length", 70000}}}),
     "0"},
    {"null section on success", json::array({{{"section", "null"}}}), ""},
    {"null section on a usable short-buffer reply",
     json::array({{{"primary_rc", SHORT_PRIMARY},
                   {"secondary_rc", SHORT_SECONDARY},
                   {"needed_length", 100},
                   {"section", "null"}}}),
     ""},
    {"failure after a regrowth", json::array({short_reply(70000), {{"primary_rc", 0x04F0}}}), "0"},
};

void PrintTo(const AnswerCase &row, std::ostream *out) {
    *out << row.name;
}

class Answer : public ::testing::TestWithParam<AnswerCase> {};

// A failing reply shows neither in the exit status nor on standard error; standard output alone
// tells it.
TEST_P(Answer, FailuresPrintZeroAndExitZero) {
    const AnswerCase &row = GetParam();
    for (const char *program : {"pairtally", "wiretally"}) {
        qvtest::Subsystem subsystem;
        load(subsystem, scripted(row.script));
        qvtest::Outcome outcome = subsystem.run(program);
        EXPECT_EQ(outcome.out, row.out) << program;
        EXPECT_EQ(outcome.status, 0) << program;
        EXPECT_EQ(outcome.err, "") << program;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Answer, ::testing::ValuesIn(ANSWER_CASES),
                         [](const ::testing::TestParamInfo<AnswerCase> &info) {
                             return case_name(info.param.name);
                         });

TEST(DisplayQuery, MissingStateIsASubsystemNotThere) {
    qvtest::Subsystem subsystem;
    std::filesystem::remove(subsystem.dir() + "/qvsim.json");
    for (const char *program : {"pairtally", "wiretally"}) {
        qvtest::Outcome outcome = subsystem.run(program);
        EXPECT_EQ(outcome.out, "0") << program;
        EXPECT_EQ(outcome.status, 0) << program;
    }
}

struct FaultCase {
    // A call name with @n fails its n-th call, the bare name fails every one, and a comma joins
    // several faults.
    const char *faults;
    bool regrow;
    // Each failed release adds a 0 where it happens: 120 is the figure 12 followed by a failed
    // final release, 012 has the first buffer's release fail during regrowth, and 0120 has both.
    const char *out;
    // 255 is what a parent sees of an exit value of -1, since the status keeps the low 8 bits.
    int status;
    size_t calls;
};

// 12 sessions, 1 link; with regrow the first answer asks for 70000 bytes.
const FaultCase FAULT_CASES[] = {
    {"shm_alloc@1", false, "0", 255, 0},
    {"shm_alloc@1", true, "0", 255, 0},
    {"shm_alloc@2", true, "0", 255, 1},
    {"shm_alloc@2", false, "12", 0, 1},
    {"shm_free@1", false, "120", 0, 1},
    {"shm_free@1", true, "012", 0, 2},
    {"shm_free@2", true, "120", 0, 2},
    {"shm_free", true, "0120", 0, 2},
    {"shm_free@1,shm_alloc@2", true, "00", 255, 1},
};

void PrintTo(const FaultCase &row, std::ostream *out) {
    *out << row.faults << (row.regrow ? " regrowing" : "");
}

class Fault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Fault, AllocationAndReleaseFailures) {
    const FaultCase &row = GetParam();
    qvtest::Subsystem subsystem;
    load(subsystem,
         scripted(row.regrow ? json::array({short_reply(70000), json::object()}) : json::array()));
    qvtest::Outcome outcome = subsystem.run("pairtally", {}, {{"QVHOST_FAULTS", row.faults}});
    EXPECT_EQ(outcome.out, row.out);
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(display_calls(subsystem).size(), row.calls);
}

INSTANTIATE_TEST_SUITE_P(Rows, Fault, ::testing::ValuesIn(FAULT_CASES),
                         [](const ::testing::TestParamInfo<FaultCase> &info) {
                             // The suffix keeps names distinct, as GoogleTest requires:
                             // shm_alloc@1 occurs both with and without regrowth.
                             return case_name(std::string(info.param.faults) +
                                              (info.param.regrow ? " regrowing" : ""));
                         });

TEST(DisplayQuery, WiretallyFailsAllocationsAndReleasesAlike) {
    qvtest::Subsystem subsystem;
    load(subsystem, scripted(json::array({short_reply(70000), json::object()})));
    qvtest::Outcome failed = subsystem.run("wiretally", {}, {{"QVHOST_FAULTS", "shm_alloc@2"}});
    EXPECT_EQ(failed.out, "0");
    EXPECT_EQ(failed.status, 255);
    // The reply script begins afresh for each run, so this one regrows too: 010 is the figure 1
    // between two failed releases.
    qvtest::Outcome released = subsystem.run("wiretally", {}, {{"QVHOST_FAULTS", "shm_free"}});
    EXPECT_EQ(released.out, "010");
    EXPECT_EQ(released.status, 0);
}

// Reply bytes of any shape: the section is placed with raw bytes, its pointer anywhere.
json raw_reply(const Bytes &bytes, uint32_t offset, int64_t pointer_offset) {
    // Both offsets count from the start of the reply buffer. offset places the bytes and
    // pointer_offset the section pointer, which is signed so that it can point in front of the
    // buffer.
    json state = links_state({});
    state["display_script"] = json::array(
        {{{"raw", hex(bytes)}, {"offset", offset}, {"pointer_offset", pointer_offset}}});
    return state;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct MalformedCase {
    const char *name;
    // A header is four bytes of length and a two-byte count, both low byte first.
    Bytes bytes;
    uint32_t offset;
    int64_t pointer_offset;
    // pairtally has to read the entries, and one entry out of bounds turns its whole figure to 0,
    // not to the sum so far.
    const char *sessions;
    // wiretally needs only the count in the header, so it still prints 2 where the second entry is
    // cut off.
    const char *links;
};

const Link SEVEN = {"LINK01", 0, 7, "NET.P", 0, false, 1};
const Link FIVE = {"LINK02", 0, 5, "NET.Q", 0, false, 1};

// An entry needs 145 bytes inside the 65530. With a first entry of length 65379 the second starts
// at 6 + 65379 = 65385 and ends at 65530, which just fits; with 65380 it ends at 65531. A length
// of 0xFFFFFFFF added to 6 in 32 bits would wrap to 5, back inside the buffer, and must still
// count as outside. A length of 0 keeps the walk in place until the count of 3 ends it: 3 * 7 =
// 21.
const MalformedCase MALFORMED_CASES[] = {
    {"pointer at the buffer's end", section_header(6, 0), 0, INITIAL, "0", "0"},
    {"pointer far past the buffer", section_header(6, 0), 0, 1 << 20, "0", "0"},
    {"pointer a page before the buffer", section_header(6, 0), 0, -4096, "0", "0"},
    {"pointer one byte before the buffer", section_header(6, 0), 0, -1, "0", "0"},
    // Five bytes of header at the end: the count's high byte would lie past the buffer.
    {"header one byte short", {6, 0, 0, 0, 3}, INITIAL - 5, INITIAL - 5, "0", "0"},
    {"header at the very end", section_header(6, 3), INITIAL - 6, INITIAL - 6, "0", "3"},
    {"entry fits exactly", concat({section_header(6, 1), entry_bytes(SEVEN, 145)}), INITIAL - 151,
     INITIAL - 151, "7", "1"},
    {"entry one byte short", concat({section_header(6, 1), entry_bytes(SEVEN, 145)}), INITIAL - 150,
     INITIAL - 150, "0", "1"},
    // The second entry lies in the zero bytes after the first, up to the buffer's end or one
    // byte past it.
    {"second entry fits exactly", concat({section_header(6, 2), entry_bytes(SEVEN, 65379)}), 0, 0,
     "7", "2"},
    {"second entry one byte short", concat({section_header(6, 2), entry_bytes(SEVEN, 65380)}), 0, 0,
     "0", "2"},
    {"entry length wrapping 32 bits",
     concat({section_header(6, 2), entry_bytes(SEVEN, 0xFFFFFFFF)}), 0, 0, "0", "2"},
    {"header length leaves the buffer", section_header(0xFFFFFFFF, 1), 0, 0, "0", "1"},
    {"entries walked by their own lengths",
     concat({section_header(6, 2), entry_bytes(SEVEN, 145), entry_bytes(FIVE, 145)}), 100, 100,
     "12", "2"},
    {"zero entry length reads one entry again",
     concat({section_header(6, 3), entry_bytes(SEVEN, 0)}), 0, 0, "21", "3"},
};

void PrintTo(const MalformedCase &row, std::ostream *out) {
    *out << row.name;
}

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, ReadsNothingOutsideTheReplyBuffer) {
    const MalformedCase &row = GetParam();
    qvtest::Subsystem subsystem;
    load(subsystem, raw_reply(row.bytes, row.offset, row.pointer_offset));
    qvtest::Outcome sessions = subsystem.run("pairtally");
    EXPECT_EQ(sessions.out, row.sessions);
    EXPECT_EQ(sessions.status, 0);
    qvtest::Outcome links = subsystem.run("wiretally");
    EXPECT_EQ(links.out, row.links);
    EXPECT_EQ(links.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, Malformed, ::testing::ValuesIn(MALFORMED_CASES),
                         [](const ::testing::TestParamInfo<MalformedCase> &info) {
                             return case_name(info.param.name);
                         });

} // namespace
} // namespace tallies_test

// The selector table of the display query, through a probe built from the same shared source
// with a selector of the test's choosing.
#include <gtest/gtest.h>

#include "tests/tallies/tally_support.h"

namespace tallies_test {
namespace {

using nlohmann::json;

// Checks which verb, entry point and section pointer each selector leads to, by running the probe
// program with the selector in its environment. routes() lists the expected table, and
// expected_block() derives the issued block from one of its rows. The scripted section pointer
// lies 1000 bytes into the buffer, so the probe has to print 65530 - 1000 = 64530; reading a
// pointer to the buffer's start would print 65530.
constexpr uint32_t POINTER_OFFSET = 1000;
constexpr uint32_t INITIAL = 65530;

struct Route {
    int selector;
    const char *entry;
    bool extended;
    int section;
};

// Selectors 0 to 17 map to the section of the same number, 18 to 23 to sections 0 to 5 of the
// extended verb, and 24 once more to section 5 of the plain one, with the same block as selector
// 5.
std::vector<Route> routes() {
    std::vector<Route> rows;
    for (int s = 0; s <= 17; ++s)
        rows.push_back({s, s == 8 ? "MGTVERB" : "APPC", false, s});
    for (int s = 18; s <= 23; ++s)
        rows.push_back({s, "APPC", true, s - 18});
    rows.push_back({24, "APPC", false, 5});
    return rows;
}

Bytes expected_block(const Route &route, uint32_t address) {
    Bytes vcb(136, 0);
    vcb[0] = route.extended ? 0x3C : 0x1B;
    vcb[20] = route.extended ? 52 : 64;
    vcb[24] = 0xFA;
    vcb[25] = 0xFF;
    for (int i = 0; i < 4; ++i)
        vcb[28 + i] = static_cast<uint8_t>(address >> (8 * i));
    vcb[32] = route.extended ? 6 : 18;
    // One flag byte per section from byte 44 on: selector 20 is section 2 and sets byte 46.
    vcb[44 + route.section] = 1;
    return vcb;
}

void PrintTo(const Route &route, std::ostream *out) {
    *out << "selector " << route.selector;
}

class Selector : public ::testing::TestWithParam<Route> {};

TEST_P(Selector, BuildsTheVerbAndReadsItsPointer) {
    const Route &route = GetParam();
    qvtest::Subsystem subsystem;
    json state = links_state({});
    // The section pointer the subsystem returns for the requested section, placed so that the
    // probe's output tells it apart from the start of the buffer.
    state["display_script"] = json::array({{{"pointer_offset", POINTER_OFFSET}}});
    load(subsystem, state);
    qvtest::Outcome outcome = subsystem.run("tally_selector_probe", {},
                                            {{"QVTEST_SELECTOR", std::to_string(route.selector)}});
    EXPECT_EQ(outcome.out, "@" + std::to_string(INITIAL - POINTER_OFFSET));
    EXPECT_EQ(outcome.status, 0);
    std::vector<Call> calls = display_calls(subsystem);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].entry, route.entry);
    EXPECT_EQ(hex(calls[0].vcb), hex(expected_block(route, field32(calls[0].vcb, 28))));
}

INSTANTIATE_TEST_SUITE_P(Table, Selector, ::testing::ValuesIn(routes()),
                         [](const ::testing::TestParamInfo<Route> &info) {
                             return "selector" + std::to_string(info.param.selector);
                         });

TEST(Selector, OutsideTheTableIssuesNothingAndPrintsNothing) {
    // The values next to both ends of the table and the extremes of a signed 8-bit number. The
    // state does have a link, so the empty output comes from the selector.
    for (const char *selector : {"-1", "25", "127", "-128"}) {
        qvtest::Subsystem subsystem;
        load(subsystem, links_state({{"LINK01", 0, 3, "NET.P", 0, false, 1}}));
        qvtest::Outcome outcome =
            subsystem.run("tally_selector_probe", {}, {{"QVTEST_SELECTOR", selector}});
        EXPECT_EQ(outcome.out, "") << selector;
        EXPECT_EQ(outcome.status, 0) << selector;
        EXPECT_TRUE(display_calls(subsystem).empty()) << selector;
    }
}

} // namespace
} // namespace tallies_test

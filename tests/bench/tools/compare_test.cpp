// scripts/bench-compare.sh: a second benchmark run held to the spread the first one published for
// a later run, row by row, over tables as bench.sh prints them.
#include "tests/support/process.h"

#include <array>
#include <gtest/gtest.h>

namespace {

using qvtest::Outcome;

// A table of bench.sh with one row per figure: median, "a later run within" and verdict.
std::string table(const std::vector<std::array<std::string, 4>> &rows) {
    // The cells of a row below must keep the order of these nine columns. The blank line in front
    // and the note at the end surround the rows with text that is no row, which the script has to
    // pass over.
    std::string text =
        "\n| figure | reference, measured in the same call | median | least – greatest "
        "| a later run within | self ratio, least – greatest | calls refused | target "
        "| met |\n|---|---|---|---|---|---|---|---|---|\n";
    // The four given cells land in columns 1, 3, 5 and 9. The reference is the same in every row,
    // so the expected lines name a row as "a | /bin/true".
    for (const auto &[figure, median, within, met] : rows)
        text.append("| ")
            .append(figure)
            .append(" | /bin/true | ")
            .append(median)
            .append(" | 1.000 – 1.100 | ")
            .append(within)
            .append(" | 0.990 – 1.010 | 0 | at most 1.3 | ")
            .append(met)
            .append(" |\n");
    return text + "\nNote: a note.\n";
}

// The order of the arguments matters: the ranges come from the first table and the medians held to
// them from the second.
Outcome compare(const std::string &first, const std::string &second) {
    qvtest::Scratch scratch;
    qvtest::write_file(scratch / "first", first);
    qvtest::write_file(scratch / "second", second);
    return qvtest::run("/bin/bash", {QV_SOURCE_DIR "/scripts/bench-compare.sh", scratch / "first",
                                     scratch / "second"});
}

TEST(BenchCompare, HoldsEachJudgedMedianToTheFirstRunsSpreadForALaterRun) {
    // Rows a and b are both judged, b even though its verdict is MISS; c is not, so its median may
    // stray without failing the comparison.
    std::string first = table({{"a", "1.050", "0.980 – 1.122", "PASS"},
                               {"b", "2.000", "1.900 – 2.100", "MISS"},
                               {"c", "5.000", "1.000 – 9.000", "not judged: placement"}});
    struct Case {
        const char *name;
        std::string second;
        // 1 when a judged row strays, is missing or has no figure; a changed verdict alone leaves
        // it 0.
        int status;
        std::string line; // a line the comparison prints
    };
    // The second tables give "-" as their own range, since only the first run's counts. The bounds
    // themselves are inside: b at 1.900 passes against 1.900 – 2.100, while a at 1.130 is beyond
    // 1.122.
    const Case cases[] = {
        {"all inside",
         table({{"a", "1.120", "-", "PASS"}, {"b", "1.900", "-", "MISS"}, {"c", "8.9", "-", "x"}}),
         0, "inside   a | /bin/true: 1.120 in 0.980 – 1.122\n"},
        {"a judged median outside",
         table({{"a", "1.130", "-", "PASS"}, {"b", "2.000", "-", "MISS"}, {"c", "5", "-", "x"}}), 1,
         "OUTSIDE  a | /bin/true: 1.130 in 0.980 – 1.122\n"},
        {"a verdict that changed",
         table({{"a", "1.100", "-", "PASS"}, {"b", "1.950", "-", "PASS"}, {"c", "5", "-", "x"}}), 0,
         "inside   b | /bin/true: 1.950 in 1.900 – 2.100, verdict MISS then PASS\n"},
        {"an unjudged median outside",
         table({{"a", "1.000", "-", "PASS"}, {"b", "2.000", "-", "MISS"}, {"c", "9.5", "-", "x"}}),
         0,
         "OUTSIDE  c | /bin/true: 9.5 in 1.000 – 9.000, verdict not judged: placement then x "
         "(not judged)\n"},
        {"a row missing", table({{"a", "1.000", "-", "PASS"}, {"c", "5", "-", "x"}}), 1,
         "missing  b | /bin/true\n"},
        {"a judged row without a figure",
         table({{"a", "-", "-", "no figure"}, {"b", "2.000", "-", "MISS"}, {"c", "5", "-", "x"}}),
         1, "no figure  a | /bin/true\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome result = compare(first, c.second);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        // Only the row the case is about is looked for; the exit status above answers for the
        // table as a whole.
        EXPECT_NE(result.out.find(c.line), std::string::npos) << result.out;
    }
    // Called without tables, the script ends with 2, which keeps wrong usage apart from the 1 of a
    // failed comparison.
    EXPECT_EQ(qvtest::run("/bin/bash", {QV_SOURCE_DIR "/scripts/bench-compare.sh"}).status, 2);
}

} // namespace

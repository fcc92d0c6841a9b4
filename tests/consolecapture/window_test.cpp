// The window and editor library against windows of another process on a private desktop.
#include "tests/consolecapture/desk.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qvtest::Desk;

// One probe command with its arguments, and the exact output expected from it, line ends included.
struct Row {
    std::vector<std::string> args;
    std::string out;
};

// Rows run in the order given against the same desktop, so a row may depend on what an earlier one
// changed.
void expect_rows(const Desk &desk, const std::vector<Row> &rows) {
    for (const Row &row : rows) {
        std::string joined;
        // Arguments are cut to 20 characters to keep the failure label short when a title is very
        // long.
        for (const auto &arg : row.args)
            joined += "[" + arg.substr(0, 20) + "]";
        EXPECT_EQ(desk.probe(row.args), row.out) << joined;
    }
}

// The window's title must begin with the text asked for, ignoring case. "Message" is too short to
// match, and "Message Console (2)" wins over the exact title because it was created earlier. Empty
// text matches the first window. A search text of 80 characters is accepted, one of 81 is refused
// with -2.
TEST(WindowTitle, FirstPrefixMatchInCreationOrder) {
    Desk desk;
    const std::string a80(80, 'A'), a81(81, 'A');
    auto owner = desk.serve({"0:0:p:Status", "0:0:p:Message", "0:0:p:Message Console (2)",
                             "0:0:p:Message Console", "0:0:p:" + a81 + "B"});
    expect_rows(desk, {
                          {{"title", "message console"}, "0 window 'Message Console (2)'\n"},
                          {{"title", "MESSAGE CONSOLE"}, "0 window 'Message Console (2)'\n"},
                          {{"title", "Message Console (2) x"}, "-1 none ''\n"},
                          {{"title", ""}, "0 window 'Status'\n"},
                          {{"title", "Absent"}, "-1 none ''\n"},
                          {{"title", a80}, "0 window '" + a81 + "B'\n"},
                          {{"title", a81}, "-2 unchanged ''\n"},
                      });
}

TEST(WindowId, ChildrenAndGrandchildrenOnly) {
    Desk desk;
    // The first field is the parent's position in this list, 0 for the desktop, and the second is
    // the identifier. "2:7" therefore sits below "child one" and is found before "child seven", a
    // direct child made later. Identifier 9 lies one level too deep, and 0x10007 is not shortened
    // to 7.
    auto owner =
        desk.serve({"0:0:p:Tree", "1:1:p:child one", "2:7:p:grandchild seven", "1:2:p:child two",
                    "2:3:p:grandchild three", "3:9:p:great-grandchild nine", "1:7:p:child seven"});
    expect_rows(desk, {
                          {{"findid", "Tree", "7"}, "0 window 'grandchild seven'\n"},
                          {{"findid", "Tree", "2"}, "0 window 'child two'\n"},
                          {{"findid", "Tree", "3"}, "0 window 'grandchild three'\n"},
                          {{"findid", "Tree", "9"}, "-1 unchanged 'Tree'\n"},
                          {{"findid", "Tree", "0x10007"}, "-1 unchanged 'Tree'\n"},
                      });
}

TEST(Editor, LinesReadWithoutTheirLastCharacter) {
    Desk desk;
    const std::string long_line(10000, 'x');
    // The insertion point counts line ends: 4 + 1 + 6 gives 11 for the first editor. For the long
    // one, 10001 + 2 gives 10003, so a cut line is still passed over whole. Reading by index
    // starts at 0 and returns -1 outside the text, where reading on returns 0 and an empty line.
    auto owner = desk.serve({"0:0:p:Lines", "1:0x8008:e:one\n\nthree\n", "0:0:p:End",
                             "1:0x8008:e:end", "0:0:p:Long", "1:0x8008:e:" + long_line + "\nz\n"});
    expect_rows(
        desk,
        {
            {{"lines", "Lines"}, "3\n"},
            {{"readnext", "Lines", "3"}, "0 'one'\n0 ''\n0 'three'\nINSERTION_POINT=11\n"},
            // Past the end nothing is selected: the line end before it never arrives.
            {{"readnext", "Lines", "4"}, "0 'one'\n0 ''\n0 'three'\n0 ''\nINSERTION_POINT=11\n"},
            {{"readnext", "End", "1"}, "0 'en'\nINSERTION_POINT=3\n"},
            {{"readline", "Lines", "0"}, "0 'one'\n"},
            {{"readline", "Lines", "2"}, "0 'three'\n"},
            {{"readline", "Lines", "3"}, "-1 ''\n"},
            {{"readline", "Lines", "4"}, "-1 ''\n"},
            {{"readline", "Lines", "-1"}, "-1 ''\n"},
            {{"readline", "End", "0"}, "0 'en'\n"},
            // A line longer than the shared block arrives cut to what the block holds.
            {{"readnext", "Long", "2"},
             "0 '" + long_line.substr(0, 8191) + "'\n0 'z'\nINSERTION_POINT=10003\n"},
            {{"readline", "Long", "1"}, "0 'z'\n"},
        });
}

TEST(Editor, ClearDeletesTheSelectionOfTheChildWithTheIdentifier) {
    Desk desk;
    auto owner = desk.serve({"0:0:p:Lines", "1:0x8008:e:one\n\nthree\n"});
    // Identifier 5 belongs to no child, so the text must still be whole in the second row. Only
    // then does the range 0 to 4 remove "one\n", which leaves two lines.
    expect_rows(desk, {
                          {{"clear", "Lines", "5", "0", "4"}, "0\n"},
                          {{"text", "Lines"}, "one\n\nthree\n"},
                          {{"clear", "Lines", "0x8008", "0", "4"}, "4\n"},
                          {{"text", "Lines"}, "\nthree\n"},
                          {{"lines", "Lines"}, "2\n"},
                      });
}

} // namespace

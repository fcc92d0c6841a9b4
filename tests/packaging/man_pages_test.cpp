// The manual pages, rendered by the real groff and man: no warnings, the sections in the usual
// order, and every exit code with the value a shell sees.
#include "subsys/quorvex.h"
#include "tests/support/process.h"

#include <cstddef>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One row of the table behind the ManPage tests. The name serves as the stem of the page's file
// name, as text that the rendering must contain and as the test's name. The exit codes are
// compared as a whole vector, so order and repeats count.
struct Page {
    const char *name;
    std::vector<int> exit_codes; // as the program returns them, in the order the page lists them
};

// GoogleTest finds this through the namespace of Page and prints the name in its messages instead
// of the raw bytes of the struct, so it has to stay in the same namespace as Page.
void PrintTo(const Page &page, std::ostream *os) {
    *os << page.name;
}

// A new row is picked up by the instantiation at the end and needs a file of that name with ".1"
// in QV_MAN_DIR.
const Page pages[] = {
    {"loggrab", {0, -1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11}},
    {"svcboard", {0, 127}},
    {"pairtally", {0, -1, 127}},
    {"wiretally", {0, -1, 127}},
    {"readyhold", {0, 8, 127}},
    {"qvsim", {0, 1, 2}},
    {"qvdesk", {0, 1, 2}},
    {"MSGVIEW.EXE", {0, 1}},
    {"qvstat", {0, 1, 2, 3}},
    {"check_quorvex", {0, 1, 2, 3}},
};

const std::vector<std::string> required_sections = {"NAME",        "SYNOPSIS",    "DESCRIPTION",
                                                    "OPTIONS",     "EXIT STATUS", "FILES",
                                                    "ENVIRONMENT", "EXAMPLES"};

std::string page_path(const Page &page) {
    return std::string(QV_MAN_DIR) + "/" + page.name + ".1";
}

// The patterns below count columns, so width and locale are fixed here rather than taken from
// whoever runs the tests. With cat as the pager the text arrives unchanged.
qvtest::Options plain_terminal() {
    qvtest::Options options;
    options.env = {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}, {"MANPAGER", "cat"}};
    return options;
}

// Returns a value, so it can't use ASSERT, which needs a void function. If man fails, the failure
// is recorded and the caller goes on with whatever text came out.
std::string rendered(const Page &page) {
    // With -l, man takes the argument as a file to format and doesn't search the installed pages
    // for it.
    auto result = qvtest::run(QV_MAN, {"-l", "--warnings", page_path(page)}, plain_terminal());
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

// The section headings of a rendered page: the lines that start in the first column, less the
// header and footer lines that carry the page's name.
std::vector<std::string> headings(const std::string &text) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    std::string line;
    // Body text and subheadings are indented by man and drop out by the first-column test. A
    // heading that itself contained "(1)" would be lost with the header and footer.
    while (std::getline(lines, line))
        if (!line.empty() && line[0] != ' ' && line.find("(1)") == std::string::npos)
            found.push_back(line);
    return found;
}

// The lines of one section of a rendered page, up to the next heading.
std::vector<std::string> section(const std::string &text, const std::string &heading) {
    std::vector<std::string> lines;
    std::istringstream input(text);
    std::string line;
    bool inside = false;
    while (std::getline(input, line)) {
        if (!line.empty() && line[0] != ' ') {
            // Being already inside means that this is the next heading, or the footer after the
            // last section, so the section is complete. A heading that never turns up leaves the
            // result empty.
            if (inside)
                break;
            inside = line == heading;
        } else if (inside) {
            // Blank lines within the section arrive here too and are kept.
            lines.push_back(line);
        }
    }
    return lines;
}

class ManPage : public testing::TestWithParam<Page> {};

TEST_P(ManPage, RendersWithoutWarnings) {
    // -z suppresses the formatted output and -ww turns on all warnings. A warning alone doesn't
    // make groff fail, so the empty error output is the real check, not the status.
    auto groff = qvtest::run(QV_GROFF, {"-man", "-ww", "-z", page_path(GetParam())});
    EXPECT_EQ(groff.status, 0);
    EXPECT_EQ(groff.err, "");
    auto man = qvtest::run(QV_MAN, {"-l", "--warnings", page_path(GetParam())}, plain_terminal());
    EXPECT_EQ(man.status, 0);
    EXPECT_EQ(man.err, "");
    // An empty rendering with status 0 would pass the checks above; finding the name shows that
    // text came out.
    EXPECT_NE(man.out.find(GetParam().name), std::string::npos);
}

// mandb and whatis read the NAME line; a malformed one leaves the page out of the index.
TEST_P(ManPage, NameLineIsIndexed) {
    auto result = qvtest::run(QV_LEXGROG, {page_path(GetParam())});
    EXPECT_EQ(result.status, 0) << result.err;
    // lexgrog prints the path, a colon and the quoted name line, so for loggrab the output must
    // begin with the path, then: "loggrab - . The description after the dash is left free.
    std::string expected = page_path(GetParam()) + ": \"" + GetParam().name + " - ";
    EXPECT_EQ(result.out.substr(0, expected.size()), expected) << result.out;
}

TEST_P(ManPage, HasTheUsualSectionsInOrder) {
    std::vector<std::string> present;
    // Headings outside the required list are skipped, so a page may have more sections. A required
    // one that is missing, repeated or out of place makes the two vectors differ.
    for (const auto &heading : headings(rendered(GetParam())))
        for (const auto &wanted : required_sections)
            if (heading == wanted)
                present.push_back(heading);
    EXPECT_EQ(present, required_sections);
}

// Each code is listed as a tag; a negative one with the low 8 bits that the shell sees beside it.
TEST_P(ManPage, ListsEveryExitCodeWithTheValueSeen) {
    // A tag stands after exactly seven blanks and is followed by two blanks or the line's end. "
    // -5 (251)  text" gives -5 and 251, while a wrapped sentence starting "5 lines" has a single
    // blank after the number and is passed over.
    std::regex tag(R"(^       (-?\d+)(?: \((\d+)\))?(?:  |$))");
    std::vector<int> listed;
    // section returns copies of the lines, so the rendered text may be gone before the loop
    // starts.
    for (const auto &line : section(rendered(GetParam()), "EXIT STATUS")) {
        std::smatch match;
        if (!std::regex_search(line, match, tag))
            continue;
        int code = std::stoi(match[1]);
        listed.push_back(code);
        if (code < 0) {
            // This has to stop the test, because std::stoi would throw on the empty match in the
            // next check.
            ASSERT_TRUE(match[2].matched) << "no value seen for " << code;
            // Masking a negative code keeps its low byte: -1 becomes 255, -5 becomes 251 and -11
            // becomes 245.
            EXPECT_EQ(std::stoi(match[2]), code & 0xFF) << line;
        } else {
            // A code from 0 up reaches the shell unchanged, so a second number beside it would be
            // an error in the page.
            EXPECT_FALSE(match[2].matched) << line;
        }
    }
    EXPECT_EQ(listed, GetParam().exit_codes);
}

// The page quotes readyhold's usage text in full; the program's own must be the same, line for
// line. -w 0 makes no poll, so the run ends at once after it.
TEST(ReadyholdPage, QuotesTheUsageTextThatTheProgramWrites) {
    // Reads the page's source, not its rendering, so that man's indentation and line filling can't
    // alter the quoted text.
    std::istringstream page(qvtest::read_file(std::string(QV_MAN_DIR) + "/readyhold.1"));
    std::string line, quoted;
    bool after_intro = false, inside = false;
    while (std::getline(page, line)) {
        // The quotation is the first .EX block after a line that mentions "usage text"; earlier
        // examples are ignored. The order of the branches keeps the .EX and .EE lines themselves
        // out of the quotation.
        if (line.find("usage text") != std::string::npos)
            after_intro = true;
        else if (after_intro && line == ".EX")
            inside = true;
        else if (inside && line == ".EE")
            break;
        else if (inside) {
            // The source writes a hyphen as a backslash and a hyphen. Erasing the backslash leaves
            // the position on the hyphen, so the search moves on and ends: "\-w" becomes "-w".
            for (std::size_t at = 0; (at = line.find("\\-", at)) != std::string::npos;)
                line.erase(at, 1);
            // The program ends its lines with CR LF, so the separator goes between lines and none
            // follows the last one.
            quoted += (quoted.empty() ? "" : "\r\n") + line;
        }
    }
    ASSERT_FALSE(quoted.empty());
    auto result = qvtest::run("readyhold", {"-w", "0"});
    EXPECT_EQ(result.status, 8);
    EXPECT_EQ(result.out, quoted + "\r\nQuorvex is not available");
}

// Whether one of the lines is an entry tag that is the phrase, or begins with it and a blank.
bool has_tag(const std::vector<std::string> &lines, const std::string &phrase) {
    // Seven blanks are the indentation of an entry tag at this layout. The check for a blank or
    // the line's end keeps "start" from being satisfied by an entry "startup".
    std::string tag = "       " + phrase;
    for (const auto &line : lines)
        if (line.rfind(tag, 0) == 0 && (line.size() == tag.size() || line[tag.size()] == ' '))
            return true;
    return false;
}

// Every command that qvsim --help lists has its entry among the page's commands.
TEST(QvsimPage, DescribesEveryCommandOfTheHelp) {
    auto help = qvtest::run("qvsim", {"--help"});
    ASSERT_EQ(help.status, 0);
    // Only the name matters to rendered, so the exit codes stay empty.
    auto page = section(rendered({"qvsim", {}}), "OPTIONS");
    // A command starts after exactly two blanks with a lowercase letter, so options and deeper
    // continuation lines don't match. The phrase stops before an uppercase placeholder, a bracket,
    // a double blank or the line's end: "  foo bar NAME  text" gives "foo bar".
    std::regex command(R"(^  ([a-z][a-z0-9| ]*?[a-z0-9])(?= [A-Z[]| {2}|$))");
    std::istringstream lines(help.out);
    std::string line;
    int commands = 0;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (!std::regex_search(line, match, command))
            continue;
        ++commands;
        EXPECT_TRUE(has_tag(page, match[1])) << match[1];
    }
    // If the help's layout changed and the pattern matched nothing, the loop would pass without
    // checking a command; this floor catches that.
    EXPECT_GE(commands, 10);
}

// qvdesk's usage line names its commands; each is an entry of the page's OPTIONS.
TEST(QvdeskPage, DescribesEveryCommandOfTheUsage) {
    auto usage = qvtest::run("qvdesk", {});
    ASSERT_EQ(usage.status, 2);
    std::smatch match;
    // The match holds iterators into usage.err, so usage must remain a named variable while match
    // is read.
    ASSERT_TRUE(std::regex_search(usage.err, match, std::regex(R"(qvdesk ([a-z|]+))")))
        << usage.err;
    auto page = section(rendered({"qvdesk", {}}), "OPTIONS");
    // Splits the list at the bars, so "a|b" is looked up as "a" and then as "b".
    std::istringstream commands(match[1]);
    std::string command;
    while (std::getline(commands, command, '|'))
        EXPECT_TRUE(has_tag(page, command)) << command;
}

// quorvex(7) is what an implementer builds from: it renders cleanly, is indexed, and every record
// row it gives (offset, size, field, in the page's order) is the header's.
TEST(QuorvexPage, GivesTheHeadersOffsetsAndSizes) {
    const std::string path = std::string(QV_MAN_DIR) + "/quorvex.7";
    auto groff = qvtest::run(QV_GROFF, {"-man", "-t", "-ww", "-z", path});
    EXPECT_EQ(groff.err, "");
    auto man = qvtest::run(QV_MAN, {"-l", "--warnings", path}, plain_terminal());
    ASSERT_EQ(man.status, 0);
    EXPECT_EQ(man.err, "");
    auto index = qvtest::run(QV_LEXGROG, {path});
    EXPECT_EQ(index.out.rfind(path + ": \"quorvex - ", 0), 0u) << index.out;

    // These objects only give sizeof a member to name; their values are not read.
    const display_vcb vcb{};
    const link_section_header header{};
    const link_entry entry{};
    const _QVK3270QSERV s3270{};
    const _QVK5250QSERV s5250{};
    // Builds the same "offset size name" text as the loop over the page's rows, so both sides
    // compare as plain strings.
    auto field = [](std::size_t offset, std::size_t size, const char *name) {
        return std::to_string(offset) + " " + std::to_string(size) + " " + name;
    };
    // Offsets within verb count from the start of display_vcb, and they start again at each of the
    // other records. Reserved members go by the page's word "reserved", not their own names. A
    // member added to the header needs a row in the page and one here, at the same place.
    const std::vector<std::string> expected = {
        field(offsetof(display_vcb, opcode), sizeof vcb.opcode, "opcode"),
        field(offsetof(display_vcb, reserv2), sizeof vcb.reserv2, "reserved"),
        field(offsetof(display_vcb, primary_rc), sizeof vcb.primary_rc, "primary_rc"),
        field(offsetof(display_vcb, reserv3), sizeof vcb.reserv3, "reserved"),
        field(offsetof(display_vcb, secondary_rc), sizeof vcb.secondary_rc, "secondary_rc"),
        field(offsetof(display_vcb, reserv4), sizeof vcb.reserv4, "reserved"),
        field(offsetof(display_vcb, fixed_length), sizeof vcb.fixed_length, "fixed_length"),
        field(offsetof(display_vcb, buffer_length), sizeof vcb.buffer_length, "buffer_length"),
        field(offsetof(display_vcb, buffer_address), sizeof vcb.buffer_address, "buffer_address"),
        field(offsetof(display_vcb, section_count), sizeof vcb.section_count, "section_count"),
        field(offsetof(display_vcb, reply_info), sizeof vcb.reply_info, "reply_info"),
        field(offsetof(display_vcb, needed_length), sizeof vcb.needed_length, "needed_length"),
        field(offsetof(display_vcb, verb.display.section_requests),
              sizeof vcb.verb.display.section_requests, "section_requests"),
        field(offsetof(display_vcb, verb.display.reserv5), sizeof vcb.verb.display.reserv5,
              "reserved"),
        field(offsetof(display_vcb, verb.display.section_pointers),
              sizeof vcb.verb.display.section_pointers, "section_pointers"),
        field(offsetof(display_vcb, verb.extended.section_requests),
              sizeof vcb.verb.extended.section_requests, "section_requests"),
        field(offsetof(display_vcb, verb.extended.reserv5), sizeof vcb.verb.extended.reserv5,
              "reserved"),
        field(offsetof(display_vcb, verb.extended.section_pointers),
              sizeof vcb.verb.extended.section_pointers, "section_pointers"),
        field(offsetof(display_vcb, verb.extended.reserv6), sizeof vcb.verb.extended.reserv6,
              "reserved"),
        field(offsetof(link_section_header, header_length), sizeof header.header_length,
              "header_length"),
        field(offsetof(link_section_header, entry_count), sizeof header.entry_count, "entry_count"),
        field(offsetof(link_entry, entry_length), sizeof entry.entry_length, "entry_length"),
        field(offsetof(link_entry, link_name), sizeof entry.link_name, "link_name"),
        field(offsetof(link_entry, link_kind), sizeof entry.link_kind, "link_kind"),
        field(offsetof(link_entry, session_count), sizeof entry.session_count, "session_count"),
        field(offsetof(link_entry, partner_name), sizeof entry.partner_name, "partner_name"),
        field(offsetof(link_entry, partner_tag), sizeof entry.partner_tag, "partner_tag"),
        field(offsetof(link_entry, repeat_flag), sizeof entry.repeat_flag, "repeat_flag"),
        field(offsetof(_QVK3270QSERV, SessionName), sizeof s3270.SessionName, "SessionName"),
        field(offsetof(_QVK3270QSERV, ShortSessionID), sizeof s3270.ShortSessionID,
              "ShortSessionID"),
        field(offsetof(_QVK3270QSERV, SessionType), sizeof s3270.SessionType, "SessionType"),
        field(offsetof(_QVK3270QSERV, Comment), sizeof s3270.Comment, "Comment"),
        field(offsetof(_QVK3270QSERV, Status), sizeof s3270.Status, "Status"),
        field(offsetof(_QVK5250QSERV, SessionName), sizeof s5250.SessionName, "SessionName"),
        field(offsetof(_QVK5250QSERV, ShortSessionID), sizeof s5250.ShortSessionID,
              "ShortSessionID"),
        field(offsetof(_QVK5250QSERV, SessionType), sizeof s5250.SessionType, "SessionType"),
        field(offsetof(_QVK5250QSERV, Comment), sizeof s5250.Comment, "Comment"),
        field(offsetof(_QVK5250QSERV, Remote_LU_Name), sizeof s5250.Remote_LU_Name,
              "Remote_LU_Name"),
        field(offsetof(_QVK5250QSERV, Mode_Name), sizeof s5250.Mode_Name, "Mode_Name"),
        field(offsetof(_QVK5250QSERV, Workstation_ID), sizeof s5250.Workstation_ID,
              "Workstation_ID"),
        field(offsetof(_QVK5250QSERV, HostType), sizeof s5250.HostType, "HostType"),
        field(offsetof(_QVK5250QSERV, Status), sizeof s5250.Status, "Status"),
    };
    std::vector<std::string> rows;
    // Takes two numbers and an identifier, so "  12  4  name  text" becomes "12 4 name". The whole
    // page is searched, so another line of this shape anywhere in it would count as a record row.
    std::regex row(R"(^ +(\d+) +(\d+) +([A-Za-z_]+)(?: |$))");
    std::istringstream lines(man.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_search(line, match, row))
            rows.push_back(match[1].str() + " " + match[2].str() + " " + match[3].str());
    }
    EXPECT_EQ(rows, expected);
}

INSTANTIATE_TEST_SUITE_P(Pages, ManPage, testing::ValuesIn(pages),
                         [](const testing::TestParamInfo<Page> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so the dot has to go. A new page whose name has another such
                             // character needs its own replacement here.
                             std::string name = info.param.name;
                             return name == "MSGVIEW.EXE" ? std::string("MSGVIEW_EXE") : name;
                         });

} // namespace

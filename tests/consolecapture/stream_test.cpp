// The stream and text library, called directly: line reads and their cut, the joining write,
// the opens and closes, the trimmers and the message fetch.
#include "consolecapture/stream.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using qvtest::read_file;
using qvtest::Scratch;
using qvtest::write_file;

// Reads every line of a file as the driver reads its title file, until the read fails.
std::vector<std::string> read_lines(const std::string &path) {
    // A failed open is recorded but does not stop the helper. The first read then returns -1, the
    // list stays empty and the close check fails as well.
    std::vector<std::string> lines;
    EXPECT_NE(mpx_file_open_in(path.c_str()), nullptr);
    char BUFFER[260];
    // An empty line also returns 0, so only a nonzero result ends the loop and blank lines are
    // kept as empty strings.
    while (mpx_file_read(BUFFER) == 0)
        lines.emplace_back(BUFFER);
    EXPECT_EQ(mpx_file_close_in(), 0);
    return lines;
}

// The reader drops the last character it got, whatever that is. A CR LF pair counts as one
// character, so "Console\r\n" gives "Console", while "Console" at the end of the file loses its
// "e". A CR without LF is ordinary text.
TEST(StreamRead, LinesLoseTheirLastCharacter) {
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<std::string> lines;
    };
    // 300 letters exceed one read. The first read takes 259 characters and drops the last, leaving
    // indexes 0 to 257. Index 258 is lost, and the second read starts at 259, where only the line
    // end is dropped.
    std::string long_line;
    for (int i = 0; i < 300; ++i)
        long_line += static_cast<char>('a' + i % 26);
    const Case cases[] = {
        {"line end", "Console\r\n", {"Console"}},
        {"no line end", "Console", {"Consol"}},
        {"several", "one\r\n\r\nthree\r\n", {"one", "", "three"}},
        {"lone carriage return stays", "a\rb\r\n", {"a\rb"}},
        {"cut at 259", long_line + "\r\n", {long_line.substr(0, 258), long_line.substr(259)}},
        {"one character", "x", {""}},
    };
    for (const auto &c : cases) {
        Scratch scratch;
        write_file(scratch / "in.txt", c.bytes);
        EXPECT_EQ(read_lines(scratch / "in.txt"), c.lines) << c.name;
    }
}

// A caller must check the result, because at end of file the buffer still holds its earlier text
// instead of an empty string.
TEST(StreamRead, EndOfFileLeavesBufferAsItWas) {
    Scratch scratch;
    write_file(scratch / "empty.txt", "");
    ASSERT_NE(mpx_file_open_in((scratch / "empty.txt").c_str()), nullptr);
    char BUFFER[260] = "untouched";
    EXPECT_EQ(mpx_file_read(BUFFER), -1);
    EXPECT_STREQ(BUFFER, "untouched");
    EXPECT_EQ(mpx_file_close_in(), 0);
}

TEST(StreamOpen, MissingFileAndNoStream) {
    Scratch scratch;
    EXPECT_EQ(mpx_file_open_in((scratch / "missing.txt").c_str()), nullptr);
    EXPECT_EQ(_READ_STREAM, nullptr);
    char BUFFER[260] = "untouched";
    EXPECT_EQ(mpx_file_read(BUFFER), -1);
    EXPECT_STREQ(BUFFER, "untouched");
    EXPECT_EQ(mpx_file_close_in(), -1);

    // The parent folders do not exist, so the open cannot create the file. Without a stream, the
    // write result depends on the text: -2 for a non-empty line, -1 for an empty one.
    EXPECT_EQ(mpx_file_open_out((scratch / "no/such/folder").c_str()), nullptr);
    EXPECT_EQ(_WRITE_STREAM, nullptr);
    EXPECT_EQ(mpx_file_write("abc"), -2);
    EXPECT_EQ(mpx_file_write(""), -1);
    EXPECT_EQ(mpx_file_close_out(), -1);
}

// A non-empty line is written with a space after it, and an empty one writes only a line end. Text
// that starts with CR counts as empty too: "\rxyz" adds the second "\r\n" and its "xyz" is
// dropped.
TEST(StreamWrite, JoinsNonEmptyLinesAndEndsOnEmptyOnes) {
    Scratch scratch;
    std::string path = scratch / "log.txt";
    ASSERT_NE(mpx_file_open_out(path.c_str()), nullptr);
    for (const char *line : {"abc", "", "\rxyz", "alpha", "beta", "", "gamma"})
        EXPECT_EQ(mpx_file_write(line), 0) << line;
    EXPECT_EQ(mpx_file_close_out(), 0);
    EXPECT_EQ(read_file(path), "abc \r\n\r\nalpha beta \r\ngamma ");
}

TEST(StreamWrite, OpensReplaceAppendOrWriteBytes) {
    Scratch scratch;
    std::string path = scratch / "log.txt";
    write_file(path, "old contents\r\n");

    // Append keeps the old contents and writes line ends as CR LF.
    ASSERT_NE(mpx_file_open_append(path.c_str()), nullptr);
    EXPECT_EQ(mpx_file_write("more"), 0);
    EXPECT_EQ(mpx_file_write(""), 0);
    EXPECT_EQ(mpx_file_close_out(), 0);
    EXPECT_EQ(read_file(path), "old contents\r\nmore \r\n");

    // Nothing is written between open and close, so the empty file shows that the open itself
    // discards the contents.
    ASSERT_NE(mpx_file_open_out(path.c_str()), nullptr);
    EXPECT_EQ(mpx_file_close_out(), 0);
    EXPECT_EQ(read_file(path), "");

    // The byte mode leaves the line end as a bare LF, unlike the two opens above.
    ASSERT_NE(mpx_file_open_out_b(path.c_str()), nullptr);
    EXPECT_EQ(mpx_file_write("a"), 0);
    EXPECT_EQ(mpx_file_write(""), 0);
    EXPECT_EQ(mpx_file_close_out(), 0);
    EXPECT_EQ(read_file(path), "a \n");
}

TEST(StreamWrite, FailureShowsInWriteOrClose) {
    // A full device takes the open and the buffered writes; the bytes fail when they go out.
    ASSERT_NE(mpx_file_open_out("/dev/full"), nullptr);
    // Successful writes add 0, so a negative sum proves that at least one write failed, without
    // fixing which one. That depends on when the buffer is flushed.
    int32_t writes = 0;
    for (int i = 0; i < 10000; ++i)
        writes += mpx_file_write("a line of text that fills the buffer");
    int32_t close = mpx_file_close_out();
    EXPECT_LT(writes, 0);
    EXPECT_EQ(close, -1);

    // Three letters fit in the buffer, so the write reports success and the error first appears at
    // the close. The stream pointer must be null afterwards even though the close failed.
    ASSERT_NE(mpx_file_open_out("/dev/full"), nullptr);
    EXPECT_EQ(mpx_file_write("abc"), 0);
    EXPECT_EQ(mpx_file_close_out(), -1);
    EXPECT_EQ(_WRITE_STREAM, nullptr);
}

// The three space trimmers remove only the space character, so tabs and line ends stay and also
// shield spaces before them, as in "a \n". The CR and LF trimmer works only at the end of the
// text, in any mix of the two.
TEST(Trimmers, TrimInPlace) {
    struct Case {
        int32_t (*trim)(char *);
        const char *name;
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {dk_nospace, "nospace", "  a b  ", "a b"},
        {dk_nospace, "nospace", "     ", ""},
        {dk_nospace, "nospace", "", ""},
        {dk_nospace, "nospace", "\ta\t", "\ta\t"},
        {dk_nolspace, "nolspace", "a  ", "a  "},
        {dk_nolspace, "nolspace", "  a b ", "a b "},
        {dk_norspace, "norspace", " a ", " a"},
        {dk_norspace, "norspace", " ", ""},
        {dk_norspace, "norspace", "a \n", "a \n"},
        {dk_nocrlf, "nocrlf", "a\r\n\r", "a"},
        {dk_nocrlf, "nocrlf", "a b \n", "a b "},
        {dk_nocrlf, "nocrlf", "\n\r\n", ""},
        {dk_nocrlf, "nocrlf", "", ""},
        {dk_nocrlf, "nocrlf", "a\rb", "a\rb"},
    };
    for (const auto &c : cases) {
        // The trimmers write into their argument, so each case needs a writable copy of its
        // literal. The 32 bytes must hold the longest input and its zero.
        char BUFFER[32];
        strcpy(BUFFER, c.in);
        EXPECT_EQ(c.trim(BUFFER), 0);
        EXPECT_STREQ(BUFFER, c.out) << c.name << " of '" << c.in << "'";
    }
}

TEST(MessageFetch, FirstLineWithInsertsAndFailures) {
    Scratch scratch;
    std::string file = scratch / "messages.txt";
    write_file(file, "@7\nLink %1 is down\nsince %2.\n@8\nShort\n");
    const char *inserts[] = {"LINK01", "noon"};

    // One byte more than the size passed below, because the terminating zero goes behind the
    // counted characters.
    char buffer[65];
    memset(buffer, 'x', sizeof buffer);
    uint32_t lengthRead = 0;
    EXPECT_EQ(getString(file.c_str(), 7, buffer, 64, inserts, 2, &lengthRead), 0u);
    EXPECT_STREQ(buffer, "Link LINK01 is down");
    // The rest of the message stays behind the zeros that took the place of CR and LF.
    ASSERT_EQ(lengthRead, 32u);
    // The length is 19 for the first line, 2 zeros and 11 for "since noon.", which makes 32.
    // Comparing 33 bytes includes the terminator, and the explicit count is needed because a plain
    // literal would end at its first zero.
    EXPECT_EQ(std::string(buffer, lengthRead + 1),
              std::string("Link LINK01 is down\0\0since noon.\0", 33));

    // With a size of 9 the text is cut after nine characters, still reported as success, and the
    // zero lands in the tenth byte.
    EXPECT_EQ(getString(file.c_str(), 7, buffer, 9, inserts, 2, &lengthRead), 0u);
    EXPECT_EQ(lengthRead, 9u);
    EXPECT_STREQ(buffer, "Link LINK");

    struct Failure {
        const char *name;
        std::string file;
        uint32_t id;
    };
    const Failure failures[] = {{"missing message", file, 9},
                                {"missing file", scratch / "none.txt", 7}};
    // Both failures return the same value and leave the buffer alone, so a caller cannot tell a
    // missing message from a missing file.
    for (const auto &f : failures) {
        strcpy(buffer, "kept");
        EXPECT_EQ(getString(f.file.c_str(), f.id, buffer, 64, inserts, 2, &lengthRead), 0xFFFFFFFFu)
            << f.name;
        EXPECT_STREQ(buffer, "kept") << f.name;
    }
}

} // namespace

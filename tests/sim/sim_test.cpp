// The simulated subsystem through real processes: qvprobe calls the libraries as a program does,
// qvsim changes the state, and the call log shows what was asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "subsys/quorvex.h"
#include "tests/support/hex.h"
#include "tests/support/process.h"
#include "tests/support/subsystem.h"

namespace {

using qvtest::Outcome;

// One byte in hex as the probe prints memory nobody wrote. repeat(UNTOUCHED, n) stands for n bytes
// of a probe buffer that a library left alone, so a stray write shows up as a mismatch.
constexpr char UNTOUCHED[] = "EE";

using qvtest::hex;

// Overloads the pointer and length form. The using-declaration above has to stay: without it this
// function would be the only hex visible here, and the two-argument call in its body would not
// compile.
std::string hex(const std::string &bytes) {
    return hex(bytes.data(), bytes.size());
}

// Zero times gives an empty string. The unit may itself be the result of repeat: one spare record
// is a run of UNTOUCHED, and several spare records are a run of that.
std::string repeat(std::string_view unit, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i)
        text += unit;
    return text;
}

// getline drops the '\n' but keeps a '\r'. A last line without a newline still counts, an empty
// line inside the text gives an empty string, and empty text gives no lines at all, so size() is
// the number of calls answered or logged.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        out.push_back(line);
    return out;
}

// The key=value words of a probe line.
std::map<std::string, std::string> fields(const std::string &line) {
    // Words without '=' are dropped and the first '=' splits the rest, so "status32 rc=0 state=2"
    // gives rc and state only. A repeated key keeps its last value. Reading an absent key through
    // operator[] yields an empty string.
    std::map<std::string, std::string> out;
    std::istringstream stream(line);
    for (std::string word; stream >> word;) {
        auto eq = word.find('=');
        if (eq != std::string::npos)
            out[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return out;
}

// A subsystem directory of its own, and qvprobe calling its libraries as a program does.
struct Subsystem : qvtest::Subsystem {
    // One run can make several calls: each group of words such as "status32 9 7" is one call and
    // gives one output line. State kept inside a process, like the position in a script, can
    // therefore only be followed by putting all the calls into a single probe.
    Outcome probe(const std::vector<std::string> &args) const { return run("qvprobe", args); }
};

// Zeros the whole field first, so the bytes after a short text are known and whole records can be
// compared. A text as wide as the field fills it without a terminator, as the 17 characters of
// "NET.HOST.NAME.XYZ" do in Remote_LU_Name; a longer one is cut.
void copy_field(char *field, size_t width, std::string_view text) {
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

// Builds the entry a reply should contain. entry_length is only the number stored inside the
// entry; the distance between entries is given to link_section separately, so callers must pass
// the same value to both.
link_entry make_link(std::string_view name, uint8_t kind, uint16_t sessions,
                     std::string_view partner, uint8_t tag, uint8_t repeat_flag,
                     uint32_t entry_length) {
    // The braces zero every member the parameters do not set. The result is compared byte by byte,
    // so an uninitialised member would make the tests fail at random.
    link_entry entry{};
    entry.entry_length = entry_length;
    copy_field(entry.link_name, sizeof entry.link_name, name);
    entry.link_kind = kind;
    entry.session_count = sessions;
    copy_field(entry.partner_name, sizeof entry.partner_name, partner);
    entry.partner_tag = tag;
    entry.repeat_flag = repeat_flag;
    return entry;
}

// The link section as the subsystem lays it out: the header, then each entry padded with zeros.
std::string link_section(uint32_t header_length, uint32_t entry_length,
                         const std::vector<link_entry> &entries) {
    // Starting from zeros is what pads each entry: only sizeof(link_entry) bytes are copied over
    // every entry_length. With a header of 12 and entries of 150, three entries make 12 + 3 * 150
    // = 462 bytes and the second starts at 162. header_length and entry_length must be at least
    // the sizes of the structs copied, or the copies run past their places.
    std::string bytes(header_length + entries.size() * entry_length, '\0');
    // The header states header_length, which may exceed the struct itself; the bytes between the
    // struct's end and the first entry then stay zero. The count is 16 bits wide.
    link_section_header header{header_length, static_cast<uint16_t>(entries.size())};
    std::memcpy(bytes.data(), &header, sizeof header);
    for (size_t i = 0; i < entries.size(); ++i)
        std::memcpy(bytes.data() + header_length + i * entry_length, &entries[i],
                    sizeof(link_entry));
    return bytes;
}

// The expected pointers field of a probe line: one value per section, separated by commas, with
// all but the chosen one "0". pointers(1, "+0", 3) gives "0,+0,0". A value with a plus is an
// offset from the start of the probe's buffer, while a bare "0" is a null pointer, so "+0" and "0"
// mean different things.
std::string pointers(int section, std::string_view value, int count = QV_DISPLAY_SECTIONS) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += std::string(i ? "," : "") + (i == section ? std::string(value) : "0");
    return text;
}

// --- The status query ------------------------------------------------------------------------

TEST(StatusQuery, AnswersFromTheStateAndLogsEachCall) {
    // The last word of a status call is what the output variable holds before the call. In the row
    // with fill false the answer is that same 7, which shows the library did not write it. In the
    // 16-bit row 65538 is 65536 + 2 and 65576 is 65536 + 40, so status 2 and rc 40 are left.
    struct Case {
        const char *kernel;
        std::vector<std::string> call;
        const char *answer;
        const char *log;
    } const cases[] = {
        {R"({"state":2,"rc":0})",
         {"status32", "9", "7"},
         "status32 rc=0 state=2",
         "QVKQUERYSTATUS32 service=9 name=202020202020202000 -> rc=0 state=2"},
        {R"({"state":5,"rc":40,"fill":false})",
         {"status32", "9", "7"},
         "status32 rc=40 state=7",
         "QVKQUERYSTATUS32 service=9 name=202020202020202000 -> rc=40 state=7"},
        {R"({"state":4294967295,"rc":22})",
         {"status32", "9", "0"},
         "status32 rc=22 state=4294967295",
         "QVKQUERYSTATUS32 service=9 name=202020202020202000 -> rc=22 state=4294967295"},
        // The 16-bit form answers the low 16 bits of both.
        {R"({"state":65538,"rc":65576})",
         {"status16", "9", "7"},
         "status16 rc=40 status=2",
         "QVKQUERYSTATUS service=9 name=202020202020202000 -> rc=40 status=2"},
        // Only the kernel is modelled: other services are not there.
        {R"({"state":2})",
         {"status32", "5", "7"},
         "status32 rc=37 state=7",
         "QVKQUERYSTATUS32 service=5 name=202020202020202000 -> rc=37 state=7"},
        {R"({"state":2})",
         {"status32", "-1", "7"},
         "status32 rc=37 state=7",
         "QVKQUERYSTATUS32 service=-1 name=202020202020202000 -> rc=37 state=7"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kernel);
        // A new directory for each case: the log is compared as a whole below, so it must hold the
        // line of this one call and no other.
        Subsystem qv;
        qv.load(std::string(R"({"kernel":)") + c.kernel + "}");
        Outcome probe = qv.probe(c.call);
        // The return code of the library is printed and does not become the exit status: an answer
        // of rc=40 still ends the probe with 0.
        EXPECT_EQ(probe.status, 0) << probe.err;
        EXPECT_EQ(probe.out, std::string(c.answer) + "\n");
        EXPECT_EQ(qv.file("qvsim.log"), std::string(c.log) + "\n");
    }
}

TEST(StatusQuery, ScriptPlaysInCallOrderSharedByBothFormsAndItsLastEntryHolds) {
    Subsystem qv;
    // Call by call: the first entry gives state 0, the second state 1 with rc 40, the third writes
    // nothing so the probe's own 7 remains, and the fourth gives state 2 for calls four to six.
    // The base state 9 never shows, since an entry is in force for every call.
    qv.load(R"({"kernel":{"state":9,"rc":0},
                "kernel_script":[{"state":0},{"state":1,"rc":40},{"fill":false},{"state":2}]})");
    // The two forms are mixed on purpose. If each kept its own position, the second call, the
    // first of the 16-bit form, would play the first entry and print rc=0 status=0.
    Outcome probe = qv.probe({"status32", "9", "7", "status16", "9", "7", "status32", "9", "7",
                              "status32", "9", "7", "status16", "9", "7", "status32", "9", "7"});
    EXPECT_EQ(probe.out, "status32 rc=0 state=0\n"
                         "status16 rc=40 status=1\n"
                         "status32 rc=0 state=7\n"
                         "status32 rc=0 state=2\n"
                         "status16 rc=0 status=2\n"
                         "status32 rc=0 state=2\n");
    // Each process starts the script afresh.
    EXPECT_EQ(qv.probe({"status32", "9", "7"}).out, "status32 rc=0 state=0\n");
}

// --- The services query ----------------------------------------------------------------------

_QVK3270QSERV session_3270(std::string_view name, char letter, uint16_t type,
                           std::string_view comment, uint16_t status) {
    // Builds the record a services reply should contain, zeroed wherever no argument sets it. The
    // tests compare the hex of the entire struct, so the zero padding after SessionName and
    // Comment is part of what they check.
    _QVK3270QSERV entry{};
    copy_field(entry.SessionName, sizeof entry.SessionName, name);
    entry.ShortSessionID = static_cast<unsigned char>(letter);
    entry.SessionType = type;
    copy_field(entry.Comment, sizeof entry.Comment, comment);
    entry.Status = status;
    return entry;
}

TEST(ServicesQuery, FillsAtMostTheCapacityWithTheRecordsBytes) {
    Subsystem qv;
    // The second session gives nothing but its letter, so its record shows the defaults: empty
    // texts and zero numbers. "NET.HOST.NAME.XYZ" fills its 17 bytes completely and must come back
    // without a terminator.
    qv.load(R"({"sessions_3270":[
                  {"SessionName":"LU3270A","ShortSessionID":"A","SessionType":258,
                   "Comment":"first \u00e9","Status":772},
                  {"ShortSessionID":"b"}],
                "sessions_5250":[
                  {"SessionName":"S5250","ShortSessionID":"C","SessionType":1,"Comment":"c",
                   "Remote_LU_Name":"NET.HOST.NAME.XYZ","Mode_Name":"QPCSUPP",
                   "Workstation_ID":"WS0123456","HostType":513,"Status":65535}]})");
    auto first = session_3270("LU3270A", 'A', 258, "first \xe9", 772);
    auto second = session_3270("", 'b', 0, "", 0);
    _QVK5250QSERV third{};
    copy_field(third.SessionName, 8, "S5250");
    third.ShortSessionID = 'C';
    third.SessionType = 1;
    copy_field(third.Comment, 60, "c");
    copy_field(third.Remote_LU_Name, 17, "NET.HOST.NAME.XYZ");
    copy_field(third.Mode_Name, 8, "QPCSUPP");
    copy_field(third.Workstation_ID, 10, "WS0123456");
    third.HostType = 513;
    third.Status = 65535;
    // The probe prints one record more than the capacity it passes, which exposes a write past the
    // end. Capacity 26 with two sessions gives 2 filled and 25 spare records, 27 in all; capacity
    // 0 still gives one spare record.
    const std::string spare3270 = repeat(UNTOUCHED, sizeof(_QVK3270QSERV));
    const std::string spare5250 = repeat(UNTOUCHED, sizeof(_QVK5250QSERV));

    Outcome probe = qv.probe({"services", "13", "26", "services", "13", "1", "services", "13", "0",
                              "services", "14", "26"});
    auto answers = lines(probe.out);
    // ASSERT and not EXPECT: the answers are indexed below, so the test has to stop when there are
    // fewer than four.
    ASSERT_EQ(answers.size(), 4u) << probe.out << probe.err;
    EXPECT_EQ(answers[0], "services rc=0 count=2 entries=" + hex(&first, sizeof first) +
                              hex(&second, sizeof second) + repeat(spare3270, 25));
    EXPECT_EQ(answers[1], "services rc=0 count=1 entries=" + hex(&first, sizeof first) + spare3270);
    EXPECT_EQ(answers[2], "services rc=0 count=0 entries=" + spare3270);
    EXPECT_EQ(answers[3],
              "services rc=0 count=1 entries=" + hex(&third, sizeof third) + repeat(spare5250, 26));
    // In the log the first count is the capacity passed in and the last one is the number of
    // records filled. Capacity 1 with two sessions in the state answers rc=0 count=1: neither the
    // code nor the count tells the caller that a session was left out.
    EXPECT_EQ(qv.file("qvsim.log"),
              "QVKQUERYSERVICES kind=13 level=2 reserved=0 count=26 -> rc=0 count=2\n"
              "QVKQUERYSERVICES kind=13 level=2 reserved=0 count=1 -> rc=0 count=1\n"
              "QVKQUERYSERVICES kind=13 level=2 reserved=0 count=0 -> rc=0 count=0\n"
              "QVKQUERYSERVICES kind=14 level=2 reserved=0 count=26 -> rc=0 count=1\n");
}

TEST(ServicesQuery, AFailingResultOrAnUnknownKindFillsNothing) {
    Subsystem qv;
    // A session is present in both states, so count=0 and the untouched records come from the
    // failure and not from an empty list. Capacity 2 plus the probe's extra record makes the 3
    // spare ones.
    qv.load(R"({"services_rc":5,"sessions_3270":[{"ShortSessionID":"A"}]})");
    const std::string spare = repeat(UNTOUCHED, sizeof(_QVK3270QSERV));
    EXPECT_EQ(qv.probe({"services", "13", "2"}).out,
              "services rc=5 count=0 entries=" + repeat(spare, 3) + "\n");
    // This state has no services_rc, so the rc=1 that follows comes from the unknown kind 15
    // alone.
    qv.load(R"({"sessions_3270":[{"ShortSessionID":"A"}]})");
    EXPECT_EQ(qv.probe({"services", "15", "2"}).out,
              "services rc=1 count=0 entries=" + repeat(spare, 3) + "\n");
}

TEST(ServicesQuery, ScriptsPlayPerKindAndTheLastEntryHolds) {
    Subsystem qv;
    // An entry with an empty list, one with a failing code and one that sets nothing are three
    // different things: the last falls back to the sessions_3270 of the base state. The 5250
    // script has no base list behind it.
    qv.load(R"({"sessions_3270":[{"ShortSessionID":"A"}],
                "sessions_3270_script":[{"sessions":[]},{"rc":9},{}],
                "sessions_5250_script":[{"sessions":[{"ShortSessionID":"B"},{"ShortSessionID":"C"}]},
                                        {"sessions":[]}]})");
    std::string counts;
    // The kinds alternate to show that each has its own position. With one shared position the
    // second call, the first for kind 14, would play the second 5250 entry and answer 0/0 instead
    // of 0/2.
    Outcome probe =
        qv.probe({"services", "13", "26", "services", "14", "26", "services", "13", "26",
                  "services", "14", "26", "services", "13", "26", "services", "13", "26",
                  "services", "14", "26"});
    for (const auto &line : lines(probe.out))
        counts += fields(line)["rc"] + "/" + fields(line)["count"] + " ";
    // 3270: empty, rc 9, the base list (held); 5250: two sessions, then empty (held).
    EXPECT_EQ(counts, "0/0 0/2 9/0 0/0 0/1 0/1 0/0 ");
}

// --- The display verbs -----------------------------------------------------------------------

TEST(DisplayVerb, WritesTheLinkSectionAtTheStartOfTheBuffer) {
    Subsystem qv;
    // Both lengths differ from the defaults of 8 and 160, so a library that ignored them would put
    // the entries in the wrong places. "copies":2 turns into two equal entries in a row, which
    // makes three entries from two descriptions.
    qv.load(R"({"links":{"header_length":12,"entry_length":150,"entries":[
                  {"link_name":"LINK01","link_kind":6,"session_count":4,
                   "partner_name":"NET.PARTNER1.ABCD","partner_tag":7,"repeat_flag":1},
                  {"link_name":"DLUSVR","session_count":65535,"copies":2}]}})");
    std::string section = link_section(12, 150,
                                       {make_link("LINK01", 6, 4, "NET.PARTNER1.ABCD", 7, 1, 150),
                                        make_link("DLUSVR", 0, 65535, "", 0, 0, 150),
                                        make_link("DLUSVR", 0, 65535, "", 0, 0, 150)});
    // Both entry points take the same block and must give the same reply to the same request.
    for (const char *entry : {"appc", "mgtverb"}) {
        SCOPED_TRACE(entry);
        // The words after the entry point are the operation code, the index of the section asked
        // for and the length of the buffer offered.
        Outcome probe = qv.probe({entry, "0x1B", "5", "65530"});
        auto answer = fields(probe.out);
        EXPECT_EQ(answer["primary"], "0x0000");
        EXPECT_EQ(answer["secondary"], "0x00000000");
        EXPECT_EQ(answer["needed"], std::to_string(12 + 3 * 150));
        EXPECT_EQ(answer["pointers"], pointers(5, "+0"));
        // The probe prints as many bytes as the reply says it needs, at most the buffer's length:
        // here 462 of the 65530 offered. That is why the whole field can be compared with the
        // section alone.
        EXPECT_EQ(answer["buffer"], hex(section));
    }
}

TEST(DisplayVerb, ShortBufferReplyWhenTheSectionDoesNotFitAndNothingPastTheBuffer) {
    Subsystem qv;
    qv.load(R"({"links":{"entries":[{"link_name":"A"},{"link_name":"B"}]}})");
    // The state names no lengths, so the defaults apply: a header of 8 and two entries of 160 make
    // 328 bytes. The cases then offer exactly that, one byte less, and nothing.
    const uint32_t size = 8 + 2 * 160;
    std::string section = link_section(
        8, 160, {make_link("A", 0, 0, "", 0, 0, 160), make_link("B", 0, 0, "", 0, 0, 160)});
    struct Case {
        uint32_t length;
        const char *primary;
        const char *secondary;
        std::string pointers;
        std::string buffer;
    } const cases[] = {
        {size, "0x0000", "0x00000000", pointers(5, "+0"), hex(section)},
        {size - 1, "0x0200", "0xB4010000", pointers(5, "0"), repeat(UNTOUCHED, size - 1)},
        {0, "0x0200", "0xB4010000", pointers(5, "0"), ""},
    };
    // Offering 328 bytes is enough and 327 is not. A section that does not fit is not written in
    // part: the 327 bytes stay untouched and the pointer stays null, but needed still says 328 so
    // the caller can come back with a buffer that large.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        auto answer = fields(qv.probe({"appc", "0x1B", "5", std::to_string(c.length)}).out);
        EXPECT_EQ(answer["primary"], c.primary);
        EXPECT_EQ(answer["secondary"], c.secondary);
        EXPECT_EQ(answer["needed"], std::to_string(size));
        EXPECT_EQ(answer["pointers"], c.pointers);
        EXPECT_EQ(answer["buffer"], c.buffer);
        EXPECT_EQ(answer["overrun"], "0");
    }
}

TEST(DisplayVerb, EverySectionButTheLinkSectionIsEmpty) {
    Subsystem qv;
    qv.load(R"({"links":{"entries":[{"link_name":"A"}]}})");
    // A header and no entries: the length 8 in little-endian order, then a count of zero. It is 8
    // bytes long, which is the value expected in needed.
    const std::string empty = "0800000000000000";
    // The state does hold a link, so a link showing up in another section would be noticed. The
    // rows take the first and last section of both operation codes, 18 sections for 0x1B and 6 for
    // 0x3C, plus one from the middle.
    struct Case {
        const char *opcode;
        int section;
        int sections;
    } const cases[] = {
        {"0x1B", 0, 18}, {"0x1B", 8, 18}, {"0x1B", 17, 18}, {"0x3C", 0, 6}, {"0x3C", 5, 6}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.opcode) + " " + std::to_string(c.section));
        auto answer = fields(qv.probe({"appc", c.opcode, std::to_string(c.section), "100"}).out);
        EXPECT_EQ(answer["primary"], "0x0000");
        EXPECT_EQ(answer["needed"], "8");
        EXPECT_EQ(answer["pointers"], pointers(c.section, "+0", c.sections));
        EXPECT_EQ(answer["buffer"], empty);
    }
}

TEST(DisplayVerb, UnknownOperationCodeFails) {
    // Nothing is loaded, so the state is the one the fixture starts with; the failure comes from
    // the operation code 0x1C alone. The sections are left unfilled: all 18 pointers stay null.
    Subsystem qv;
    auto answer = fields(qv.probe({"appc", "0x1C", "5", "100"}).out);
    EXPECT_EQ(answer["primary"], "0x0001");
    EXPECT_EQ(answer["pointers"], pointers(5, "0"));
    EXPECT_EQ(answer["buffer"], "");
}

TEST(DisplayVerb, CallLogHoldsTheBlockAsIssued) {
    Subsystem qv;
    qv.load(R"({"links":{"entries":[{"link_name":"A"}]}})");
    // The second call asks for an empty section with only 4 bytes of buffer. Even a header alone
    // needs 8, so the log shows the short buffer codes with needed=8 beside the success of the
    // first call.
    Outcome probe = qv.probe({"appc", "0x1B", "5", "65530", "mgtverb", "0x3C", "2", "4"});
    auto answers = lines(probe.out);
    ASSERT_EQ(answers.size(), 2u) << probe.out << probe.err;
    std::string issued = fields(answers[0])["issued"];
    // The block of the tallies' selector 5: opcode, fixed length, buffer length, section count
    // and request byte 5; the address is the probe's buffer.
    ASSERT_EQ(issued.size(), 272u);
    // The fields are little-endian: FAFF0000 is 0x0000FFFA, the 65530 passed above, and 40000000
    // is 64. The 56 hex digits compared here are the first 28 bytes of the block.
    EXPECT_EQ(issued.substr(0, 56), "1B00" + repeat("00", 18) + "40000000" + "FAFF0000");
    // Digits 56 to 63 are skipped, being the buffer address, which can differ on every run. From
    // digit 64 on 104 bytes are compared, which with the 28 before and the 4 skipped make the 136
    // bytes, 272 digits, asserted above.
    EXPECT_EQ(issued.substr(64), "12000000" + repeat("00", 13) + "01" + repeat("00", 86));
    auto log = lines(qv.file("qvsim.log"));
    ASSERT_EQ(log.size(), 2u);
    // The probe saves the block before the call and prints it as issued. Finding those digits in
    // the log means the block was recorded before the reply was written into it. One entry needs 8
    // + 160 = 168 bytes.
    EXPECT_EQ(log[0], "APPC vcb=" + issued + " -> primary=0x0000 secondary=0x00000000 needed=168");
    EXPECT_EQ(log[1], "MGTVERB vcb=" + fields(answers[1])["issued"] +
                          " -> primary=0x0200 secondary=0xB4010000 needed=8");
}

TEST(DisplayVerb, RegrowthSequenceShortReplyThenTheLargerBufferIsAnswered) {
    Subsystem qv;
    // 512 is 0x0200 and 3019964416 is 0xB4010000, the codes of a short buffer. The script imposes
    // them although 168 bytes would fit in the buffer offered. The first entry leaves the pointer
    // null, the second sets it in spite of the failing code, and the empty third one gives the
    // ordinary reply.
    qv.load(R"({"links":{"entries":[{"link_name":"A","session_count":3}]},
                "display_script":[{"primary_rc":512,"secondary_rc":3019964416,
                                   "needed_length":70000,"section":"null"},
                                  {"primary_rc":512,"secondary_rc":3019964416,
                                   "needed_length":80000},
                                  {}]})");
    std::string section = link_section(8, 160, {make_link("A", 0, 3, "", 0, 0, 160)});
    // The lengths follow what a growing caller does: 65530 is told 70000, 70000 is told 80000, and
    // 80000 is answered. All four calls must share one process, or each would get the first entry
    // again.
    Outcome probe = qv.probe({"appc", "0x1B", "5", "65530", "appc", "0x1B", "5", "70000", "appc",
                              "0x1B", "5", "80000", "appc", "0x1B", "5", "80000"});
    auto answers = lines(probe.out);
    ASSERT_EQ(answers.size(), 4u) << probe.out << probe.err;
    struct Expected {
        const char *primary;
        const char *needed;
        std::string pointers;
    } const expected[] = {
        {"0x0200", "70000", pointers(5, "0")},
        {"0x0200", "80000", pointers(5, "+0")},
        {"0x0000", "168", pointers(5, "+0")},
        {"0x0000", "168", pointers(5, "+0")}, // the last entry holds
    };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto answer = fields(answers[i]);
        EXPECT_EQ(answer["primary"], expected[i].primary);
        EXPECT_EQ(answer["needed"], expected[i].needed);
        EXPECT_EQ(answer["pointers"], expected[i].pointers);
    }
    EXPECT_EQ(fields(answers[0])["secondary"], "0xB4010000");
    EXPECT_EQ(fields(answers[3])["buffer"], hex(section));
}

TEST(DisplayVerb, AppcAndMgtverbShareOneScriptCounter) {
    Subsystem qv;
    qv.load(R"({"display_script":[{"reply_info":1},{"reply_info":2},{"reply_info":3}]})");
    // Entry points, operation codes and sections are all mixed, yet the position moves by one per
    // call: 1, 2, 3 and then the held 3. With a position for each entry point the result would be
    // 1122.
    Outcome probe = qv.probe({"appc", "0x1B", "5", "100", "mgtverb", "0x1B", "8", "100", "appc",
                              "0x3C", "1", "100", "mgtverb", "0x1B", "8", "100"});
    std::string infos;
    for (const auto &line : lines(probe.out))
        infos += fields(line)["info"];
    EXPECT_EQ(infos, "1233");
}

TEST(DisplayVerb, RawRepliesOfAnyShapeStayInsideTheBuffer) {
    Subsystem qv;
    // needed is the end of the raw bytes, offset plus length: 4 + 4 = 8, 2 + 8 = 10 and 100 + 1 =
    // 101. An offset beyond the buffer writes nothing, yet the pointer still reports it.
    // pointer_offset moves the pointer alone, so the empty section stays at the start, and
    // needed_length changes only the number, which is why just 3 bytes are printed.
    struct Case {
        const char *step;
        const char *length;
        std::string pointers;
        std::string needed;
        std::string buffer;
    } const cases[] = {
        {R"({"raw":"DEADBEEF","offset":4})", "16", pointers(5, "+4"), "8", "EEEEEEEEDEADBEEF"},
        // Cut at buffer_length, whatever the script asks for.
        {R"({"raw":"0102030405060708","offset":2})", "6", pointers(5, "+2"), "10", "EEEE01020304"},
        {R"({"raw":"01","offset":100})", "6", pointers(5, "+100"), "101", repeat(UNTOUCHED, 6)},
        {R"({"pointer_offset":100000})", "400", pointers(5, "+100000"), "8", "0800000000000000"},
        {R"({"pointer_offset":-16})", "400", pointers(5, "+-16"), "8", "0800000000000000"},
        {R"({"section":"null","needed_length":3})", "400", pointers(5, "0"), "3", "080000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        // The directory is reused, but every case loads its own script and starts a new probe, so
        // the single entry is played from the beginning each time.
        qv.load(std::string(R"({"display_script":[)") + c.step + "]}");
        auto answer = fields(qv.probe({"appc", "0x1B", "5", c.length}).out);
        EXPECT_EQ(answer["primary"], "0x0000");
        EXPECT_EQ(answer["pointers"], c.pointers);
        EXPECT_EQ(answer["needed"], c.needed);
        EXPECT_EQ(answer["buffer"], c.buffer);
        EXPECT_EQ(answer["overrun"], "0");
    }
}

// --- A subsystem that is not there -----------------------------------------------------------

TEST(MissingState, AnswersAsASubsystemThatIsNotThere) {
    const std::vector<std::string> calls = {"status32", "9",       "7",    "status16", "9",    "7",
                                            "services", "13",      "2",    "appc",     "0x1B", "5",
                                            "100",      "mgtverb", "0x1B", "8",        "100"};
    const std::string spare = repeat(UNTOUCHED, sizeof(_QVK3270QSERV));
    const std::string expected = "status32 rc=37 state=7\n"
                                 "status16 rc=37 status=7\n"
                                 "services rc=37 count=0 entries=" +
                                 repeat(spare, 3) + "\n";
    // One bad value or one unknown key discards the state as a whole. The last two rows have
    // something wrong only inside "kernel", yet the services query and the verbs must answer as if
    // there were no file.
    struct Case {
        const char *name;
        const char *state; // nullptr: no state file
        bool set_qvpath;
    } const cases[] = {
        {"QVPATH unset", nullptr, false},
        {"no state file", nullptr, true},
        {"not JSON", "{\"kernel\":", true},
        {"not an object", "[]", true},
        {"a value out of range", R"({"kernel":{"state":-1}})", true},
        {"an unknown key", R"({"kernel":{"state":2,"color":1}})", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::Scratch scratch;
        if (c.state)
            qvtest::write_file(scratch / "qvsim.json", c.state);
        qvtest::Options options;
        if (c.set_qvpath)
            options.env = {{"QVPATH", scratch.path().string()}};
        else
            options.unset = {"QVPATH"};
        Outcome probe = qvtest::run("qvprobe", calls, options);
        EXPECT_EQ(probe.status, 0) << probe.err;
        auto answers = lines(probe.out);
        ASSERT_EQ(answers.size(), 5u) << probe.out;
        // rc=37 fills nothing: the status variables keep the 7 they had before the call and all
        // three records of the services buffer stay untouched.
        EXPECT_EQ(answers[0] + "\n" + answers[1] + "\n" + answers[2] + "\n", expected);
        for (int verb : {3, 4}) {
            EXPECT_EQ(fields(answers[verb])["primary"], "0x04F0");
            EXPECT_EQ(fields(answers[verb])["buffer"], "");
        }
        // Logged in an existing directory even without a state; nothing anywhere without QVPATH.
        bool logged = std::filesystem::exists(scratch / "qvsim.log");
        EXPECT_EQ(logged, c.set_qvpath);
        // The log is read only when it exists; without QVPATH the empty text stands for it and
        // gives zero lines.
        auto log = lines(logged ? qvtest::read_file(scratch / "qvsim.log") : "");
        EXPECT_EQ(log.size(), c.set_qvpath ? 5u : 0u);
        if (c.set_qvpath) {
            // Compared from the arrow on, because the part before it holds the block with the
            // buffer address of this run.
            EXPECT_EQ(log[4].substr(log[4].find(" -> ")),
                      " -> primary=0x04F0 secondary=0x00000000 needed=0");
        }
    }
}

// --- qvsim -----------------------------------------------------------------------------------

TEST(Qvsim, InitCreatesTheDirectoryWithAFreshState) {
    qvtest::Scratch scratch;
    // Neither "deep" nor "qv" exists yet, so init has to create the parent directory as well.
    std::string dir = scratch / "deep/qv";
    Outcome init = qvtest::run("qvsim", {"--dir", dir, "init"});
    ASSERT_EQ(init.status, 0) << init.err;
    EXPECT_EQ(init.out, "");
    EXPECT_EQ(qvtest::read_file(dir + "/MSGCON.TXT"), "Message Console\r\n");
    EXPECT_EQ(qvtest::read_file(dir + "/console.txt"), "");
    EXPECT_EQ(qvtest::read_file(dir + "/qvsim.log"), "");
    qvtest::Options options;
    options.env = {{"QVPATH", dir}};
    // Both queries answer rc=0, which sets an initialised but empty state apart from a missing
    // one, where they answer rc=37. This call also puts two lines into the log, which the second
    // init below has to remove.
    EXPECT_EQ(qvtest::run("qvprobe", {"status32", "9", "7", "services", "13", "0"}, options).out,
              "status32 rc=0 state=0\nservices rc=0 count=0 entries=" +
                  repeat(UNTOUCHED, sizeof(_QVK3270QSERV)) + "\n");

    // A second init starts over: title, console and log.
    qvtest::write_file(dir + "/console.txt", "old\n");
    // Moves the state away from its default first; otherwise the state=0 expected after the second
    // init would prove nothing.
    ASSERT_EQ(qvtest::run("qvsim", {"--dir", dir, "kernel", "2"}).status, 0);
    ASSERT_EQ(qvtest::run("qvsim", {"--dir", dir, "init", "--title", "Konsole \xe9"}).status, 0);
    EXPECT_EQ(qvtest::read_file(dir + "/MSGCON.TXT"), "Konsole \xe9\r\n");
    EXPECT_EQ(qvtest::read_file(dir + "/console.txt"), "");
    EXPECT_EQ(qvtest::read_file(dir + "/qvsim.log"), "");
    EXPECT_EQ(qvtest::run("qvprobe", {"status32", "9", "7"}, options).out,
              "status32 rc=0 state=0\n");
}

TEST(Qvsim, CommandsChangeWhatTheLibrariesAnswer) {
    Subsystem qv;
    // The steps build on each other in one directory, so their order matters. The second step
    // expects rc=0, hence "kernel 1" does not keep the rc 40 of the first. The patch sets fill
    // back to true, which ends the effect of --untouched, and "session remove" finds the session
    // by its letter.
    struct Step {
        std::vector<std::string> command;
        std::vector<std::string> call;
        const char *answer; // the probe's line up to the first blank after rc, count or primary
    } const steps[] = {
        {{"kernel", "2", "--rc", "40"}, {"status32", "9", "7"}, "status32 rc=40 state=2"},
        {{"kernel", "1", "--untouched"}, {"status32", "9", "7"}, "status32 rc=0 state=7"},
        {{"patch", R"({"kernel":{"state":11,"fill":true}})"},
         {"status16", "9", "7"},
         "status16 rc=0 status=11"},
        {{"session", "add", "3270", "A", "--name", "LU1", "--comment", "c", "--status", "3"},
         {"services", "13", "0"},
         "services rc=0 count=0"},
        {{"session", "add", "5250", "b"}, {"services", "14", "5"}, "services rc=0 count=1"},
        {{"session", "remove", "b"}, {"services", "14", "5"}, "services rc=0 count=0"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.command[0]);
        Outcome changed = qv.qvsim(step.command);
        ASSERT_EQ(changed.status, 0) << changed.err;
        // A command that succeeds is silent on both streams; joining them checks this in one go.
        EXPECT_EQ(changed.out + changed.err, "");
        std::string out = qv.probe(step.call).out;
        // Only the beginning is compared, since a services line goes on with the hex of its
        // records.
        EXPECT_EQ(out.substr(0, std::strlen(step.answer)), step.answer) << out;
    }
    // The 3270 session of the fourth step must have outlived the adding and removing of the 5250
    // one. Capacity 1 prints its record and one spare.
    auto session = session_3270("LU1", 'A', 0, "c", 3);
    EXPECT_EQ(qv.probe({"services", "13", "1"}).out,
              "services rc=0 count=1 entries=" + hex(&session, sizeof session) +
                  repeat(UNTOUCHED, sizeof session) + "\n");

    ASSERT_EQ(qv.qvsim({"link", "add", "LINK01", "--sessions", "4", "--partner", "NET.P", "--kind",
                        "6", "--tag", "2", "--repeat", "--copies", "2"})
                  .status,
              0);
    ASSERT_EQ(qv.qvsim({"link", "add", "L2"}).status, 0);
    auto linked = make_link("LINK01", 6, 4, "NET.P", 2, 1, 160);
    // --copies 2 writes the first link twice, then L2 follows with all defaults, in the order they
    // were added. 8 + 3 * 160 = 488 bytes fit in the 1000 offered.
    EXPECT_EQ(fields(qv.probe({"appc", "0x1B", "5", "1000"}).out)["buffer"],
              hex(link_section(8, 160, {linked, linked, make_link("L2", 0, 0, "", 0, 0, 160)})));
    ASSERT_EQ(qv.qvsim({"link", "clear"}).status, 0);
    EXPECT_EQ(fields(qv.probe({"appc", "0x1B", "5", "1000"}).out)["buffer"],
              hex(link_section(8, 160, {})));
}

// The kernel's state as the tools print it sets the state it stands for: qvstat's words and
// svcboard's labels, letter case ignored, beside the numbers.
TEST(Qvsim, KernelTakesTheWordsTheToolsPrint) {
    Subsystem qv;
    // The spelling of these words is part of the test: "UNKONWN" must be taken as state 12 just
    // like "unknown", and "Not configured" with a blank just like the form with an underscore.
    const std::pair<const char *, const char *> rows[] = {
        {"stopped", "state=0"},        {"STOPPED", "state=0"},
        {"changing", "state=1"},       {"started", "state=2"},
        {"STARTED", "state=2"},        {"not_configured", "state=5"},
        {"Not configured", "state=5"}, {"unknown", "state=12"},
        {"UNKONWN", "state=12"},       {"7", "state=7"},
    };
    for (const auto &[word, state] : rows) {
        Outcome set = qv.qvsim({"kernel", word});
        ASSERT_EQ(set.status, 0) << word << ": " << set.err;
        EXPECT_EQ(qv.probe({"status32", "9", "7"}).out,
                  std::string("status32 rc=0 ") + state + "\n")
            << word;
    }
    // The word must match in full: a beginning of a known word, a trailing blank and the empty
    // string are all refused. The message quotes the argument unchanged, so the blank in "started
    // " can be seen.
    for (const char *wrong : {"start", "not", "started ", ""}) {
        Outcome refused = qv.qvsim({"kernel", wrong});
        EXPECT_EQ(refused.status, 2) << wrong;
        EXPECT_EQ(refused.err,
                  std::string("qvsim: kernel: expected a state 0..4294967295 or one of "
                              "stopped, changing, started, not_configured, unknown; "
                              "got \"") +
                      wrong + "\"\n");
    }
}

TEST(Qvsim, ShowPrintsTheStateThatLoadTakes) {
    Subsystem qv;
    ASSERT_EQ(qv.qvsim({"kernel", "2"}).status, 0);
    ASSERT_EQ(qv.qvsim({"session", "add", "3270", "\xe9"}).status, 0);
    Outcome shown = qv.qvsim({"show"});
    ASSERT_EQ(shown.status, 0);
    // The letter was given as the single byte E9 and is shown as C3 A9, because the JSON text is
    // UTF-8 while arguments and records hold one byte for each character.
    EXPECT_NE(shown.out.find("\"ShortSessionID\": \"\xc3\xa9\""), std::string::npos) << shown.out;
    // What show prints loads back into the same state.
    std::string before = qv.file("qvsim.json");
    // Changes the state between show and load. Without this step the comparison below would hold
    // even if load did nothing.
    ASSERT_EQ(qv.qvsim({"kernel", "0"}).status, 0);
    qv.load(shown.out);
    // The file is compared byte for byte, so what is stored depends only on the state and not on
    // whether commands or a load produced it.
    EXPECT_EQ(qv.file("qvsim.json"), before);
    EXPECT_EQ(qv.qvsim({"show"}).out, shown.out);
    qvtest::write_file(qv.scratch() / "state.json", R"({"kernel":{"state":3}})");
    ASSERT_EQ(qv.qvsim({"load", qv.scratch() / "state.json"}).status, 0);
    EXPECT_EQ(qv.probe({"status32", "9", "7"}).out, "status32 rc=0 state=3\n");
}

TEST(Qvsim, ConsoleAndLogCommands) {
    Subsystem qv;
    // Each argument becomes one line, and the empty one becomes an empty line and is not skipped.
    ASSERT_EQ(qv.qvsim({"console", "add", "alpha", "", "gamma \xe9"}).status, 0);
    // The explicit length 14 carries the text past its zero byte, where a plain literal would end.
    // The raw form must store the bytes as they come and add no newline, so the file has 15 bytes
    // of added lines and 14 raw ones, 29 in all.
    ASSERT_EQ(qv.qvsim({"console", "raw"}, std::string("raw\r\nbytes\0end", 14)).status, 0);
    EXPECT_EQ(qv.file("console.txt"), std::string("alpha\n\ngamma \xe9\nraw\r\nbytes\0end", 29));
    ASSERT_EQ(qv.qvsim({"console", "clear"}).status, 0);
    EXPECT_EQ(qv.file("console.txt"), "");

    qv.probe({"status32", "9", "7"});
    const std::string logged =
        "QVKQUERYSTATUS32 service=9 name=202020202020202000 -> rc=0 state=0\n";
    EXPECT_EQ(qv.qvsim({"log"}).out, logged);
    // Clearing also prints what it removes, so a caller can collect the log piece by piece without
    // a second command in between.
    Outcome cleared = qv.qvsim({"log", "--clear"});
    EXPECT_EQ(cleared.status, 0);
    EXPECT_EQ(cleared.out, logged);
    EXPECT_EQ(qv.qvsim({"log"}).out, "");
    // A library must be able to go on logging after a clear, and the new line must be the only
    // one.
    qv.probe({"status16", "9", "7"});
    EXPECT_EQ(qv.qvsim({"log"}).out,
              "QVKQUERYSTATUS service=9 name=202020202020202000 -> rc=0 status=0\n");
}

TEST(Qvsim, HelpListsTheCommands) {
    Outcome help = qvtest::run("qvsim", {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    for (const char *command :
         {"init", "show", "load", "patch", "kernel", "session add", "session remove", "link add",
          "link clear", "console add", "console raw", "console clear", "log [--clear]"})
        EXPECT_NE(help.out.find(command), std::string::npos) << command;
}

// Usage and version on standard output with exit 0, before anything else is looked at: no
// QVPATH, no desktop. The console's own argument "." still starts the console (it fails here,
// for want of QVPATH).
TEST(SimPrograms, AnswerHelpAndVersion) {
    struct Case {
        const char *program;
        std::vector<std::string> args;
        std::string out_starts; // empty: out must be empty
        int status;
    } const cases[] = {
        {"qvsim", {"--version"}, "qvsim " QV_VERSION "\n", 0},
        {"MSGVIEW.EXE", {"--help"}, "usage: MSGVIEW.EXE [.]\n", 0},
        {"MSGVIEW.EXE", {"--version"}, "MSGVIEW.EXE " QV_VERSION "\n", 0},
        {"MSGVIEW.EXE", {"."}, "", 1},
    };
    for (const auto &c : cases) {
        qvtest::Options options;
        options.unset = {"QVPATH", "QVDESKTOP"};
        Outcome run = qvtest::run(c.program, c.args, options);
        EXPECT_EQ(run.status, c.status) << c.program << " " << c.args[0];
        // An empty expectation needs its own branch: comparing the first zero characters would
        // accept any output.
        if (c.out_starts.empty()) {
            EXPECT_EQ(run.out, "") << c.program << " " << c.args[0];
        } else {
            EXPECT_EQ(run.out.substr(0, c.out_starts.size()), c.out_starts) << c.program;
        }
        // Standard error has to be empty only for the rows that succeed; for the console that
        // fails it is left open what is written there.
        if (c.status == 0) {
            EXPECT_EQ(run.err, "") << c.program << " " << c.args[0];
        }
    }
}

TEST(Qvsim, BadInputIsOneLineExitTwoAndChangesNothing) {
    // One character more than the 60 a session's Comment holds.
    const std::string long61(61, 'x');
    // Most limits are tried one step beyond: 9 characters for a name of 8, 18 for a partner of 17,
    // 11 for a workstation of 10, 65536 for 16 bits, 256 for 8 bits and 4294967296 for 32 bits.
    // 65535 copies and one more entry make 65536, too many for the 16-bit count of the section
    // header. input is what the command gets on standard input, which "load -" reads.
    struct Case {
        std::vector<std::string> args;
        std::string input;
    } const cases[] = {
        {{}, ""},
        {{"frobnicate"}, ""},
        {{"--dir"}, ""},
        {{"show", "extra"}, ""},
        {{"kernel"}, ""},
        {{"kernel", "two"}, ""},
        {{"kernel", "-1"}, ""},
        {{"kernel", "4294967296"}, ""},
        {{"kernel", "2", "--rc"}, ""},
        {{"kernel", "2", "--rc", "0x10"}, ""},
        {{"kernel", "2", "--colour", "red"}, ""},
        {{"kernel", "2", "3"}, ""},
        {{"session", "add", "3270", "AB"}, ""},
        {{"session", "add", "3270", ""}, ""},
        {{"session", "add", "3271", "A"}, ""},
        {{"session", "add", "3270", "Q"}, ""}, // already there
        {{"session", "add", "3270", "A", "--name", "NINECHARS"}, ""},
        {{"session", "add", "3270", "A", "--comment", long61}, ""},
        {{"session", "add", "5250", "A", "--status", "65536"}, ""},
        {{"session", "remove", "Z"}, ""},
        {{"session", "remove"}, ""},
        {{"session"}, ""},
        {{"link", "add", "NINECHARS"}, ""},
        {{"link", "add", "L", "--partner", "EIGHTEEN.CHARS.XYZ"}, ""},
        {{"link", "add", "L", "--kind", "256"}, ""},
        {{"link", "add", "L", "--copies", "0"}, ""},
        {{"link", "add", "L", "--copies", "65535"}, ""}, // 65536 entries with the one there
        {{"link", "clear", "now"}, ""},
        {{"console", "add"}, ""},
        {{"console", "paint"}, ""},
        {{"log", "--all"}, ""},
        {{"init", "--title", "two\nlines"}, ""},
        {{"init", "extra"}, ""},
        {{"patch"}, ""},
        {{"patch", "{\"kernel\":"}, ""},
        {{"patch", "[1]"}, ""},
        {{"patch", R"({"kernel":{"state":"2"}})"}, ""},
        {{"patch", R"({"links":{"entries":{}}})"}, ""},
        {{"load", "/nonexistent/state.json"}, ""},
        {{"load", "-"}, "{"},
        {{"load", "-"}, ""},
        {{"load", "-"}, "[]"},
        {{"load", "-"}, R"({"kernal":{}})"},
        {{"load", "-"}, R"({"kernel":{"state":1.5}})"},
        {{"load", "-"}, R"({"kernel":{"state":2},"kernel_script":{}})"},
        {{"load", "-"}, R"({"kernel":{"fill":1}})"},
        {{"load", "-"}, R"({"kernel_script":[{"state":-2}]})"},
        {{"load", "-"}, R"({"services_rc":65536})"},
        {{"load", "-"}, R"({"sessions_3270":[{"SessionName":"NINECHARS"}]})"},
        {{"load", "-"}, R"({"sessions_3270":[{"ShortSessionID":"AB"}]})"},
        {{"load", "-"}, R"({"sessions_3270":[{"SessionName":"\u0100"}]})"},
        {{"load", "-"}, R"({"sessions_3270":[{"Remote_LU_Name":"X"}]})"},
        {{"load", "-"}, R"({"sessions_5250":[{"Workstation_ID":"ELEVENCHARS"}]})"},
        {{"load", "-"}, R"({"sessions_5250":[{"HostType":-1}]})"},
        {{"load", "-"}, R"({"sessions_3270_script":[{"sessions":[{"Status":65536}]}]})"},
        {{"load", "-"}, R"({"sessions_5250_script":[{"count":1}]})"},
        {{"load", "-"}, R"({"links":{"header_length":5}})"},
        {{"load", "-"}, R"({"links":{"entry_length":144}})"},
        {{"load", "-"}, R"({"links":{"entries":[{"link_kind":256}]}})"},
        {{"load", "-"}, R"({"links":{"entries":[{"copies":0}]}})"},
        {{"load", "-"}, R"({"links":{"entries":[{"copies":65535},{"copies":1}]}})"},
        {{"load", "-"}, R"({"links":{"header_length":4294967295,"entries":[{}]}})"},
        {{"load", "-"}, R"({"display_script":[{"primary_rc":65536}]})"},
        {{"load", "-"}, R"({"display_script":[{"section":"none"}]})"},
        {{"load", "-"}, R"({"display_script":[{"raw":"ABC"}]})"},
        {{"load", "-"}, R"({"display_script":[{"raw":"GG"}]})"},
        {{"load", "-"}, R"({"display_script":[{"offset":3}]})"},
        {{"load", "-"}, R"({"display_script":[{"section":"null","pointer_offset":3}]})"},
        {{"load", "-"}, R"({"display_script":[{"pointer_offset":4294967296}]})"},
    };
    // Some rows depend on this setup: adding session Q is wrong only because Q is there already,
    // and 65535 copies are too many only beside the link L. The non-default kernel state and the
    // console line make a reset visible as well.
    Subsystem qv;
    ASSERT_EQ(qv.qvsim({"kernel", "2"}).status, 0);
    ASSERT_EQ(qv.qvsim({"session", "add", "3270", "Q"}).status, 0);
    ASSERT_EQ(qv.qvsim({"link", "add", "L"}).status, 0);
    ASSERT_EQ(qv.qvsim({"console", "add", "kept"}).status, 0);
    const std::string state = qv.file("qvsim.json");
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &arg : c.args)
            shown += arg + " ";
        // Most rows share the command "load -", so the trace needs the input too to tell which one
        // failed.
        SCOPED_TRACE(shown + "<<< " + c.input);
        Outcome bad = qv.qvsim(c.args, c.input);
        // Exit 2 stands for input or a directory that cannot be used; a failed write of the output
        // ends with 1.
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(bad.out, "");
        EXPECT_EQ(bad.err.rfind("qvsim: ", 0), 0u) << bad.err;
        EXPECT_EQ(lines(bad.err).size(), 1u) << bad.err;
        EXPECT_EQ(bad.err.back(), '\n');
        // The console and title are compared after every case along with the state, so the first
        // command that changes anything is the one reported.
        EXPECT_EQ(qv.file("qvsim.json"), state);
        EXPECT_EQ(qv.file("console.txt"), "kept\n");
        EXPECT_EQ(qv.file("MSGCON.TXT"), "Message Console\r\n");
    }
}

TEST(Qvsim, NeedsADirectory) {
    qvtest::Scratch scratch;
    qvtest::Options unset;
    unset.unset = {"QVPATH"};
    Outcome none = qvtest::run("qvsim", {"show"}, unset);
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "qvsim: no directory: give --dir DIR or set QVPATH\n");
    for (const char *command : {"show", "kernel", "console", "log"}) {
        std::vector<std::string> args = {"--dir", scratch / "missing", command};
        // The command is completed with valid arguments, so that the missing directory is the only
        // thing left to complain about.
        if (std::string(command) == "kernel")
            args.push_back("2");
        if (std::string(command) == "console")
            args.insert(args.end(), {"add", "x"});
        Outcome missing = qvtest::run("qvsim", args);
        EXPECT_EQ(missing.status, 2) << command;
        EXPECT_EQ(lines(missing.err).size(), 1u) << missing.err;
        // Creating the directory is left to init; the other commands must not leave one behind
        // when they fail.
        EXPECT_FALSE(std::filesystem::exists(scratch / "missing")) << command;
    }
}

// --- Concurrency -----------------------------------------------------------------------------

// A state large enough that a reader catching a write half done would see broken JSON.
std::string big_state(uint32_t kernel_state, char letter) {
    // 400 sessions of 95 characters and their commas come to about 38 KB. States that differ only
    // in the letter and a one-digit kernel state have the same length, so a change between them
    // cannot be noticed by file size.
    std::string sessions;
    for (int i = 0; i < 400; ++i)
        sessions += std::string(i ? "," : "") + R"({"ShortSessionID":")" + letter +
                    R"(","Comment":")" + std::string(60, letter) + "\"}";
    return R"({"kernel":{"state":)" + std::to_string(kernel_state) + R"(},"sessions_3270":[)" +
           sessions + "]}";
}

TEST(Concurrency, AProgramNeverSeesAHalfWrittenState) {
    Subsystem qv;
    qvtest::write_file(qv.scratch() / "a.json", big_state(2, 'A'));
    qvtest::write_file(qv.scratch() / "b.json", big_state(0, 'B'));
    // Puts one of the two states in place before the writer starts; the fixture's own state would
    // otherwise answer the first calls, and nothing would tell it from the second one.
    qv.load(big_state(2, 'A'));
    qvtest::Options options;
    options.env = {{"QVPATH", qv.dir()}};
    // Swaps the two states without a pause for as long as both loads succeed; a failing load ends
    // the loop.
    std::string loop = "while :; do qvsim load '" + (qv.scratch() / "a.json") +
                       "' && qvsim load '" + (qv.scratch() / "b.json") + "' || exit 1; done";
    qvtest::Background writer("/bin/sh", {"-c", loop}, options);

    std::vector<std::string> calls;
    // 200 calls in each process give many chances to meet the writer in the middle of a change.
    for (int i = 0; i < 200; ++i)
        calls.insert(calls.end(), {"status32", "9", "7"});
    std::map<std::string, int> seen;
    // Probes until both states have been seen. If the writer never got going, only one state would
    // appear and the check of the lines below would pass without having tested anything.
    bool both = qvtest::eventually([&] {
        for (const auto &line : lines(qv.probe(calls).out))
            ++seen[line];
        return seen.size() >= 2 && seen.count("status32 rc=0 state=2") &&
               seen.count("status32 rc=0 state=0");
    });
    EXPECT_TRUE(both);
    // A half-written file would be refused as JSON and answered like a missing state, with rc=37,
    // which is neither of the two lines allowed here.
    for (const auto &[line, times] : seen)
        EXPECT_TRUE(line == "status32 rc=0 state=2" || line == "status32 rc=0 state=0")
            << line << " seen " << times << " times";
}

TEST(Concurrency, ConcurrentChangesAreNotLost) {
    Subsystem qv;
    qvtest::Options options;
    options.env = {{"QVPATH", qv.dir()}};
    // Each add reads the state, extends it and writes it back. Two processes doing so at once keep
    // all sessions only if the whole step is exclusive, otherwise one overwrites the addition of
    // the other. A single refused add makes the loop exit with 1.
    auto adder = [&](const char *letters) {
        return "for l in " + std::string(letters) +
               "; do qvsim session add 3270 $l || exit 1; done";
    };
    qvtest::Background first("/bin/sh", {"-c", adder("A B C D E F G H I J K L M")}, options);
    qvtest::Background second("/bin/sh", {"-c", adder("N O P Q R S T U V W X Y Z")}, options);
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
    // 13 letters from each loop and none in common make 26. The capacity must be no smaller,
    // because count is limited by it.
    EXPECT_EQ(fields(qv.probe({"services", "13", "26"}).out)["count"], "26");
}

TEST(Concurrency, LogClearLosesNoLineOfARunningProgram) {
    Subsystem qv;
    qvtest::Options options;
    options.env = {{"QVPATH", qv.dir()}};
    constexpr int calls = 60;
    qvtest::Background program(
        "/bin/sh",
        {"-c", "i=0; while [ $i -lt " + std::to_string(calls) +
                   " ]; do qvprobe status32 9 0 >/dev/null || exit 1; i=$((i+1)); done"},
        options);
    // Adds up the lines handed out by all the clears. A line lost between printing and emptying
    // makes the sum too small, and one handed out twice makes it too large.
    size_t taken = 0;
    // Clear while the calls are appended, then once more after the last one.
    auto running = [&] {
        // Zeroed because with WNOHANG waitid also succeeds when the child has not exited yet;
        // si_pid staying 0 is what marks it as still running. An error from waitid counts as not
        // running, so the loop ends.
        siginfo_t info{};
        // WNOWAIT leaves the child to Background to reap.
        return waitid(P_PID, static_cast<id_t>(program.pid()), &info,
                      WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    };
    while (running())
        taken += lines(qv.qvsim({"log", "--clear"}).out).size();
    // The program must have ended before the last clear; otherwise a line could be appended after
    // it and be missing from the sum.
    EXPECT_EQ(program.wait(), 0);
    taken += lines(qv.qvsim({"log", "--clear"}).out).size();
    EXPECT_EQ(taken, static_cast<size_t>(calls));
}

// --- The libraries' interface ----------------------------------------------------------------

TEST(Libraries, ExportTheirEntriesAlone) {
    // nm sorts by name, so the symbols are listed alphabetically. They are compared as a whole: an
    // extra export fails just as a missing one does.
    struct Case {
        const char *library; // also its soname
        const char *symbols;
    } const cases[] = {
        {"libkernqry.so.1", "QVKQUERYSERVICES\nQVKQUERYSTATUS\nQVKQUERYSTATUS32\n"},
        {"libappc.so.1", "APPC\n"},
        {"libmgtverb.so.1", "MGTVERB\n"},
        // The private core the three forward to: its own entries, none of the C++ runtime inside.
        {"libqvsimcore.so", "qvsim_services\nqvsim_status16\nqvsim_status32\nqvsim_verb\n"},
    };
    for (const auto &c : cases) {
        std::string path = std::string(QV_LIB_DIR) + "/" + c.library;
        Outcome symbols =
            qvtest::run("/usr/bin/nm", {"-D", "--defined-only", "--format=just-symbols", path});
        ASSERT_EQ(symbols.status, 0) << symbols.err;
        EXPECT_EQ(symbols.out, c.symbols) << c.library;
        // The closing bracket is part of the text looked for, so a longer soname that merely
        // begins with this name does not match.
        Outcome dynamic = qvtest::run("/usr/bin/readelf", {"-d", path});
        EXPECT_NE(dynamic.out.find("Library soname: [" + std::string(c.library) + "]"),
                  std::string::npos)
            << dynamic.out;
    }
}

TEST(Libraries, NeedLibcAlone) {
    // Skipped rather than loosened: the checks below accept exactly one needed library.
    if (QV_SANITIZED)
        GTEST_SKIP() << "sanitized libraries need the sanitizers' runtime too";
    // What crt files refer to weakly, bound to nothing when nothing provides it.
    const std::vector<std::string> hooks = {"_ITM_deregisterTMCloneTable",
                                            "_ITM_registerTMCloneTable", "__gmon_start__"};
    for (const char *library : {"libkernqry.so", "libappc.so", "libmgtverb.so"}) {
        SCOPED_TRACE(library);
        std::string path = std::string(QV_LIB_DIR) + "/" + library;
        Outcome dynamic = qvtest::run("/usr/bin/readelf", {"-dW", path});
        ASSERT_EQ(dynamic.status, 0) << dynamic.err;
        // Collects the bracketed name from each NEEDED line of readelf. Comparing the whole list
        // also catches a dependency on the C++ runtime, which would be loaded into every program
        // that uses the library.
        std::vector<std::string> needed;
        for (const auto &line : lines(dynamic.out))
            if (line.find("(NEEDED)") != std::string::npos)
                needed.push_back(line.substr(line.find('[')));
        EXPECT_EQ(needed, std::vector<std::string>{"[libc.so.6]"});
        Outcome undefined = qvtest::run("/usr/bin/nm", {"-D", "--undefined-only", path});
        ASSERT_EQ(undefined.status, 0) << undefined.err;
        // Without any symbols the loop below would check nothing and still pass.
        ASSERT_FALSE(undefined.out.empty());
        for (const auto &line : lines(undefined.out)) {
            // The name is the last word of an nm line, after the type letter, with its version
            // attached. The part "@GLIBC_" shows that libc provides it; the exempt hooks carry no
            // version and must match exactly.
            std::string symbol = line.substr(line.find_last_of(' ') + 1);
            bool from_libc = symbol.find("@GLIBC_") != std::string::npos;
            bool hook = std::find(hooks.begin(), hooks.end(), symbol) != hooks.end();
            EXPECT_TRUE(from_libc || hook) << symbol;
        }
    }
}

// --- Threads, descriptors and files ----------------------------------------------------------

TEST(Threads, CallsFromSeveralThreadsAtOnceAnswerAndCountExactly) {
    constexpr int threads = 8;
    constexpr int rounds = 25;
    // 8 threads with 25 rounds make 200 calls of each of the three queries.
    constexpr int calls = threads * rounds;
    // Every call of a query takes its own script entry, so a count lost or taken twice, or an
    // answer read from another call's state, shows as a missing or repeated line.
    std::string kernel_script, sessions_script, display_script;
    std::vector<std::string> expected, expected_log;
    std::string section =
        hex(link_section(8, 160, {make_link("LINK01", 6, 4, "NET.P", 0, 1, 160)}));
    // Entry i carries its number in all three scripts: state 1000 + i, the comment "call i" and
    // reply_info i. Call 7, for example, must produce state=1007 once, whichever thread gets it.
    for (int i = 0; i < calls; ++i) {
        std::string n = std::to_string(i);
        std::string comma = i ? "," : "";
        kernel_script.append(comma).append(R"({"state":)").append(std::to_string(1000 + i));
        kernel_script += "}";
        sessions_script.append(comma).append(
            R"({"sessions":[{"ShortSessionID":"A","Comment":"call )");
        sessions_script.append(n).append("\"}]}");
        display_script.append(comma).append(R"({"reply_info":)").append(n).append("}");
        auto session = session_3270("", 'A', 0, "call " + n, 0);
        expected.push_back("status rc=0 state=" + std::to_string(1000 + i));
        expected.push_back("services rc=0 count=1 entry=" + hex(&session, sizeof session));
        expected.push_back("display primary=0 info=" + n);
        expected.back().append(" buffer=").append(section);
        expected_log.push_back("QVKQUERYSTATUS32 service=9 name=202020202020202000 -> rc=0 state=" +
                               std::to_string(1000 + i));
    }
    // Which thread gets which entry is open, so the order of the lines is too. Both sides are
    // sorted, and what counts is that every line occurs exactly once.
    std::sort(expected.begin(), expected.end());
    std::sort(expected_log.begin(), expected_log.end());
    const std::string state =
        R"({"kernel_script":[)" + kernel_script + R"(],"sessions_3270_script":[)" +
        sessions_script + R"(],"display_script":[)" + display_script +
        R"(],"links":{"entries":[{"link_name":"LINK01","link_kind":6,"session_count":4,)"
        R"("partner_name":"NET.P","repeat_flag":1}]}})";
    // Answers come either from qvsim.snap or, when it is gone, from the JSON. Both ways need their
    // own proof that threads do not disturb each other. The snapshot is removed after the load
    // because the load writes it.
    for (bool snapshot : {true, false}) {
        SCOPED_TRACE(snapshot ? "from the snapshot" : "from the JSON");
        Subsystem qv;
        qv.load(state);
        if (!snapshot)
            std::filesystem::remove(qv.dir() + "/qvsim.snap");
        qvtest::Options options;
        options.env = {{"QVPATH", qv.dir()}};
        Outcome run =
            qvtest::run("qvthreads", {std::to_string(threads), std::to_string(rounds)}, options);
        ASSERT_EQ(run.status, 0) << run.err;
        auto answers = lines(run.out);
        std::sort(answers.begin(), answers.end());
        EXPECT_EQ(answers, expected);
        // Every call logged once, each line whole.
        auto log = lines(qv.file("qvsim.log"));
        // 600 lines for the three queries together. Only the status lines are compared in full
        // below; the others are just counted.
        EXPECT_EQ(log.size(), 3u * calls);
        std::vector<std::string> status_log;
        for (const auto &line : log)
            if (line.rfind("QVKQUERYSTATUS32 ", 0) == 0)
                status_log.push_back(line);
        std::sort(status_log.begin(), status_log.end());
        EXPECT_EQ(status_log, expected_log);
    }
}

TEST(MissingState, AFifoADeviceOrAFileOverTheCapIsNoStateAtOnce) {
    // 32 MiB. The last two cases lie on either side of the limit: a file of exactly this size is
    // still read, one byte more is not.
    const uint64_t cap = 32u << 20;
    // A whole state padded with blanks: only its size keeps it from being read.
    auto padded = [](const std::string &path, uint64_t size) {
        std::string text = R"({"kernel":{"state":2}})";
        text.resize(size, ' ');
        qvtest::write_file(path, text);
    };
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
        const char *answer;
    } const cases[] = {
        {"a FIFO", [](const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
         "status32 rc=37 state=7\n"},
        {"a link to /dev/zero",
         [](const std::string &path) { std::filesystem::create_symlink("/dev/zero", path); },
         "status32 rc=37 state=7\n"},
        {"a folder", [](const std::string &path) { std::filesystem::create_directory(path); },
         "status32 rc=37 state=7\n"},
        {"a file one byte over the cap", [&](const std::string &path) { padded(path, cap + 1); },
         "status32 rc=37 state=7\n"},
        {"a file at the cap", [&](const std::string &path) { padded(path, cap); },
         "status32 rc=0 state=2\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Subsystem qv;
        std::string state = qv.dir() + "/qvsim.json";
        // The fixture already made a state file; mkfifo, the symlink and the folder each need the
        // path to be free.
        std::filesystem::remove(state);
        c.make(state);
        qvtest::Options options;
        options.env = {{"QVPATH", qv.dir()}};
        // A FIFO or a device must answer at once; a 32 MiB state is read and checked whole, which
        // under the sanitizers on a loaded machine takes a while.
        bool large = std::string(c.name).find("cap") != std::string::npos;
        options.timeout = std::chrono::milliseconds(large ? 100000 : 20000);
        Outcome probe = qvtest::run("qvprobe", {"status32", "9", "7"}, options);
        // Opening a FIFO for reading waits for a writer and /dev/zero never ends, so code that
        // simply opened and read the path would hang here until the timeout.
        EXPECT_FALSE(probe.timed_out);
        EXPECT_EQ(probe.out, c.answer);
        // The command line tool has to apply the same limits as the libraries: it refuses with
        // exit 2 whatever they treat as no state.
        Outcome shown = qvtest::run("qvsim", {"--dir", qv.dir(), "show"}, options);
        EXPECT_FALSE(shown.timed_out);
        bool readable = std::string(c.answer).find(" rc=0 ") != std::string::npos;
        EXPECT_EQ(shown.status, readable ? 0 : 2) << shown.err;
    }
}

TEST(CallLog, KeptAboveTheStandardStreamsAndClosedAcrossExec) {
    Subsystem qv;
    ASSERT_EQ(qv.qvsim({"kernel", "2"}).status, 0);
    qvtest::Options options;
    options.env = {{"QVPATH", qv.dir()}};
    // With standard output closed, the log must not take descriptor 1 and get the word.
    Outcome closed = qvtest::run("/bin/sh", {"-c", "exec svcboard >&-"}, options);
    EXPECT_EQ(closed.status, 0) << closed.err;
    EXPECT_EQ(qv.file("qvsim.log"),
              "QVKQUERYSTATUS32 service=9 name=202020202020202000 -> rc=0 state=2\n");
    // The log stays open after the call; a program started then must not inherit it.
    Outcome started = qv.probe(
        {"status32", "9", "0", "exec", "/usr/bin/find", "/proc/self/fd/", "-lname", "*qvsim.log"});
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(started.out, "status32 rc=0 state=2\n");
}

TEST(Qvsim, FilesTakeTheCallersUmask) {
    using std::filesystem::perms;
    // Files are created with 0666 less the bits of the umask: 027 takes write from the group and
    // everything from others, which leaves 0640.
    struct Case {
        const char *umask;
        perms mode;
    } const cases[] = {
        {"022", static_cast<perms>(0644)},
        {"027", static_cast<perms>(0640)},
        {"077", static_cast<perms>(0600)},
        {"002", static_cast<perms>(0664)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.umask);
        qvtest::Scratch scratch;
        std::string dir = scratch / "qv";
        qvtest::Options options;
        options.env = {{"QVPATH", dir}};
        // The shell sets the mask and then becomes the command, which inherits it; the mask of the
        // test process is not touched.
        auto under_umask = [&](const std::string &command) {
            Outcome done = qvtest::run(
                "/bin/sh", {"-c", "umask " + std::string(c.umask) + "; exec " + command}, options);
            EXPECT_EQ(done.status, 0) << command << ": " << done.err;
        };
        auto mode = [&](const char *name) {
            return std::filesystem::status(dir + "/" + name).permissions();
        };
        under_umask("qvsim init");
        for (const char *name :
             {"qvsim.json", "qvsim.snap", "MSGCON.TXT", "console.txt", "qvsim.log", "qvsim.lock"})
            EXPECT_EQ(mode(name), c.mode) << name;
        // A change writes new files.
        under_umask("qvsim kernel 2");
        EXPECT_EQ(mode("qvsim.json"), c.mode);
        EXPECT_EQ(mode("qvsim.snap"), c.mode);
        // The log a library creates.
        std::filesystem::remove(dir + "/qvsim.log");
        // With the log removed, the library itself has to create it, and the same rule must hold
        // as for the files qvsim makes.
        under_umask("qvprobe status32 9 0");
        EXPECT_EQ(mode("qvsim.log"), c.mode);
    }
}

TEST(Qvsim, AFailedWriteOfItsOutputIsReportedAndLosesNothing) {
    Subsystem qv;
    qv.probe({"status32", "9", "7"});
    const std::string log = qv.file("qvsim.log");
    // The comparison after each command would mean little with an empty log, which a clear could
    // not change.
    ASSERT_NE(log, "");
    qvtest::Options options;
    options.env = {{"QVPATH", qv.dir()}};
    for (const char *command : {"show", "log", "log --clear", "--help"}) {
        SCOPED_TRACE(command);
        // Every write to /dev/full fails for lack of space, so the error appears no matter how
        // short the output is.
        Outcome full = qvtest::run(
            "/bin/sh", {"-c", "exec qvsim " + std::string(command) + " >/dev/full"}, options);
        EXPECT_EQ(full.status, 1);
        EXPECT_EQ(full.err, "qvsim: standard output: No space left on device\n");
        // The log is emptied only once its lines were written out.
        EXPECT_EQ(qv.file("qvsim.log"), log);
    }
}

TEST(Qvsim, AClosedStandardStreamSendsNothingIntoTheDirectorysFiles) {
    Subsystem qv;
    qv.probe({"status32", "9", "7"});
    const std::string log = qv.file("qvsim.log");
    qvtest::Options options;
    options.env = {{"QVPATH", qv.dir()}};
    // The lock is the first file `log` opens: it must not take descriptor 1 and get the lines.
    for (const char *command :
         {"exec qvsim log >&-", "exec qvsim show >&-", "exec qvsim log <&-"}) {
        SCOPED_TRACE(command);
        Outcome closed = qvtest::run("/bin/sh", {"-c", command}, options);
        // Unlike the full device in the test above, a stream closed by the caller is not reported
        // as an error: the command ends with 0.
        EXPECT_EQ(closed.status, 0) << closed.err;
        // The lock file carries no content of its own, so any byte in it would be output that went
        // to the wrong descriptor.
        EXPECT_EQ(qv.file("qvsim.lock"), "");
        EXPECT_EQ(qv.file("qvsim.log"), log);
    }
}

// --- The snapshot ----------------------------------------------------------------------------

// A probe run with the loader's trace: whether it loaded the fallback core, i.e. whether the
// answers came from the JSON rather than the snapshot.
struct TracedProbe {
    Outcome outcome;
    bool from_json;
};

// LD_DEBUG=files makes the dynamic loader report every object it loads on standard error. The
// libraries do not name the core as needed, so its name appears only when one of them loads it
// during a call. The error stream is full of the trace here and cannot be expected to be empty.
TracedProbe traced_probe(const Subsystem &qv, const std::vector<std::string> &calls) {
    qvtest::Options options;
    options.env = {{"QVPATH", qv.dir()}, {"LD_DEBUG", "files"}};
    Outcome outcome = qvtest::run("qvprobe", calls, options);
    bool from_json = outcome.err.find("libqvsimcore") != std::string::npos;
    return {outcome, from_json};
}

TEST(Snapshot, StaleDamagedOrMissingLeavesTheAnswerToTheJson) {
    // Two states of the same length: a JSON rewritten in place may keep its size.
    const std::string first = R"({"kernel":{"state":2},"sessions_3270":[{"ShortSessionID":"A"}]})";
    const std::string second = R"({"kernel":{"state":3},"sessions_3270":[{"ShortSessionID":"B"}]})";
    // Capacity 1 gives the one session and one spare record. The state number and the letter come
    // from the same JSON, so a mix of the old and the new state would match neither expectation.
    auto answer = [](const char *state, char letter) {
        auto session = session_3270("", letter, 0, "", 0);
        return std::string("status32 rc=0 state=") + state +
               "\nservices rc=0 count=1 entries=" + hex(&session, sizeof session) +
               repeat(UNTOUCHED, sizeof session) + "\n";
    };
    // Changes the lowest bit of one byte and keeps the size, so the damage can be found only by
    // looking at the content.
    auto flip = [](const std::string &path, size_t at) {
        std::string bytes = qvtest::read_file(path);
        bytes[at] = static_cast<char>(bytes[at] ^ 1);
        qvtest::write_file(path, bytes);
    };
    using Change = std::function<void(const std::string &dir)>;
    // The first row is the control: it shows that the trace stays silent when the snapshot is
    // used, without which from_json would mean nothing in the others. Damage to the snapshot alone
    // must still answer with 'A'. Once the JSON has changed, the answer must be 'B', because the
    // old snapshot would still say 'A'.
    struct Case {
        const char *name;
        Change change;
        bool from_json;
        char letter; // the state answered: 'A' first, 'B' second
    } const cases[] = {
        {"the snapshot matches", [](const std::string &) {}, false, 'A'},
        {"no snapshot",
         [](const std::string &dir) { std::filesystem::remove(dir + "/qvsim.snap"); }, true, 'A'},
        {"the JSON rewritten in place at the same size",
         [&](const std::string &dir) { qvtest::write_file(dir + "/qvsim.json", second); }, true,
         'B'},
        {"the JSON replaced by another file",
         [&](const std::string &dir) {
             // Written under another name and renamed over the old one, so qvsim.json becomes a
             // different file, while the row before keeps the file and changes its content.
             qvtest::write_file(dir + "/new.json", second);
             std::filesystem::rename(dir + "/new.json", dir + "/qvsim.json");
         },
         true, 'B'},
        {"a byte of a table flipped",
         [&](const std::string &dir) {
             flip(dir + "/qvsim.snap", std::filesystem::file_size(dir + "/qvsim.snap") - 3);
         },
         true, 'A'},
        {"the version changed", [&](const std::string &dir) { flip(dir + "/qvsim.snap", 8); }, true,
         'A'},
        {"cut short",
         [](const std::string &dir) {
             auto path = dir + "/qvsim.snap";
             std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1);
         },
         true, 'A'},
        {"empty", [](const std::string &dir) { qvtest::write_file(dir + "/qvsim.snap", ""); }, true,
         'A'},
        {"a FIFO",
         [](const std::string &dir) {
             std::filesystem::remove(dir + "/qvsim.snap");
             ASSERT_EQ(mkfifo((dir + "/qvsim.snap").c_str(), 0600), 0);
         },
         true, 'A'},
        {"a link to /dev/zero",
         [](const std::string &dir) {
             std::filesystem::remove(dir + "/qvsim.snap");
             std::filesystem::create_symlink("/dev/zero", dir + "/qvsim.snap");
         },
         true, 'A'},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Subsystem qv;
        qv.load(first);
        // Has to come after the load, which writes both the JSON and the snapshot that matches it.
        c.change(qv.dir());
        TracedProbe probe = traced_probe(qv, {"status32", "9", "7", "services", "13", "1"});
        EXPECT_EQ(probe.outcome.status, 0);
        EXPECT_EQ(probe.outcome.out, answer(c.letter == 'A' ? "2" : "3", c.letter));
        EXPECT_EQ(probe.from_json, c.from_json);
    }
}

// The verb blocks hold the probe's buffer address, which may differ from run to run.
std::string without_addresses(std::string text) {
    // Two hex digits per byte, so the offset is doubled to find the address inside the printed
    // block. It is 4 bytes wide, hence the 8 digits replaced.
    constexpr size_t address = 2 * offsetof(display_vcb, buffer_address);
    // The block follows "issued=" in the probe's output and "vcb=" in the log. The replacement is
    // as long as what it replaces, so the search can go on in the same text, and a block too short
    // to hold an address is left as it is.
    for (const char *key : {"issued=", "vcb="}) {
        std::string_view word(key);
        for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
            if (text.size() >= at + word.size() + address + 8)
                text.replace(at + word.size() + address, 8, "XXXXXXXX");
    }
    return text;
}

TEST(Snapshot, AnswersAsTheJsonDoesOverEveryKindOfState) {
    // Between them the states use the defaults, a failing services code, scripts for every query,
    // odd section lengths with copies, and raw or misplaced replies.
    const char *states[] = {
        "{}",
        R"({"kernel":{"state":7,"rc":40,"fill":false},
            "kernel_script":[{"state":1},{"rc":22},{"fill":true},{"state":65539,"rc":65576}]})",
        R"({"services_rc":9,"sessions_3270":[{"ShortSessionID":"A"}]})",
        R"({"sessions_3270":[{"SessionName":"LU1","ShortSessionID":"A","SessionType":2,
                              "Comment":"c \u00e9","Status":3},{"ShortSessionID":"B"}],
            "sessions_5250":[{"ShortSessionID":"C","Remote_LU_Name":"NET.HOST",
                              "Mode_Name":"QPCSUPP","Workstation_ID":"WS1","HostType":1}],
            "sessions_3270_script":[{"sessions":[]},{"rc":5},{"sessions":[{"ShortSessionID":"Z"}]}],
            "sessions_5250_script":[{"rc":0,"sessions":[{"ShortSessionID":"D"},
                                                        {"ShortSessionID":"E"}]},{}]})",
        R"({"links":{"header_length":12,"entry_length":150,"entries":[
              {"link_name":"LINK01","link_kind":6,"session_count":4,
               "partner_name":"NET.PARTNER1.ABCD","partner_tag":7,"repeat_flag":1,"copies":3},
              {"link_name":"DLUSVR","session_count":65535}]}})",
        R"({"links":{"entries":[{"link_name":"A","session_count":3}]},
            "display_script":[{"primary_rc":512,"secondary_rc":3019964416,"needed_length":70000,
                               "section":"null"},
                              {"raw":"DEADBEEF0102","offset":4,"reply_info":9},
                              {"pointer_offset":-16,"needed_length":3},
                              {"raw":"","offset":4294967295},
                              {"pointer_offset":4294967295},{}]})",
    };
    // 22 calls, more of each query than its longest script has entries, so the held last entry is
    // reached too. They include an unknown service, kind and operation code, and buffers of 0 and
    // 7 bytes, both too small for a section header of 8.
    const std::vector<std::string> calls = {
        "status32", "9",    "7",    "status32", "9",       "7",    "status16", "9",    "7",
        "status32", "9",    "7",    "status32", "5",       "7",    "status16", "9",    "7",
        "services", "13",   "26",   "services", "13",      "1",    "services", "13",   "0",
        "services", "13",   "26",   "services", "14",      "26",   "services", "14",   "1",
        "services", "14",   "26",   "services", "15",      "2",    "appc",     "0x1B", "5",
        "65530",    "appc", "0x1B", "5",        "100",     "appc", "0x1B",     "5",    "100",
        "mgtverb",  "0x3C", "2",    "100",      "mgtverb", "0x1B", "8",        "16",   "appc",
        "0x1C",     "5",    "100",  "appc",     "0x1B",    "5",    "0",        "appc", "0x1B",
        "5",        "7"};
    for (const char *state : states) {
        SCOPED_TRACE(state);
        Subsystem qv;
        qv.load(state);
        TracedProbe fast = traced_probe(qv, calls);
        // Checked on both runs: if the two had used the same source, the comparison would only
        // show that it agrees with itself.
        EXPECT_FALSE(fast.from_json);
        // Takes the lines of the first run out of the log, so that the file read at the end holds
        // those of the second run alone.
        Outcome fast_log = qv.qvsim({"log", "--clear"});
        std::filesystem::remove(qv.dir() + "/qvsim.snap");
        TracedProbe slow = traced_probe(qv, calls);
        EXPECT_TRUE(slow.from_json);
        EXPECT_EQ(lines(fast.outcome.out).size(), 22u);
        EXPECT_EQ(without_addresses(fast.outcome.out), without_addresses(slow.outcome.out));
        EXPECT_EQ(without_addresses(fast_log.out), without_addresses(qv.file("qvsim.log")));
    }
}

} // namespace

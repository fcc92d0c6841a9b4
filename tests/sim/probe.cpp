// qvprobe: calls the subsystem's library entries as its arguments say and prints what came back,
// one line per call, so tests can compare the answers byte for byte.
//
//   qvprobe CALL...   where CALL is one of
//     status32 SERVICE INITIAL     QVKQUERYSTATUS32, the state set to INITIAL before the call
//     status16 SERVICE INITIAL     QVKQUERYSTATUS, likewise
//     services KIND CAPACITY       QVKQUERYSERVICES into CAPACITY entries of the kind's record
//     appc|mgtverb OPCODE SECTION LENGTH
//                                  a display verb block as the tallies build it, for SECTION
//                                  (of the verb's own numbering), with a LENGTH-byte reply
//                                  buffer below 4 GiB followed by 64 guard bytes
//     exec PROGRAM ARGS...         last: replaces the probe by PROGRAM, which sees what
//                                  descriptors the libraries left open across exec
// Untouched memory is filled with 0xEE first, so a write past what the call may fill shows.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "subsys/quorvex.h"
#include "tests/support/hex.h"

namespace {

constexpr uint8_t UNTOUCHED = 0xEE;
constexpr size_t GUARD = 64;

using qvtest::hex;

unsigned long number(const char *text) {
    return std::strtoul(text, nullptr, 0);
}

void call_status(bool wide, const char *service, const char *initial) {
    char name[9] = "        ";
    if (wide) {
        uint32_t state = static_cast<uint32_t>(number(initial));
        uint32_t rc =
            QVKQUERYSTATUS32(static_cast<int32_t>(std::strtol(service, nullptr, 0)), &state, name);
        std::printf("status32 rc=%" PRIu32 " state=%" PRIu32 "\n", rc, state);
    } else {
        uint16_t status = static_cast<uint16_t>(number(initial));
        uint16_t rc = QVKQUERYSTATUS(static_cast<uint32_t>(number(service)), &status, name);
        std::printf("status16 rc=%u status=%u\n", rc, status);
    }
}

void call_services(const char *kind_text, const char *capacity_text) {
    auto kind = static_cast<uint16_t>(number(kind_text));
    auto capacity = static_cast<uint16_t>(number(capacity_text));
    size_t width = kind == QV_SERVICES_5250 ? sizeof(_QVK5250QSERV) : sizeof(_QVK3270QSERV);
    // One spare entry past the capacity shows a fill beyond what the count allowed.
    std::vector<uint8_t> entries((capacity + 1) * width, UNTOUCHED);
    uint16_t count = capacity;
    uint16_t rc = QVKQUERYSERVICES(kind, QV_SERVICES_LEVEL, 0, entries.data(), &count);
    std::printf("services rc=%u count=%u entries=%s\n", rc, count,
                hex(entries.data(), entries.size()).c_str());
}

void call_verb(bool common, const char *opcode_text, const char *section_text,
               const char *length_text) {
    auto opcode = static_cast<uint16_t>(number(opcode_text));
    auto section = number(section_text);
    auto length = static_cast<uint32_t>(number(length_text));
    void *mapping = mmap(nullptr, length + GUARD, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (mapping == MAP_FAILED) {
        std::printf("mmap failed\n");
        std::exit(1);
    }
    auto *buffer = static_cast<uint8_t *>(mapping);
    std::memset(buffer, UNTOUCHED, length + GUARD);
    bool extended = opcode == QV_OPCODE_DISPLAY_EXTENDED;
    display_vcb vcb{};
    vcb.opcode = opcode;
    vcb.fixed_length = extended ? QV_DISPLAY_EXTENDED_FIXED_LENGTH : QV_DISPLAY_FIXED_LENGTH;
    vcb.section_count = extended ? QV_DISPLAY_EXTENDED_SECTIONS : QV_DISPLAY_SECTIONS;
    vcb.buffer_length = length;
    vcb.buffer_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer));
    uint8_t *requests =
        extended ? vcb.verb.extended.section_requests : vcb.verb.display.section_requests;
    if (section < (extended ? QV_DISPLAY_EXTENDED_SECTIONS : QV_DISPLAY_SECTIONS))
        requests[section] = 1;
    std::string issued = hex(&vcb, sizeof vcb);
    if (common)
        MGTVERB(&vcb);
    else
        APPC(&vcb);
    const uint32_t *pointers =
        extended ? vcb.verb.extended.section_pointers : vcb.verb.display.section_pointers;
    std::string offsets;
    for (uint32_t i = 0; i < vcb.section_count && i < QV_DISPLAY_SECTIONS; ++i) {
        if (i)
            offsets += ',';
        offsets += pointers[i] ? "+" + std::to_string(int64_t{pointers[i]} - vcb.buffer_address)
                               : std::string("0");
    }
    // The reply as far as the subsystem said it needs it, within the buffer.
    uint32_t shown = vcb.needed_length < length ? vcb.needed_length : length;
    size_t overrun = 0;
    for (size_t i = length; i < length + GUARD; ++i)
        overrun += buffer[i] != UNTOUCHED;
    std::printf("%s primary=0x%04X secondary=0x%08" PRIX32 " needed=%" PRIu32 " info=%" PRIu32
                " pointers=%s overrun=%zu buffer=%s issued=%s\n",
                common ? "mgtverb" : "appc", vcb.primary_rc, vcb.secondary_rc, vcb.needed_length,
                vcb.reply_info, offsets.c_str(), overrun, hex(buffer, shown).c_str(),
                issued.c_str());
    munmap(mapping, length + GUARD);
}

} // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc;) {
        std::string call = argv[i];
        int left = argc - i - 1;
        if ((call == "status32" || call == "status16") && left >= 2) {
            call_status(call == "status32", argv[i + 1], argv[i + 2]);
            i += 3;
        } else if (call == "services" && left >= 2) {
            call_services(argv[i + 1], argv[i + 2]);
            i += 3;
        } else if ((call == "appc" || call == "mgtverb") && left >= 3) {
            call_verb(call == "mgtverb", argv[i + 1], argv[i + 2], argv[i + 3]);
            i += 4;
        } else if (call == "exec" && left >= 1) {
            std::fflush(stdout);
            execv(argv[i + 1], argv + i + 1);
            std::perror("qvprobe: exec");
            return 2;
        } else {
            std::fprintf(stderr, "qvprobe: bad call at \"%s\"\n", argv[i]);
            return 2;
        }
    }
    return 0;
}

// qvthreads: calls the subsystem's libraries from several threads at once and prints every answer,
// one line per call, in no particular order, so tests can compare them as a set.
//
//   qvthreads THREADS CALLS     each thread makes CALLS rounds of three calls: the status query,
//                               the 3270 services query (one entry) and a display verb for the
//                               link section (APPC from even threads, MGTVERB from odd ones)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include "subsys/quorvex.h"
#include "tests/support/hex.h"

namespace {

constexpr uint32_t REPLY_LENGTH = 4096;

using qvtest::hex;

void round_of_calls(bool common, uint8_t *buffer, std::vector<std::string> &answers) {
    char name[9] = "        ";
    uint32_t state = 0xFFFFFFFF;
    uint32_t rc = QVKQUERYSTATUS32(QV_SERVICE_KERNEL, &state, name);
    answers.push_back("status rc=" + std::to_string(rc) + " state=" + std::to_string(state));

    _QVK3270QSERV entry{};
    uint16_t count = 1;
    uint16_t services = QVKQUERYSERVICES(QV_SERVICES_3270, QV_SERVICES_LEVEL, 0, &entry, &count);
    answers.push_back("services rc=" + std::to_string(services) +
                      " count=" + std::to_string(count) + " entry=" + hex(&entry, sizeof entry));

    std::memset(buffer, 0xEE, REPLY_LENGTH);
    display_vcb vcb{};
    vcb.opcode = QV_OPCODE_DISPLAY;
    vcb.fixed_length = QV_DISPLAY_FIXED_LENGTH;
    vcb.section_count = QV_DISPLAY_SECTIONS;
    vcb.buffer_length = REPLY_LENGTH;
    vcb.buffer_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer));
    vcb.verb.display.section_requests[QV_SECTION_LINKS] = 1;
    if (common)
        MGTVERB(&vcb);
    else
        APPC(&vcb);
    uint32_t shown = vcb.needed_length < REPLY_LENGTH ? vcb.needed_length : REPLY_LENGTH;
    answers.push_back("display primary=" + std::to_string(vcb.primary_rc) +
                      " info=" + std::to_string(vcb.reply_info) + " buffer=" + hex(buffer, shown));
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qvthreads THREADS CALLS\n");
        return 2;
    }
    int threads = std::atoi(argv[1]);
    int calls = std::atoi(argv[2]);
    std::vector<std::vector<std::string>> answers(static_cast<size_t>(threads));
    std::vector<std::thread> running;
    running.reserve(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([t, calls, &answers] {
            // Each thread's reply buffer lies below 4 GiB, as the verb block's address field needs.
            void *mapping = mmap(nullptr, REPLY_LENGTH, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
            if (mapping == MAP_FAILED)
                std::abort();
            for (int i = 0; i < calls; ++i)
                round_of_calls(t % 2 == 1, static_cast<uint8_t *>(mapping),
                               answers[static_cast<size_t>(t)]);
            munmap(mapping, REPLY_LENGTH);
        });
    }
    for (auto &thread : running)
        thread.join();
    for (const auto &list : answers)
        for (const auto &line : list)
            std::printf("%s\n", line.c_str());
    return 0;
}

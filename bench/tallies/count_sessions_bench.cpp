// The session walk over a well-formed link section of 65535 entries, beside one plain pass over
// the same bytes (a sum of all of them): the walk should cost at most twice the pass.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "query/query.h"
#include "subsys/quorvex.h"

namespace {

constexpr uint32_t HEADER_LENGTH = 8;
constexpr uint32_t ENTRY_LENGTH = 160;
constexpr uint16_t ENTRIES = 65535;

// Runs of four links to one partner, every other one marked as a repeat, and now and then a
// name that is never merged: every branch of the walk is taken.
std::vector<uint8_t> link_section() {
    std::vector<uint8_t> bytes(HEADER_LENGTH + size_t(ENTRIES) * ENTRY_LENGTH, 0);
    std::memcpy(&bytes[0], &HEADER_LENGTH, 4);
    std::memcpy(&bytes[4], &ENTRIES, 2);
    for (uint32_t i = 0; i < ENTRIES; ++i) {
        uint8_t *entry = &bytes[HEADER_LENGTH + size_t(i) * ENTRY_LENGTH];
        std::memcpy(entry + offsetof(link_entry, entry_length), &ENTRY_LENGTH, 4);
        std::memcpy(entry + offsetof(link_entry, link_name), i % 7 == 0 ? "DLUSVR01" : "LINK0001",
                    8);
        entry[offsetof(link_entry, link_kind)] = QV_LINK_REPEAT_KIND;
        uint16_t sessions = static_cast<uint16_t>(i % 13);
        std::memcpy(entry + offsetof(link_entry, session_count), &sessions, 2);
        char partner[17] = "NET.PARTNER00000";
        partner[15] = static_cast<char>('A' + (i / 4) % 26);
        std::memcpy(entry + offsetof(link_entry, partner_name), partner, sizeof partner);
        entry[offsetof(link_entry, partner_tag)] = static_cast<uint8_t>((i / 4) % 3);
        entry[offsetof(link_entry, repeat_flag)] = i % 2;
    }
    return bytes;
}

const std::vector<uint8_t> &section() {
    static const std::vector<uint8_t> bytes = link_section();
    return bytes;
}

void BM_CountSessions(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = section();
    for (auto _ : state) {
        std::optional<uint16_t> total = query::count_sessions(bytes);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_PlainPass(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = section();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint8_t byte : bytes)
            sum += byte;
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

BENCHMARK(BM_CountSessions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainPass)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

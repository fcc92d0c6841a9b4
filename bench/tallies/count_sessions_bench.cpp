// The session walk over a well-formed link section of 65535 entries, beside the passes that bound
// it from below: one load per 64-byte cache line of the same bytes (the walk's fields lie on every
// line of each 160-byte entry, so it moves as much memory as that pass) and a vectorised sum of
// every byte. Each benchmark checks its result against one computed apart, so none of them is
// optimised away or measures a wrong walk.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>
#ifdef __x86_64__
#include <immintrin.h>
#endif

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

constexpr size_t CACHE_LINE = 64;

// The tally by the rule itself, entry by entry over the records, to check the walk against.
uint16_t expected_total(const std::vector<uint8_t> &bytes) {
    uint16_t sum = 0;
    bool first = true;
    link_entry last{};
    for (uint32_t i = 0; i < ENTRIES; ++i) {
        link_entry entry;
        std::memcpy(&entry, &bytes[HEADER_LENGTH + size_t(i) * ENTRY_LENGTH], sizeof entry);
        std::string_view name(entry.link_name, sizeof entry.link_name);
        bool repeat =
            !first && entry.link_kind == QV_LINK_REPEAT_KIND && entry.repeat_flag &&
            std::memcmp(entry.partner_name, last.partner_name, sizeof entry.partner_name) == 0 &&
            entry.partner_tag == last.partner_tag && !name.starts_with("DLUSVR") &&
            !name.starts_with("$QUOVAN");
        if (!repeat) {
            sum = static_cast<uint16_t>(sum + entry.session_count);
            last = entry;
            first = false;
        }
    }
    return sum;
}

uint64_t line_pass(const uint8_t *bytes, size_t size) {
    uint64_t sum = 0;
    for (size_t at = 0; at < size; at += CACHE_LINE)
        sum += bytes[at];
    return sum;
}

uint64_t byte_sum_scalar(const uint8_t *bytes, size_t size, size_t at, uint64_t sum) {
    for (; at < size; ++at)
        sum += bytes[at];
    return sum;
}

// psadbw against zero adds the bytes of each 8-byte lane into that lane, as many lanes at a time
// as the widest vector the processor has.
#ifdef __x86_64__
__attribute__((target("avx2"))) uint64_t byte_sum_avx2(const uint8_t *bytes, size_t size) {
    __m256i lanes = _mm256_setzero_si256();
    size_t at = 0;
    for (; at + 32 <= size; at += 32) {
        __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + at));
        lanes = _mm256_add_epi64(lanes, _mm256_sad_epu8(chunk, _mm256_setzero_si256()));
    }
    uint64_t parts[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(parts), lanes);
    return byte_sum_scalar(bytes, size, at, parts[0] + parts[1] + parts[2] + parts[3]);
}

uint64_t byte_sum_sse2(const uint8_t *bytes, size_t size) {
    __m128i lanes = _mm_setzero_si128();
    size_t at = 0;
    for (; at + 16 <= size; at += 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + at));
        lanes = _mm_add_epi64(lanes, _mm_sad_epu8(chunk, _mm_setzero_si128()));
    }
    uint64_t parts[2];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(parts), lanes);
    return byte_sum_scalar(bytes, size, at, parts[0] + parts[1]);
}
#endif

uint64_t byte_sum(const uint8_t *bytes, size_t size) {
#ifdef __x86_64__
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? byte_sum_avx2(bytes, size) : byte_sum_sse2(bytes, size);
#else
    return byte_sum_scalar(bytes, size, 0, 0);
#endif
}

// Times pass over the section, checking every result against expected.
template <typename Pass>
void measure(benchmark::State &state, Pass pass, uint64_t expected, const char *wrong) {
    const std::vector<uint8_t> &bytes = section();
    for (auto _ : state) {
        uint64_t result = pass(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(result);
        if (result != expected) {
            state.SkipWithError(wrong);
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// A walk that fails gives a result no total can have.
uint64_t walk(const uint8_t *bytes, size_t size) {
    std::optional<uint16_t> total = query::count_sessions({bytes, size});
    return total ? *total : ~uint64_t(0);
}

void BM_CountSessions(benchmark::State &state) {
    measure(state, walk, expected_total(section()), "count_sessions gave a wrong total");
}

void BM_CacheLinePass(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = section();
    uint64_t expected = 0;
    for (size_t at = 0; at < bytes.size(); at += CACHE_LINE)
        expected += bytes[at];
    measure(state, line_pass, expected, "the line pass gave a wrong sum");
}

void BM_VectorSum(benchmark::State &state) {
    uint64_t expected = 0;
    for (uint8_t byte : section())
        expected += byte;
    measure(state, byte_sum, expected, "the vector sum gave a wrong sum");
}

BENCHMARK(BM_CountSessions)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_CacheLinePass)->Unit(benchmark::kNanosecond);
// The reference again under another name: the ratio of the two is the run's check of itself.
BENCHMARK(BM_CacheLinePass)->Name("BM_CacheLinePass_again")->Unit(benchmark::kNanosecond);
BENCHMARK(BM_VectorSum)->Unit(benchmark::kNanosecond);

} // namespace

BENCHMARK_MAIN();

// The timing check: each entry's median and worst call, against budgets that warn.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "conform/conform.h"

namespace {

// Budgets of one call: above them a warning, not a failure.
constexpr auto MEDIAN_BUDGET = std::chrono::milliseconds(2);
constexpr auto WORST_BUDGET = std::chrono::milliseconds(100);
constexpr int TIMING_CALLS = 100;
constexpr auto TIMING_TIME = std::chrono::milliseconds(200); // per entry, at most

std::string microseconds(std::chrono::nanoseconds time) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f us", static_cast<double>(time.count()) / 1000.0);
    return text;
}

} // namespace

void check_timing(conform_session &session, conform_verdict &verdict) {
    const subsys::entries &entries = session.entries();
    conform_workspace space;
    for (const auto &op : conform_operations()) {
        std::vector<std::chrono::nanoseconds> times;
        auto end = std::chrono::steady_clock::now() + TIMING_TIME;
        while (times.size() < TIMING_CALLS &&
               (times.size() < 3 || std::chrono::steady_clock::now() < end)) {
            auto start = std::chrono::steady_clock::now();
            op.call(entries, space);
            times.push_back(std::chrono::steady_clock::now() - start);
        }
        std::sort(times.begin(), times.end());
        auto median = times[times.size() / 2];
        auto worst = times.back();
        verdict.note(op.title() + ": median " + microseconds(median) + ", worst " +
                     microseconds(worst) + " over " + std::to_string(times.size()) + " calls");
        if (median > MEDIAN_BUDGET)
            verdict.note("warning: " + op.title() + "'s median " + microseconds(median) +
                         " is above its budget of 2 ms");
        if (worst > WORST_BUDGET)
            verdict.note("warning: " + op.title() + "'s worst call " + microseconds(worst) +
                         " is above its budget of 100 ms");
    }
}
